// An icon theme folder of the launcher's own, for tray hosts that draw an icon by its name: the
// application icon's renders as <folder>/hicolor/<size>x<size>/apps/<name>.png, and each render
// of twice another's size also as <folder>/hicolor/<half>x<half>@2/apps/<name>.png.
#pragma once

#include <filesystem>
#include <span>
#include <string>

#include "config/app_icon.h"
#include "platform/result.h"

namespace torvi::shell {

// The launcher's own theme folder, beside its runtime folders under local application data (no
// other program writes there).
Result<std::filesystem::path> icon_theme_folder();

// Puts each image in place, writing only a file that is missing or holds other bytes (through a
// temporary name and a rename, so a host never reads half a file). The first failure ends it.
Status write_icon_theme(const std::filesystem::path& folder, const std::string& name,
                        std::span<const config::IconImage> images);

}  // namespace torvi::shell

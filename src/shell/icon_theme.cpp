#include "shell/icon_theme.h"

#include <string_view>
#include <vector>

#include "common/files.h"
#include "platform/paths.h"

namespace fs = std::filesystem;

namespace torvi::shell {
namespace {

// The images are the launcher's own, so a file is written again at the next start when a crash
// cut it short: nothing is flushed.
Status write_if_different(const fs::path& path, std::string_view bytes) {
  if (auto present = read_file_bounded(path, bytes.size()); present && *present == bytes) return {};
  const fs::path temporary = path.parent_path() / ("." + path.filename().string() + ".tmp");
  Status written = [&]() -> Status {
    auto writer = FileWriter::create(temporary, 0644);
    if (!writer) return fail(writer.error());
    if (auto wrote = writer->write(bytes); !wrote) return wrote;
    if (auto closed = writer->close(); !closed) return closed;
    if (auto renamed = platform::rename_replace(temporary, path); !renamed) return fail(renamed.error().text);
    return {};
  }();
  if (!written) (void)remove_file(temporary);
  return written;
}

std::string square(int size) { return std::to_string(size) + "x" + std::to_string(size); }

// The theme folders of a render of `size` pixels: "NxN", and "MxM@2" where M is half of it and
// also a render's size, for hosts at twice the scale, which look an M-pixel icon up there.
std::vector<std::string> theme_places(int size, std::span<const config::IconImage> images) {
  std::vector<std::string> places{square(size)};
  for (const auto& other : images) {
    if (other.size * 2 == size) places.push_back(square(other.size) + "@2");
  }
  return places;
}

}  // namespace

Result<fs::path> icon_theme_folder() {
  auto data = platform::local_app_data();
  if (!data) return fail(data.error());
  return *data / "torvi-kalde" / "icons";
}

Status write_icon_theme(const fs::path& folder, const std::string& name, std::span<const config::IconImage> images) {
  for (const auto& image : images) {
    for (const auto& place : theme_places(image.size, images)) {
      const fs::path apps = folder / "hicolor" / place / "apps";
      if (auto made = platform::create_private_folders(apps); !made) return made;
      const std::string_view bytes(reinterpret_cast<const char*>(image.png.data()), image.png.size());
      if (auto written = write_if_different(apps / (name + ".png"), bytes); !written) {
        return fail("The tray icon's theme file " + (apps / (name + ".png")).string() +
                    " could not be written: " + written.error());
      }
    }
  }
  return {};
}

}  // namespace torvi::shell

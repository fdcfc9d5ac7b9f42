// The launcher's tray as a StatusNotifierItem of the desktop session.
#pragma once

#include <memory>
#include <string>

#include "launcher/tray_icon.h"

namespace torvi::shell {

// The tray of the desktop session; its icon's picture goes into a folder named `identifier`.
std::unique_ptr<launcher::Tray> make_tray_item(const std::string& identifier);

}  // namespace torvi::shell

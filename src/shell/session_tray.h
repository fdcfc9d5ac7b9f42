// The launcher's tray as a StatusNotifierItem of the desktop session.
#pragma once

#include <memory>
#include <string>

#include "launcher/tray.h"

namespace torvi::shell {

// The tray of the desktop session; `icon_name` names the icon for hosts that draw it by name.
std::unique_ptr<launcher::Tray> make_session_tray(std::string icon_name);

}  // namespace torvi::shell

// The launcher's tray as a StatusNotifierItem of the desktop session.
#pragma once

#include <memory>

#include "launcher/tray_icon.h"

namespace torvi::shell {

// The tray of the desktop session.
std::unique_ptr<launcher::Tray> make_tray_item();

}  // namespace torvi::shell

// LauncherContext: the launcher's managed state, one object of each kind, handed to the commands,
// the tray's handlers and the second start.
#pragma once

#include <memory>

#include "game/game_update_status.h"
#include "launcher/state.h"
#include "update/launcher_update_status.h"

namespace torvi::launcher {

// Filled by the setup step on the main thread before the shell hands on any command, tray event
// or second start, and never changed afterwards; later readers on other threads only follow the
// pointers, and each object guards itself.
struct LauncherContext {
  std::shared_ptr<NativeState> native;
  std::shared_ptr<game::GameUpdates> game_updates;
  std::shared_ptr<update::Updates> updates;
  // None when the setup step ended early at "--quit".
  std::shared_ptr<DesktopState> desktop;
};

}  // namespace torvi::launcher

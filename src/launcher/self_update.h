// The launcher's side of its self-update: the `install_launcher_update` command run over this
// launcher's service bridge, flags and shell.
#pragma once

#include "common/result.h"
#include "launcher/app.h"
#include "launcher/state.h"
#include "update/install_command.h"
#include "update/launcher_update_status.h"

namespace torvi::launcher {

// The command body, on a thread that may block. Success means the application is exiting.
Status install_launcher_update(NativeState& state, update::Updates& updates, App& app,
                               const update::LauncherUpdateOptions& options = {});

}  // namespace torvi::launcher

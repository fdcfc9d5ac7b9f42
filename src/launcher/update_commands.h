// The launcher update's commands as this launcher runs them: `install_launcher_update` over this
// launcher's service bridge, flags and shell, and the table entries of the three commands.
#pragma once

#include <vector>

#include "launcher/app.h"
#include "launcher/command_entry.h"
#include "launcher/state.h"
#include "platform/result.h"
#include "update/install_update.h"
#include "update/launcher_update_status.h"

namespace torvi::launcher {

// The command body, on a thread that may block. Success means the application is exiting.
Status install_launcher_update(NativeState& state, update::Updates& updates, App& app,
                               const update::InstallUpdateOptions& options = {});

// The table entries of the launcher's own update: its status record inline, the check and the
// install as tasks.
std::vector<CommandEntry> launcher_update_commands();

}  // namespace torvi::launcher

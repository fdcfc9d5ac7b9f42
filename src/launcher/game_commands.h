// The command side of the game install, update check and uninstall: the shared operation flag,
// the service's word on a signed-in player and a running game, the installation's places, and
// the outcome written into the game update record.
#pragma once

#include <functional>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/task_pool.h"
#include "game/catalog.h"
#include "game/game_update_status.h"
#include "game/install.h"
#include "launcher/command_entry.h"
#include "launcher/state.h"
#include "platform/result.h"

namespace torvi::launcher {

// Answers the serialised game update record. While a long operation holds the operation flag it
// answers the record as it stands, without any request or file read; a failed check leaves the
// record unchanged.
Result<std::string> check_game_update(NativeState& state, game::GameUpdates& updates,
                                      const game::GameSettings& settings = game::game_settings_from_build());

// Answers "null" once the game is removed, or one sentence. Only a missing confirmation and a busy
// operation flag leave the status record alone; every later failure is published as phase
// "error" before the flag is released.
Result<std::string> uninstall_game(NativeState& state, game::GameUpdates& updates, bool confirmed);

inline constexpr const char* kUpdateAlreadyRunning = "An update is already running.";

// The "authorize_install" exchange, called with the service lock held. The default sends it
// through the service bridge.
using AuthorizeInstall = std::function<Result<nlohmann::json>(ServiceBridge&)>;

struct InstallGameOptions {
  game::InstallOptions install;
  AuthorizeInstall authorize;  // empty: send_service_request(bridge, "authorize_install", {})
};

// The `install_game` command: success answers JSON null, a failure its sentence. Every failure
// after the operation flag was taken is published as phase "error" before the flag is released.
// The job runs on the calling thread, which must be one where waiting is allowed; its passes over
// many files also use blocking threads of `tasks` (unless the options name another).
Status install_game(NativeState& state, game::GameUpdates& updates, TaskPool& tasks,
                    const InstallGameOptions& options = {});

// The table entries of the five game commands: the status record and the cancel inline, the
// install, update check and uninstall as tasks.
std::vector<CommandEntry> game_commands();

}  // namespace torvi::launcher

// The command side of the game update check and the uninstall: the shared operation flag, the
// service lock around the project root (and the service's word on a running game), and the
// outcome written into the game status record.
#pragma once

#include "common/result.h"
#include "game/catalog.h"
#include "game/status.h"
#include "launcher/state.h"

namespace torvi::launcher {

// Answers the serialised game status record. While a long operation holds the operation flag it
// answers the record as it stands, without any request or file read; a failed check leaves the
// record unchanged.
Result<std::string> check_game_update(NativeState& state, game::GameUpdates& updates,
                                      const game::GameSettings& settings = game::GameSettings::from_build());

// Answers "null" once the game is removed, or one sentence. Only a missing confirmation and a busy
// operation flag leave the status record alone; every later failure is published as phase
// "error" before the flag is released.
Result<std::string> uninstall_game(NativeState& state, game::GameUpdates& updates, bool confirmed);

}  // namespace torvi::launcher

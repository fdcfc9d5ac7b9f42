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

}  // namespace torvi::launcher

// The start-up hand-off of an interrupted update, run by the process entry for every start that
// is no update worker, before the window shell exists.
#pragma once

#include <optional>

namespace torvi::update {

// Hands an update interrupted before it was committed over to a recovery worker. Nothing when no
// journal lies beside the executable and the launcher starts normally; otherwise the exit code
// the process must end with now, without a window: 0 once the recovery worker has taken over,
// 1 when the hand-off failed (its sentence is on standard error).
std::optional<int> hand_off_interrupted_update();

}  // namespace torvi::update

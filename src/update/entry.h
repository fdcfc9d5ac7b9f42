// The self-update's entry points, called by the process entry before the window shell exists.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace torvi::update {

// Runs the apply or recovery worker; gives the process exit code (0 or 1).
int run_update_worker(const std::vector<std::string>& args);

// Hands an update interrupted before it was committed over to a recovery worker. Nothing when no
// journal lies beside the executable and the launcher starts normally; otherwise the exit code
// the process must end with now, without a window: 0 once the recovery worker has taken over,
// 1 when the hand-off failed (its sentence is on standard error).
std::optional<int> hand_off_interrupted_update();

}  // namespace torvi::update

// The update worker's entry points, called by the process entry before the window shell exists.
#pragma once

#include <string>
#include <vector>

namespace torvi::update {

// Runs the apply or recovery worker; gives the process exit code (0 or 1).
int run_update_worker(const std::vector<std::string>& args);

// Hands an update interrupted by a crash over to a recovery worker. True when the process must
// end now (a journal lay beside the executable), false to go on starting the launcher.
bool hand_off_interrupted_update();

}  // namespace torvi::update

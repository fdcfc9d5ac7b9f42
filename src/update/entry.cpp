#include "update/entry.h"

namespace torvi::update {

// The self-update is not part of this build: no worker step can succeed, and no journal is
// ever written, so there is nothing to hand over.
int run_update_worker(const std::vector<std::string>&) { return 1; }

bool hand_off_interrupted_update() { return false; }

}  // namespace torvi::update

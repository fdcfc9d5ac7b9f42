/*
 * Kills the process when a test build's TORVI_TEST_UPDATE_CRASH_AT equals the step name; other
 * builds compile the check away.
 */
#include "update/crash_point.h"

#include <cstdlib>

#include "build_settings.h"
#include "platform/process.h"

namespace torvi::update {

void crash_point(std::string_view step) {
  if constexpr (build::kTestHooks) {
    const char* at = std::getenv("TORVI_TEST_UPDATE_CRASH_AT");
    if (at != nullptr && step == at) platform::kill_current_process();
  }
}

}  // namespace torvi::update

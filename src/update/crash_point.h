// Named crash points of the update worker's durable steps: a test build may be told (through
// TORVI_TEST_UPDATE_CRASH_AT) to die at one of them, the way a crash or a forced stop would, so
// that every moment of an update can be shown to leave a launcher that starts. Release builds
// ignore them.
#pragma once

#include <string_view>

namespace torvi::update {

void crash_point(std::string_view step);

}  // namespace torvi::update

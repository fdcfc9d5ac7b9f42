// The default window icon, compiled into the executable (a 32-pixel PNG).
#pragma once

#include <cstdint>
#include <span>

namespace torvi::config {
std::span<const std::uint8_t> default_window_icon_png();
}

// The application icon, compiled into the executable: PNG renders of one picture.
#pragma once

#include <cstdint>
#include <span>

namespace torvi::config {

// One square render of the icon.
struct IconImage {
  int size = 0;  // width and height in pixels
  std::span<const std::uint8_t> png;
};

// Every render, smallest first.
std::span<const IconImage> app_icon_images();
// The default window icon: the 32-pixel render.
std::span<const std::uint8_t> default_window_icon_png();

}  // namespace torvi::config

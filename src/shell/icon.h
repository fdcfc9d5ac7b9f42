// The application's icon as pictures: the default window icon, decoded once, and any of its
// renders on demand.
#pragma once

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdint>
#include <span>

#include "platform/result.h"

namespace torvi::shell {

// The default window icon, decoded on first use and kept for the life of the process (the
// caller does not unref it). The failure is the decoder's own reason, empty when it gave none.
Result<GdkPixbuf*> default_window_icon();

// One PNG as a picture that the caller owns (g_object_unref); the failure as for default_window_icon().
Result<GdkPixbuf*> decode_png(std::span<const std::uint8_t> png);

}  // namespace torvi::shell

// The application's icon: one PNG that the window and the tray both show, decoded once.
#pragma once

#include <gdk-pixbuf/gdk-pixbuf.h>

#include "common/result.h"

namespace torvi::shell {

// The default window icon, decoded on first use and kept for the life of the process (the
// caller does not unref it). The failure is the decoder's own reason, empty when it gave none.
Result<GdkPixbuf*> app_icon();

}  // namespace torvi::shell

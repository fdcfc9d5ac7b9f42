// Whether a window manager runs on the window's screen: only one minimizes a window, and only
// one brings a minimized window back.
#pragma once

#include <gtk/gtk.h>

namespace torvi::shell {

// On X11, whether a window manager that minimizes windows runs; elsewhere the compositor does.
bool window_manager_runs(GdkScreen* screen);

}  // namespace torvi::shell

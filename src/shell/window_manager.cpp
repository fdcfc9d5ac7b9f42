#include "shell/window_manager.h"

// Alone in this file: the X11 headers define names (Status, Bool) that the launcher's own use.
#include <gdk/gdkx.h>

namespace torvi::shell {

bool window_manager_runs(GdkScreen* screen) {
  if (!GDK_IS_X11_SCREEN(screen)) return true;
  return gdk_x11_screen_supports_net_wm_hint(screen, gdk_atom_intern_static_string("_NET_WM_STATE_HIDDEN"));
}

}  // namespace torvi::shell

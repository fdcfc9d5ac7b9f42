// The default handler through GIO: the handler registered for the address's scheme in the user's
// and the system's MIME associations is started directly (never through a shell). GLib's
// spawning closes every descriptor above the standard three in the child.
#include "platform/opener.h"

#include <gio/gio.h>

namespace torvi::platform {

Status open_with_default_handler(const std::string& uri) {
  GError* error = nullptr;
  if (g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) return {};
  std::string reason = error != nullptr ? error->message : "no handler";
  if (error != nullptr) g_error_free(error);
  return fail(reason);
}

}  // namespace torvi::platform

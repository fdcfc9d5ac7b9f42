/*
 * Decodes PNG bytes into GdkPixbuf pictures with a GdkPixbufLoader and keeps the default window
 * icon, including a failure to decode it, in a static decoded once per process.
 */
#include "shell/icon.h"

#include <string>

#include "config/app_icon.h"

namespace torvi::shell {

Result<GdkPixbuf*> decode_png(std::span<const std::uint8_t> png) {
  GError* error = nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", &error);
  GdkPixbuf* picture = nullptr;
  if (loader != nullptr && gdk_pixbuf_loader_write(loader, png.data(), png.size(), &error) &&
      gdk_pixbuf_loader_close(loader, &error)) {
    picture = gdk_pixbuf_loader_get_pixbuf(loader);
    // The loader owns its picture and is released below, so the extra reference is what the caller
    // receives.
    if (picture != nullptr) g_object_ref(picture);
  } else if (loader != nullptr) {
    // The loader is closed even after a failed write; its error is not collected, so the reason
    // stays the write's.
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  std::string reason = error != nullptr ? error->message : "";
  if (error != nullptr) g_error_free(error);
  if (loader != nullptr) g_object_unref(loader);
  if (picture == nullptr) return fail(reason);
  return picture;
}

Result<GdkPixbuf*> default_window_icon() {
  // A function-local static is initialised once, even under concurrent first calls, so every call
  // returns the same picture or the same failure.
  static const Result<GdkPixbuf*> icon = decode_png(config::default_window_icon_png());
  return icon;
}

}  // namespace torvi::shell

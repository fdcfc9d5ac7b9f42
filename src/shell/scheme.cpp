// The application scheme: <origin>/<path> answers the embedded file at "/<path>", and <origin>/
// the page itself. Files are decompressed on a worker so a large image does not
// hold up the window. Every answer, a missing file's included, carries the production content
// security policy with the shell's own script admitted by its hash: whatever the window shows
// under the scheme runs no script but the page's own.
#include "shell/scheme.h"

#include <libsoup/soup.h>

#include <optional>
#include <utility>

#include "shell/command_bridge_protocol.h"
#include "shell/main_thread.h"

namespace torvi::shell {
namespace {

bool ends_with(std::string_view text, std::string_view tail) { return text.ends_with(tail); }

void finish(WebKitURISchemeRequest* request, std::optional<std::vector<std::uint8_t>> body, std::string path,
            std::string csp) {
  const bool found = body.has_value();
  std::vector<std::uint8_t> bytes =
      found ? std::move(*body) : std::vector<std::uint8_t>{'N', 'o', 't', ' ', 'f', 'o', 'u', 'n', 'd', '.'};
  auto* heap = new std::vector<std::uint8_t>(std::move(bytes));
  GBytes* data = g_bytes_new_with_free_func(
      heap->data(), heap->size(), [](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); }, heap);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(data);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(data)));
  webkit_uri_scheme_response_set_status(response, found ? 200 : 404, found ? "OK" : "Not Found");
  const char* type = found ? content_type_for(path) : "text/plain";
  webkit_uri_scheme_response_set_content_type(response, type);
  // The header list replaces what the response carries, so it names the type again.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", type);
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  soup_message_headers_append(headers, "Content-Security-Policy", csp.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(data);
}

// Answers one request: the embedded file at its path, decompressed on a worker.
void serve(const SchemeContent& content, WebKitURISchemeRequest* request) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* raw_path = webkit_uri_scheme_request_get_path(request);
  std::string path = raw_path ? raw_path : "";
  // Only the one origin holds files; any other host of the scheme finds nothing.
  if (uri == nullptr || !is_own_origin_uri(uri)) path.clear();
  if (path == "/") path = "/index.html";
  std::string csp = content.policy;
  g_object_ref(request);
  const config::EmbeddedFileTable& files = content.files;
  content.tasks.spawn([request, &files, path = std::move(path), csp = std::move(csp)]() mutable {
    std::optional<std::vector<std::uint8_t>> body;
    if (!path.empty()) body = files.get(path);
    post_main([request, body = std::move(body), path = std::move(path), csp = std::move(csp)]() mutable {
      finish(request, std::move(body), std::move(path), std::move(csp));
      g_object_unref(request);
    });
  });
}

}  // namespace

void register_scheme(WebKitWebContext* context, SchemeContent content) {
  webkit_web_context_register_uri_scheme(
      context, kScheme,
      [](WebKitURISchemeRequest* request, gpointer content) { serve(*static_cast<SchemeContent*>(content), request); },
      new SchemeContent(std::move(content)), [](gpointer content) { delete static_cast<SchemeContent*>(content); });
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
}

const char* content_type_for(std::string_view path) {
  struct Type {
    std::string_view extension;
    const char* type;
  };
  static constexpr Type kTypes[] = {
      {".html", "text/html"},   {".js", "text/javascript"}, {".css", "text/css"},      {".png", "image/png"},
      {".woff2", "font/woff2"}, {".txt", "text/plain"},     {".svg", "image/svg+xml"}, {".json", "application/json"},
      {".ico", "image/x-icon"}, {".webp", "image/webp"},
  };
  for (const auto& t : kTypes) {
    if (ends_with(path, t.extension)) return t.type;
  }
  return "application/octet-stream";
}

}  // namespace torvi::shell

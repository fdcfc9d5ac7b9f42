// The application scheme that serves the embedded page to the web view.
#pragma once

#include <webkit2/webkit2.h>

#include <string_view>

namespace torvi::shell {

class ShellApp;

// Registers the scheme on `context`, secure and open to CORS requests (module scripts and fonts
// are fetched so), with `app.serve` answering each request.
void register_scheme(WebKitWebContext* context, ShellApp& app);

// The content type the scheme sends for an embedded file path.
const char* content_type_for(std::string_view path);

}  // namespace torvi::shell

// The application scheme that serves the embedded page to the web view.
#pragma once

#include <string_view>

namespace torvi::shell {

// The content type the scheme sends for an embedded file path.
const char* content_type_for(std::string_view path);

}  // namespace torvi::shell

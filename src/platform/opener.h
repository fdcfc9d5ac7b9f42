// Opening an address with the user's default handler for its scheme (normally the web browser).
#pragma once

#include <string>

#include "platform/result.h"

namespace torvi::platform {

// Hands `uri` to the system's default handler and returns once the handler was started (or
// activated), without waiting for it. The handler inherits no descriptor of the launcher's. The
// error is the system's reason, for logs; callers answer with their own sentence.
Status open_with_default_handler(const std::string& uri);

}  // namespace torvi::platform

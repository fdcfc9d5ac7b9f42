// A window of its own for a failure that ends the process before the launcher's window exists.
#pragma once

#include <string>

namespace torvi::shell {

// Shows `text` in an error dialog titled `title` with one OK button and returns once it has been
// closed. False, having shown nothing, when there is no display to show it on.
bool show_failure_message(const std::string& title, const std::string& text);

}  // namespace torvi::shell

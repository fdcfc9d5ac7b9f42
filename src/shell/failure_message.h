// A window of its own for a failure that ends the process without the launcher's window (before
// it exists, or once it has gone), so that a player started from a menu or the session sees why.
#pragma once

#include <string>

namespace torvi::shell {

inline constexpr const char* kFailureTitle = "Torvi Kalde Launcher";

// Shows `text` in an error dialog titled `title` with one OK button and returns once it has been
// closed. False, having shown nothing, when there is no display to show it on.
bool show_failure_message(const std::string& title, const std::string& text);

// A failure that ends the run: `sentence` on standard error, then in the message window.
void tell_failure(const std::string& sentence);

}  // namespace torvi::shell

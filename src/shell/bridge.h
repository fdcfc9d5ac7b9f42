// The command bridge's WebKit side: the relay that carries the page's calls, and the responder
// that answers one through its pending reply.
#pragma once

#include <webkit2/webkit2.h>

#include <memory>

#include "launcher/app.h"

namespace torvi::shell {

// Answers one call of the page through its pending reply; usable from any thread.
std::shared_ptr<launcher::Responder> make_responder(WebKitScriptMessageReply* reply, JSCContext* context);

// The script that carries the page's calls to the bridge. It runs in a script world of its own,
// which alone holds the bridge, and only in the top frame of the launcher's document.
extern const char* const kRelayScript;
inline constexpr const char* kRelayWorld = "torvi-shell";

}  // namespace torvi::shell

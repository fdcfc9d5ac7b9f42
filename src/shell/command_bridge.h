// The command bridge's WebKit side: the content of the launcher's document that carries the
// page's calls to the shell, and the calls as they arrive, each with a responder that answers it
// through its pending reply.
#pragma once

#include <webkit2/webkit2.h>

#include <functional>

#include "launcher/app.h"

namespace torvi::shell {

// A new content manager holding the page script and the relay, with the bridge's message handler
// registered in the relay's script world.
WebKitUserContentManager* create_command_bridge_content();

// From now on every call that reaches the bridge of `view` (whose content came from
// create_command_bridge_content) goes to `on_call` on the main thread, with a responder usable
// from any thread. A message from any document but the launcher's page is refused, and a call
// that cannot be read is answered with the sentence that says why; neither reaches `on_call`.
void receive_page_calls(WebKitWebView* view, std::function<void(launcher::CommandCall)> on_call);

}  // namespace torvi::shell

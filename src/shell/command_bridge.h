// The command bridge's WebKit side: the content of the launcher's document that carries the
// page's calls to the shell, and the responder that answers one through its pending reply.
#pragma once

#include <webkit2/webkit2.h>

#include <memory>

#include "launcher/app.h"

namespace torvi::shell {

// Answers one call of the page through its pending reply; usable from any thread.
std::shared_ptr<launcher::Responder> make_responder(WebKitScriptMessageReply* reply, JSCContext* context);

class ShellApp;

// A new content manager holding the page script and the relay, with the bridge's message handler
// calling `app.handle_message`.
WebKitUserContentManager* create_bridge_content(ShellApp& app);

}  // namespace torvi::shell

// The command bridge's WebKit side: the page script and the relay go into the launcher's document,
// each message of the relay becomes a call, and the answer goes back through its pending reply.
#include "shell/command_bridge.h"

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "shell/command_bridge_protocol.h"
#include "shell/main_thread.h"

namespace torvi::shell {
namespace {

// The pending reply and the script context its answer is made in. Created, answered and released
// on the main thread only (MainThreadResponder sees to the last two).
struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  PendingReply(WebKitScriptMessageReply* r, JSCContext* c)
      : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))) {}
  ~PendingReply() {
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  }
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;

  void answer(const std::string& given) {
    const bool readable = g_utf8_validate(given.data(), static_cast<gssize>(given.size()), nullptr);
    const std::string text = readable ? given : answer_error("The command's answer could not be read.");
    JSCValue* value = jsc_value_new_string(context, text.c_str());
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
  }
};

// The number held by the property `name` of `value`, or -1.
double number_property(JSCValue* value, const char* name) {
  JSCValue* property = jsc_value_object_get_property(value, name);
  const double number = jsc_value_is_number(property) ? jsc_value_to_double(property) : -1;
  g_object_unref(property);
  return number;
}

// A script string as UTF-8 (NUL characters kept), or nothing when it is not valid Unicode: the
// conversion is checked against the string's own length, since it ends early at half of a
// surrogate pair.
std::optional<std::string> string_text(JSCValue* string) {
  GBytes* converted = jsc_value_to_string_as_bytes(string);
  if (converted == nullptr) return std::nullopt;
  gsize size = 0;
  const auto* bytes = static_cast<const char*>(g_bytes_get_data(converted, &size));
  std::string text(bytes == nullptr ? "" : bytes, bytes == nullptr ? 0 : size);
  g_bytes_unref(converted);
  const double units = number_property(string, "length");
  if (units < 0 || !is_whole_conversion(text, static_cast<std::size_t>(units))) return std::nullopt;
  return text;
}

// The relay's three texts (each empty when not valid Unicode), or nothing when the message is
// not of that form.
std::optional<std::array<std::optional<std::string>, 3>> relay_texts(JSCValue* message) {
  if (!jsc_value_is_array(message) || number_property(message, "length") != 3) return std::nullopt;
  std::array<std::optional<std::string>, 3> texts;
  for (guint i = 0; i < texts.size(); ++i) {
    JSCValue* item = jsc_value_object_get_property_at_index(message, i);
    const bool is_text = jsc_value_is_string(item);
    if (is_text) texts[i] = string_text(item);
    g_object_unref(item);
    if (!is_text) return std::nullopt;
  }
  return texts;
}

// A user script for the launcher's document in the top frame at document start, in `world`
// (the page's own world when null).
void add_document_script(WebKitUserContentManager* content, const std::string& source, const char* world) {
  const std::vector<std::string> documents = launcher_documents();
  std::vector<const char*> allowed;
  for (const auto& address : documents) allowed.push_back(address.c_str());
  allowed.push_back(nullptr);
  WebKitUserScript* script =
      world == nullptr ? webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allowed.data(), nullptr)
                       : webkit_user_script_new_for_world(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                          WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world,
                                                          allowed.data(), nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
}

// What the bridge of one web view hands each call to.
struct CallReceiver {
  WebKitWebView* view;
  std::function<void(launcher::CommandCall)> on_call;
};

std::shared_ptr<launcher::Responder> make_responder(WebKitScriptMessageReply* reply, JSCContext* context) {
  return std::make_shared<MainThreadResponder<PendingReply>>(
      std::make_unique<PendingReply>(reply, context), [](std::function<void()> job) { post_main(std::move(job)); });
}

void receive_message(const CallReceiver& receiver, JSCValue* message, WebKitScriptMessageReply* reply) {
  // The sender's own address, as the relay read it in its frame, and the window's document must
  // both be the launcher's page: another page never reaches a command, not even to learn which
  // exist.
  const char* shown = webkit_web_view_get_uri(receiver.view);
  auto texts = relay_texts(message);
  if (!texts || shown == nullptr || !is_launcher_document(shown) || !(*texts)[0] ||
      !is_launcher_document(*(*texts)[0])) {
    webkit_script_message_reply_return_error_message(reply, kNotTheLaunchersPage);
    return;
  }
  auto responder = make_responder(reply, jsc_value_get_context(message));
  auto call = read_page_call((*texts)[1], (*texts)[2]);
  if (!call) {
    responder->reject(call.error());
    return;
  }
  receiver.on_call(launcher::CommandCall{std::move(call->name), std::move(call->args), std::move(responder)});
}

}  // namespace

WebKitUserContentManager* create_command_bridge_content() {
  // The in-shell flag and the relay go to the launcher's own document in the top frame only; the
  // bridge exists only in the relay's world, so no other frame or document can post to it.
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  add_document_script(content, page_script(), nullptr);
  add_document_script(content, relay_script(), kRelayWorld);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kCommandBridgeName, kRelayWorld);
  return content;
}

void receive_page_calls(WebKitWebView* view, std::function<void(launcher::CommandCall)> on_call) {
  WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view);
  const std::string signal = std::string("script-message-with-reply-received::") + kCommandBridgeName;
  g_signal_connect_data(
      content, signal.c_str(),
      G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                     gpointer receiver) -> gboolean {
        receive_message(*static_cast<CallReceiver*>(receiver), message, reply);
        return TRUE;
      }),
      new CallReceiver{view, std::move(on_call)},
      +[](gpointer receiver, GClosure*) { delete static_cast<CallReceiver*>(receiver); }, GConnectFlags{});
}

}  // namespace torvi::shell

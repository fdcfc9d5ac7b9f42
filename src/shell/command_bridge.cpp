// The command bridge's WebKit side: the page script and the relay go into the launcher's document,
// each message of the relay becomes a call, and the answer goes back through its pending reply.
// Names with a '.' are the shell's own operations and pass the capability check; the rest go to
// the launcher.
#include "shell/command_bridge.h"

#include <array>
#include <exception>
#include <optional>
#include <vector>

#include "shell/command_bridge_protocol.h"
#include "shell/window.h"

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
      world == nullptr
          ? webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allowed.data(), nullptr)
          : webkit_user_script_new_for_world(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world, allowed.data(),
                                             nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
}

}  // namespace

WebKitUserContentManager* create_bridge_content(ShellApp& app) {
  // The in-shell flag and the relay go to the launcher's own document in the top frame only; the
  // bridge exists only in the relay's world, so no other frame or document can post to it.
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  add_document_script(content, page_script(), nullptr);
  add_document_script(content, relay_script(), kRelayWorld);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kCommandBridgeName, kRelayWorld);
  const std::string signal = std::string("script-message-with-reply-received::") + kCommandBridgeName;
  g_signal_connect(content, signal.c_str(),
                   G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                                  gpointer self) -> gboolean {
                     static_cast<ShellApp*>(self)->handle_message(message, reply);
                     return TRUE;
                   }),
                   &app);
  return content;
}

std::shared_ptr<launcher::Responder> make_responder(WebKitScriptMessageReply* reply, JSCContext* context) {
  return std::make_shared<MainThreadResponder<PendingReply>>(std::make_unique<PendingReply>(reply, context),
                                                             [](std::function<void()> job) { post_main(std::move(job)); });
}

void ShellApp::handle_message(JSCValue* message, WebKitScriptMessageReply* reply) {
  // The sender's own address, as the relay read it in its frame, and the window's document must
  // both be the launcher's page: another page never reaches a command, not even to learn which
  // exist.
  const char* shown = webkit_web_view_get_uri(web_view_);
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
  if (call->name.find('.') != std::string::npos) {
    window_operation(call->name, responder);
    return;
  }
  launcher::CommandCall command{std::move(call->name), std::move(call->args), responder};
  if (!setup_done_) {
    waiting_calls_.push_back(std::move(command));
    return;
  }
  dispatch(std::move(command));
}

void ShellApp::dispatch(launcher::CommandCall call) {
  std::shared_ptr<launcher::Responder> responder = call.responder;
  std::string name = call.name;
  bool known = false;
  try {
    known = hooks_.dispatch && hooks_.dispatch(*this, std::move(call));
  } catch (const std::exception&) {
    responder->reject("Command " + name + " failed.");
    return;
  }
  if (!known) responder->reject("Command " + name + " not found.");
}

void ShellApp::window_operation(const std::string& op, const std::shared_ptr<launcher::Responder>& responder) {
  const bool granted = config::capability_allows(config_, kMainLabel, op);
  if (granted && op == config::kOpMinimize) {
    gtk_window_iconify(window_);
  } else if (granted && op == config::kOpToggleMaximize) {
    if (gtk_window_is_maximized(window_)) {
      gtk_window_unmaximize(window_);
    } else {
      gtk_window_maximize(window_);
    }
  } else if (granted && op == config::kOpStartDragging) {
    start_dragging();
  } else {
    responder->reject(op + " is not allowed by the main-window capability.");
    return;
  }
  responder->resolve("null");
}

void ShellApp::start_dragging() {
  GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(window_));
  if (surface == nullptr) return;
  GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(surface));
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (pointer == nullptr) return;
  int x = 0, y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  // The page asks while its primary button is still down; the window manager takes over the move.
  gdk_window_begin_move_drag_for_device(surface, pointer, 1, x, y, gtk_get_current_event_time());
}

}  // namespace torvi::shell

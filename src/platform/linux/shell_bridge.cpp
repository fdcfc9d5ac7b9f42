// The command bridge: the page posts {cmd, args} to the script-message handler "torvi" and gets
// back an envelope, {"ok": true, "value": …} or {"ok": false, "error": "…"}. Names with a '.'
// are the shell's own operations and pass the capability check; the rest go to the launcher.
#include <nlohmann/json.hpp>

#include <atomic>
#include <exception>

#include "platform/linux/shell_private.h"

namespace torvi::platform::shell_detail {
namespace {

// Encodes a text as a JSON string literal; bytes that are not valid UTF-8 are replaced rather than
// thrown on, so a sentence built from any command name still gives a valid envelope.
std::string json_text(const std::string& text) {
  return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// value_json is pasted in unchecked, so it must already be valid JSON, such as the "null" that
// window_operation sends; answer falls back to an error envelope when it is not.
std::string envelope_ok(const std::string& value_json) { return "{\"ok\":true,\"value\":" + value_json + "}"; }
std::string envelope_error(const std::string& sentence) {
  return "{\"ok\":false,\"error\":" + json_text(sentence) + "}";
}

// The pending reply and the script context its answer is made in; released on the main thread.
struct PendingReply {
  // Both pointers hold references taken in the constructor and dropped in the destructor, so the
  // reply can outlive the message handler's call.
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

  // Main thread only.
  void answer(const std::string& envelope) {
    // A text that fails to parse, or leaves an exception on the context, is replaced by a fixed
    // error envelope once the exception is cleared, so the page still gets an object with "ok".
    JSCValue* value = jsc_value_new_from_json(context, envelope.c_str());
    if (value == nullptr || jsc_context_get_exception(context) != nullptr) {
      jsc_context_clear_exception(context);
      if (value) g_object_unref(value);
      value = jsc_value_new_from_json(context, envelope_error("The command's answer could not be read.").c_str());
    }
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
  }
};

// Answers a command exactly once: the atomic flag lets the first of resolve, reject or destruction
// win, from any thread, and every later call does nothing.
class BridgeResponder final : public Responder {
 public:
  explicit BridgeResponder(std::unique_ptr<PendingReply> pending) : pending_(std::move(pending)) {}
  ~BridgeResponder() override {
    // A responder dropped by a handler that never answered still settles the page's call, with an
    // error.
    if (!answered_.exchange(true)) send(envelope_error("The command ended without an answer."));
  }
  void resolve(std::string json_value) override {
    if (!answered_.exchange(true)) send(envelope_ok(json_value));
  }
  void reject(std::string sentence) override {
    if (!answered_.exchange(true)) send(envelope_error(sentence));
  }

 private:
  // Hands the reply to the main thread, where answer must run; pending_ is left empty, which is
  // harmless because answered_ lets send run at most once.
  void send(std::string envelope) {
    std::shared_ptr<PendingReply> pending(std::move(pending_));
    post_main([pending, envelope = std::move(envelope)] { pending->answer(envelope); });
  }

  std::atomic<bool> answered_{false};
  std::unique_ptr<PendingReply> pending_;
};

}  // namespace

std::shared_ptr<Responder> make_responder(WebKitScriptMessageReply* reply, JSCContext* context) {
  return std::make_shared<BridgeResponder>(std::make_unique<PendingReply>(reply, context));
}

void ShellApp::handle_message(JSCValue* message, WebKitScriptMessageReply* reply) {
  const char* uri = webkit_web_view_get_uri(web_view_);
  if (uri == nullptr || !is_own_page_uri(uri)) {
    // Another page never reaches a command, not even to learn which exist.
    webkit_script_message_reply_return_error_message(reply, "Commands are only accepted from the launcher's page.");
    return;
  }
  // From here on, every return path answers through the responder, either directly or through its
  // destructor.
  auto responder = make_responder(reply, jsc_value_get_context(message));

  nlohmann::json call;
  if (jsc_value_is_object(message)) {
    char* text = jsc_value_to_json(message, 0);
    if (text != nullptr) {
      // Parsing without exceptions gives a discarded value for bad text; a message that is not an
      // object, such as a plain string, leaves call null, so the name is reported missing.
      call = nlohmann::json::parse(text, nullptr, false);
      g_free(text);
    }
  }
  if (!call.is_object() || !call.contains("cmd") || !call["cmd"].is_string()) {
    responder->reject("The command name is missing.");
    return;
  }
  std::string name = call["cmd"].get<std::string>();
  nlohmann::json args = nlohmann::json::object();
  // An absent or null args becomes an empty object, so {"cmd":"x"} and {"cmd":"x","args":null}
  // both dispatch "{}".
  if (auto it = call.find("args"); it != call.end() && !it->is_null()) {
    if (!it->is_object()) {
      responder->reject("The arguments of " + name + " must be an object.");
      return;
    }
    args = *it;
  }

  // Names with a dot are handled at once and never queued, so they work even before setup is done.
  if (name.find('.') != std::string::npos) {
    window_operation(name, responder);
    return;
  }
  CommandCall command{name, args.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), responder};
  // Calls that arrive before setup is done wait in arrival order, and their responders stay alive
  // with them.
  if (!setup_done_) {
    waiting_calls_.push_back(std::move(command));
    return;
  }
  dispatch(std::move(command));
}

void ShellApp::dispatch(CommandCall call) {
  // Copied before call is moved into the hook, so both stay usable for the error answers below.
  std::shared_ptr<Responder> responder = call.responder;
  std::string name = call.name;
  bool known = false;
  try {
    // A missing hook counts as an unknown command; if the hook answered and still returns false,
    // the reject below is dropped by the answered-once flag.
    known = hooks_.dispatch && hooks_.dispatch(*this, std::move(call));
  } catch (const std::exception&) {
    responder->reject("Command " + name + " failed.");
    return;
  }
  if (!known) responder->reject("Command " + name + " not found.");
}

void ShellApp::window_operation(const std::string& op, const std::shared_ptr<Responder>& responder) {
  // An operation that is not granted and an unknown name end in the same rejection.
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
  // Without a realized window or a pointer the move is skipped, yet window_operation still
  // resolves the call with null.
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

}  // namespace torvi::platform::shell_detail

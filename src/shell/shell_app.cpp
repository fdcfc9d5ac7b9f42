// The window "main" on GTK 3 and WebKitGTK: the hidden window with its web view, the launcher's
// setup step, the page's calls and the window operations, window events, navigation refusal and
// the event loop.
#include "shell/shell_app.h"

#include <cstdio>
#include <cstring>
#include <exception>

#include "launcher/commands.h"
#include "launcher/window_events.h"
#include "platform/paths.h"
#include "shell/command_bridge.h"
#include "shell/command_bridge_protocol.h"
#include "shell/icon.h"
#include "shell/scheme.h"
#include "shell/session_tray.h"
#include "shell/window_manager.h"

namespace torvi::shell {
namespace {

// Collapses the theme's title bar to nothing: the page draws its own, while the client-side
// decoration keeps the shadow and the resize edges.
constexpr const char* kWindowCss =
    "window.torvi-main, window.torvi-main > decoration { background-color: #101012; }\n"
    "window.torvi-main.solid-csd > decoration { box-shadow: inset 0 0 0 1px #2b2b31; }\n"
    ".torvi-titlebar, .torvi-titlebar.titlebar { min-height: 0; padding: 0; margin: 0; border: none;"
    " background: none; box-shadow: none; }\n";

// The default window icon; one that cannot be loaded is only logged.
void set_default_icon(GtkWindow* window) {
  auto icon = default_window_icon();
  if (icon) {
    gtk_window_set_icon(window, *icon);
    return;
  }
  std::fprintf(stderr, "failed to load the default window icon from the application icon resource: %s\n",
               icon.error().empty() ? "unknown error" : icon.error().c_str());
}

// Files dragged onto the window go nowhere: the web view's own drop handling never runs.
void refuse_drops(GtkWidget* view) {
  gtk_drag_dest_unset(view);
  g_signal_connect(view, "drag-motion",
                   G_CALLBACK(+[](GtkWidget* widget, GdkDragContext* drag, gint, gint, guint time) -> gboolean {
                     g_signal_stop_emission_by_name(widget, "drag-motion");
                     gdk_drag_status(drag, static_cast<GdkDragAction>(0), time);
                     return TRUE;
                   }),
                   nullptr);
  g_signal_connect(view, "drag-drop",
                   G_CALLBACK(+[](GtkWidget* widget, GdkDragContext* drag, gint, gint, guint time) -> gboolean {
                     g_signal_stop_emission_by_name(widget, "drag-drop");
                     gtk_drag_finish(drag, FALSE, FALSE, time);
                     return TRUE;
                   }),
                   nullptr);
  g_signal_connect(view, "drag-data-received",
                   G_CALLBACK(+[](GtkWidget* widget, GdkDragContext*, gint, gint, GtkSelectionData*, guint, guint) {
                     g_signal_stop_emission_by_name(widget, "drag-data-received");
                   }),
                   nullptr);
}

GdkRGBA to_gdk(const config::Rgba& c) {
  return GdkRGBA{c.red / 255.0, c.green / 255.0, c.blue / 255.0, c.alpha / 255.0};
}

const config::WindowConfig* main_window_settings(const config::ApplicationConfig& config) {
  const config::WindowConfig* settings = nullptr;
  for (const auto& w : config.windows) {
    if (w.label == kMainLabel) settings = &w;
  }
  return settings;
}

// A new settings object: scripts as configured, no windows opened by script, no developer tools,
// console or navigation gestures.
WebKitSettings* make_web_settings(const config::WindowConfig& settings) {
  WebKitSettings* web_settings = webkit_settings_new();
  webkit_settings_set_enable_javascript(web_settings, settings.scripts_enabled);
  webkit_settings_set_javascript_can_open_windows_automatically(web_settings, FALSE);
  webkit_settings_set_enable_developer_extras(web_settings, FALSE);
  webkit_settings_set_enable_write_console_messages_to_stdout(web_settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(web_settings, FALSE);
  return web_settings;
}

void add_window_style(GtkWindow* window) {
  gtk_style_context_add_class(gtk_widget_get_style_context(GTK_WIDGET(window)), "torvi-main");
  GtkCssProvider* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css, kWindowCss, -1, nullptr);
  gtk_style_context_add_provider_for_screen(gtk_widget_get_screen(GTK_WIDGET(window)), GTK_STYLE_PROVIDER(css),
                                            GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
}

// An empty title bar makes GTK draw the frame itself: no system caption, but shadow and edges.
void set_empty_title_bar(GtkWindow* window) {
  GtkWidget* titlebar = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
  gtk_style_context_add_class(gtk_widget_get_style_context(titlebar), "torvi-titlebar");
  gtk_widget_set_size_request(titlebar, -1, 0);
  gtk_widget_show(titlebar);
  gtk_window_set_titlebar(window, titlebar);
}

}  // namespace

ShellApp::ShellApp(const config::ApplicationConfig& config, const config::EmbeddedFileTable& files,
                   launcher::SetupInputs launcher, bool automation)
    : config_(config),
      files_(files),
      setup_inputs_(std::move(launcher)),
      automation_(automation),
      loop_(g_main_loop_new(nullptr, FALSE)),
      page_policy_(config::csp_with_script_hashes(config.production_csp, {page_script_hash_source()})),
      tray_(make_session_tray(config.identifier)),
      tasks_(std::make_unique<TaskPool>()) {}

ShellApp::~ShellApp() {
  guard_.reset();  // no more second starts
  tasks_.reset();  // lets running tasks finish before the window goes
  page_watch_.reset();
  if (window_ != nullptr) gtk_widget_destroy(GTK_WIDGET(window_));
  if (web_context_ != nullptr) g_object_unref(web_context_);
  g_main_loop_unref(loop_);
}

Status ShellApp::create_window() {
  const config::WindowConfig* settings = main_window_settings(config_);
  if (settings == nullptr) return fail("The configuration has no window \"main\".");
  create_context();
  create_web_view(*settings);
  create_gtk_window(*settings);

  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(web_view_));
  gtk_widget_show(GTK_WIDGET(web_view_));
  gtk_widget_realize(GTK_WIDGET(window_));
  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window_, "focus-in-event", G_CALLBACK(on_focus_in), this);
  g_signal_connect(window_, "configure-event", G_CALLBACK(on_configure), this);

  g_signal_connect(window_, "window-state-event", G_CALLBACK(on_window_state), this);

  const std::string address = page_address(settings->url);
  receive_page_calls(web_view_, [this](launcher::CommandCall call) { on_page_call(std::move(call)); });
  page_watch_ =
      std::make_unique<PageWatch>(web_view_, address, [this](std::string error) { fail_run(std::move(error)); });
  webkit_web_view_load_uri(web_view_, address.c_str());
  return {};
}

// The web context with the application scheme, open to automation when asked.
void ShellApp::create_context() {
  web_context_ = webkit_web_context_new();
  register_scheme(web_context_, SchemeContent{files_, page_policy_, *tasks_});
  if (automation_) setup_automation(web_context_);
}

// The web view with the command bridge in its content, refusing new windows, foreign pages, its context
// menu and (when so configured) dropped files.
void ShellApp::create_web_view(const config::WindowConfig& settings) {
  WebKitUserContentManager* content = create_command_bridge_content();
  WebKitSettings* web_settings = make_web_settings(settings);
  web_view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_, "user-content-manager",
                                           content, "settings", web_settings, "is-controlled-by-automation",
                                           automation_ ? TRUE : FALSE, nullptr));
  g_object_unref(content);
  g_object_unref(web_settings);
  GdkRGBA background = to_gdk(settings.background);
  webkit_web_view_set_background_color(web_view_, &background);
  if (!settings.drag_drop_enabled) refuse_drops(GTK_WIDGET(web_view_));
  g_signal_connect(web_view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(web_view_, "context-menu",
                   G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                                  gpointer) -> gboolean { return TRUE; }),
                   nullptr);
}

// The top-level window as configured; the page draws its own title bar.
void ShellApp::create_gtk_window(const config::WindowConfig& settings) {
  window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(window_, settings.title.c_str());
  set_default_icon(window_);
  add_window_style(window_);
  if (!settings.decorations) set_empty_title_bar(window_);
  gtk_window_set_default_size(window_, settings.width, settings.height);
  // The minimum is the page's inner size; asking it of the web view lets GTK add the frame's
  // edges, which the window's own hints would count against the page.
  gtk_widget_set_size_request(GTK_WIDGET(web_view_), settings.min_width, settings.min_height);
  GdkGeometry hints{};
  hints.min_width = settings.min_width;
  hints.min_height = settings.min_height;
  gtk_window_set_geometry_hints(window_, nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_resizable(window_, settings.resizable);
  if (settings.centered) gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
  gtk_window_set_keep_above(window_, settings.always_on_top);
  gtk_window_set_keep_below(window_, settings.always_on_bottom);
  gtk_window_set_skip_taskbar_hint(window_, settings.skip_taskbar);
  gtk_window_set_accept_focus(window_, settings.focusable);
  gtk_window_set_focus_on_map(window_, settings.focused);
  gtk_window_set_deletable(window_, settings.closable);
}

void ShellApp::setup_automation(WebKitWebContext* context) {
  webkit_web_context_set_automation_allowed(context, TRUE);
  g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), this);
}

void ShellApp::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  auto* self = static_cast<ShellApp*>(data);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, self->config_.product_name.c_str());
  unsigned major = 0, minor = 0, micro = 0;
  std::sscanf(self->config_.version.c_str(), "%u.%u.%u", &major, &minor, &micro);
  webkit_application_info_set_version(info, major, minor, micro);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  // The session drives the window's own web view; the launcher never opens another.
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), self);
}

WebKitWebView* ShellApp::on_create_web_view(WebKitAutomationSession*, gpointer data) {
  return static_cast<ShellApp*>(data)->web_view_;
}

Result<int> ShellApp::run(std::unique_ptr<platform::SingleInstanceGuard> guard) {
  guard_ = std::move(guard);
  // Setup runs first thing in the loop, so an exit it requests ends the loop at once; second
  // starts are taken only once setup has made the state they act on.
  post_main([this] {
    run_setup();
    if (exit_requested_ || !guard_) return;
    guard_->start([this](platform::SecondStart start) {
      post_main([this, start = std::move(start)] { take_second_start(std::move(start)); });
    });
  });
  g_main_loop_run(loop_);
  if (run_error_) return fail(*run_error_);
  return exit_code_;
}

void ShellApp::run_setup() {
  Status status = launcher::setup_launcher(*this, launcher_context_, setup_inputs_);
  if (!status) {
    setup_failure_ = status.error();
    request_exit(1);
    return;
  }
  setup_done_ = true;
  auto waiting = std::move(waiting_calls_);
  waiting_calls_.clear();
  for (auto& call : waiting) dispatch(std::move(call));
}

void ShellApp::take_second_start(platform::SecondStart start) {
  if (exit_requested_) return;
  launcher::on_second_instance(*this, launcher_context_, start.args, start.cwd);
}

void ShellApp::on_page_call(launcher::CommandCall call) {
  if (call.name.find('.') != std::string::npos) {
    window_operation(call.name, call.responder);
    return;
  }
  if (!setup_done_) {
    waiting_calls_.push_back(std::move(call));
    return;
  }
  dispatch(std::move(call));
}

void ShellApp::dispatch(launcher::CommandCall call) {
  std::shared_ptr<launcher::Responder> responder = call.responder;
  std::string name = call.name;
  bool known = false;
  try {
    known = launcher::dispatch_command(*this, launcher_context_, std::move(call));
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

// Window requests may come from any thread; GTK is touched on the main thread only.
void ShellApp::show_window() {
  if (!on_main_thread()) return post_main([this] { show_window(); });
  in_place_of_hidden_ = false;
  if (window_) gtk_widget_show(GTK_WIDGET(window_));
}
void ShellApp::unminimize_window() {
  if (!on_main_thread()) return post_main([this] { unminimize_window(); });
  in_place_of_hidden_ = false;
  if (window_) gtk_window_deiconify(window_);
}
void ShellApp::focus_window() {
  if (!on_main_thread()) return post_main([this] { focus_window(); });
  in_place_of_hidden_ = false;
  if (window_) gtk_window_present(window_);
}
void ShellApp::hide_window() {
  if (!on_main_thread()) return post_main([this] { hide_window(); });
  in_place_of_hidden_ = false;
  if (window_) gtk_widget_hide(GTK_WIDGET(window_));
}

void ShellApp::minimize_window() {
  if (!on_main_thread()) return post_main([this] { minimize_window(); });
  if (!window_) return;
  in_place_of_hidden_ = true;
  gtk_window_iconify(window_);
}

bool ShellApp::minimized_in_place_of_hidden() { return in_place_of_hidden_; }

void ShellApp::show_window_minimized() {
  if (!on_main_thread()) return post_main([this] { show_window_minimized(); });
  if (!window_ || gtk_widget_get_visible(GTK_WIDGET(window_))) return;
  in_place_of_hidden_ = true;
  // Iconified before its map, the window asks the window manager for the iconic state from the
  // start; without the focus on map it takes none when it appears. Later shows focus it again.
  const gboolean focus_on_map = gtk_window_get_focus_on_map(window_);
  gtk_window_set_focus_on_map(window_, FALSE);
  gtk_window_iconify(window_);
  gtk_widget_show(GTK_WIDGET(window_));
  gtk_window_set_focus_on_map(window_, focus_on_map);
}

void ShellApp::fail_run(std::string error) {
  if (exit_requested_) return;
  run_error_ = std::move(error);
  request_exit(1);
}

void ShellApp::request_exit(int code) {
  if (!on_main_thread()) return post_main([this, code] { request_exit(code); });
  if (exit_requested_) return;
  exit_requested_ = true;
  exit_code_ = code;
  g_main_loop_quit(loop_);
}

Result<std::filesystem::path> ShellApp::resource_folder() {
  auto exe = platform::current_executable();
  if (!exe) return fail(exe.error());
  return exe->parent_path();
}

Result<std::filesystem::path> ShellApp::roaming_app_data_folder() {
  auto base = platform::roaming_app_data();
  if (!base) return fail(base.error());
  return *base / config_.identifier;
}

bool ShellApp::window_event(launcher::WindowEventKind kind) {
  return launcher::on_window_event(*this, launcher::WindowEvent{kMainLabel, kind});
}

gboolean ShellApp::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* self = static_cast<ShellApp*>(data);
  if (self->window_event(launcher::WindowEventKind::close_requested)) {
    return TRUE;  // refused: the window stays (the handler hides it)
  }
  // Nothing kept the only window: the application ends.
  self->request_exit(0);
  return TRUE;
}

gboolean ShellApp::on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
  (void)static_cast<ShellApp*>(data)->window_event(launcher::WindowEventKind::focused);
  return FALSE;
}

gboolean ShellApp::on_configure(GtkWidget*, GdkEvent* event, gpointer data) {
  auto* self = static_cast<ShellApp*>(data);
  const GdkEventConfigure& c = event->configure;
  const bool resized = c.width != self->last_width_ || c.height != self->last_height_;
  const bool moved = c.x != self->last_x_ || c.y != self->last_y_;
  self->last_x_ = c.x;
  self->last_y_ = c.y;
  self->last_width_ = c.width;
  self->last_height_ = c.height;
  if (resized) (void)self->window_event(launcher::WindowEventKind::resized);
  if (moved) (void)self->window_event(launcher::WindowEventKind::moved);
  return FALSE;
}

// Only a window manager brings a minimized window back (at the player's wish, from the taskbar);
// without one, GDK counts every mapped window as restored.
gboolean ShellApp::on_window_state(GtkWidget* widget, GdkEventWindowState* event, gpointer data) {
  constexpr auto kGone = static_cast<GdkWindowState>(GDK_WINDOW_STATE_ICONIFIED | GDK_WINDOW_STATE_WITHDRAWN);
  const bool restored = (event->changed_mask & GDK_WINDOW_STATE_ICONIFIED) && !(event->new_window_state & kGone);
  if (restored && window_manager_runs(gtk_widget_get_screen(widget))) {
    static_cast<ShellApp*>(data)->in_place_of_hidden_ = false;
  }
  return FALSE;
}

gboolean ShellApp::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                    gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);  // the launcher has one window
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    if (uri == nullptr || !is_own_origin_uri(uri)) {
      webkit_policy_decision_ignore(decision);  // the window shows the launcher's page only
      return TRUE;
    }
  }
  return FALSE;
}

}  // namespace torvi::shell

// The application object of the GTK + WebKitGTK shell: it owns the window "main" with its web
// view, the tray and the task pool, implements the launcher's App, runs the launcher's setup
// step, and takes the page's calls (the window operations it does itself, the commands it hands to
// the launcher's dispatcher), the window's events and second starts.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/task_pool.h"
#include "config/app_config.h"
#include "config/embedded_files.h"
#include "launcher/app.h"
#include "launcher/context.h"
#include "launcher/setup.h"
#include "launcher/tray.h"
#include "platform/single_instance.h"
#include "shell/main_thread.h"
#include "shell/page_watch.h"

namespace torvi::shell {

inline constexpr const char* kMainLabel = "main";

class ShellApp final : public launcher::App {
 public:
  // `launcher` is what the setup step is given; its argument list is this start's.
  ShellApp(const config::ApplicationConfig& config, const config::EmbeddedFileTable& files,
           launcher::SetupInputs launcher, bool automation);
  ~ShellApp() override;

  // Creates the hidden window "main" with its web view and starts loading the page.
  Status create_window();
  // Runs setup, then the event loop until an exit is requested; gives the exit code, or the
  // error that ended the run.
  Result<int> run(std::unique_ptr<platform::SingleInstanceGuard> guard);
  // Why the setup step failed, once run() has ended with it.
  const std::optional<std::string>& setup_failure() const { return setup_failure_; }

  // App
  void show_window() override;
  void unminimize_window() override;
  void focus_window() override;
  void hide_window() override;
  void minimize_window() override;
  void show_window_minimized() override;
  bool minimized_in_place_of_hidden() override;
  void request_exit(int code) override;
  Result<std::filesystem::path> resource_folder() override;
  Result<std::filesystem::path> roaming_app_data_folder() override;
  TaskPool& tasks() override { return *tasks_; }
  launcher::Tray& tray() override { return *tray_; }
  void post_to_main(std::function<void()> job) override { post_main(std::move(job)); }

 private:
  void create_context();
  void create_web_view(const config::WindowConfig& settings);
  void create_gtk_window(const config::WindowConfig& settings);
  void run_setup();
  void take_second_start(platform::SecondStart start);

  // One call of the page: names with a '.' are the shell's own window operations, under the
  // capability check; the rest go to the launcher's dispatcher once setup has run.
  void on_page_call(launcher::CommandCall call);
  void dispatch(launcher::CommandCall call);
  void window_operation(const std::string& op, const std::shared_ptr<launcher::Responder>& responder);
  void start_dragging();

  // Tells the launcher of a window event; true when it refuses the default handling.
  bool window_event(launcher::WindowEventKind kind);
  void setup_automation(WebKitWebContext* context);

  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self);
  static WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer self);
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_configure(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType, gpointer self);

  void fail_run(std::string error);

  const config::ApplicationConfig& config_;
  const config::EmbeddedFileTable& files_;
  const launcher::SetupInputs setup_inputs_;
  const bool automation_;
  // Filled by the setup step before any call, window event or second start reaches the launcher.
  launcher::LauncherContext launcher_context_;

  GMainLoop* loop_ = nullptr;
  // The content security policy of every answer of the scheme: the page script is admitted by
  // its hash.
  const std::string page_policy_;
  GtkWindow* window_ = nullptr;
  WebKitWebView* web_view_ = nullptr;
  WebKitWebContext* web_context_ = nullptr;
  int exit_code_ = 0;
  bool exit_requested_ = false;
  bool setup_done_ = false;
  std::vector<launcher::CommandCall> waiting_calls_;  // commands that arrived before setup finished
  std::unique_ptr<PageWatch> page_watch_;             // reloads a page whose process ended
  // Minimized by minimize_window or show_window_minimized, where it would be hidden, and not
  // shown, hidden or restored since.
  bool in_place_of_hidden_ = false;
  std::optional<std::string> run_error_;  // why the run failed; an exit code otherwise
  std::optional<std::string> setup_failure_;
  int last_x_ = 0, last_y_ = 0, last_width_ = 0, last_height_ = 0;

  std::unique_ptr<platform::SingleInstanceGuard> guard_;
  std::unique_ptr<launcher::Tray> tray_;
  // Last member: its threads end before the window and tray they may use go away.
  std::unique_ptr<TaskPool> tasks_;
};

}  // namespace torvi::shell

// The web-view application shell as the launcher core sees it: one window showing the embedded
// page, a command bridge from the page, managed state, the tray and exit.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/result.h"
#include "platform/state_registry.h"

namespace torvi {
class TaskPool;
}
namespace torvi::config {
struct ApplicationConfig;
class EmbeddedFileTable;
}  // namespace torvi::config

namespace torvi::platform {

class Tray;

// Answers one call of the page exactly once; may be used from any thread.
class Responder {
 public:
  virtual ~Responder() = default;
  virtual void resolve(std::string json_value) = 0;  // the command's JSON result
  virtual void reject(std::string sentence) = 0;     // one message sentence
};

struct CommandCall {
  std::string name;
  std::string args_json;  // the page's argument object as JSON text
  std::shared_ptr<Responder> responder;
};

enum class WindowEventKind { close_requested, focused, resized, moved, other };
struct WindowEvent {
  std::string label;
  WindowEventKind kind = WindowEventKind::other;
};

// The application handle handed to the setup step, commands and event callbacks.
class App {
 public:
  virtual ~App() = default;
  // Window "main"; call on the main thread (or through post_to_main).
  virtual void show_window() = 0;
  virtual void unminimize_window() = 0;
  virtual void focus_window() = 0;
  virtual void hide_window() = 0;
  virtual void minimize_window() = 0;
  // Ends the event loop; the process then exits with `code`.
  virtual void request_exit(int code) = 0;
  virtual Result<std::filesystem::path> resource_folder() = 0;
  virtual Result<std::filesystem::path> roaming_app_data_folder() = 0;  // named after the identifier
  virtual StateRegistry& state() = 0;
  virtual TaskPool& tasks() = 0;
  virtual Tray& tray() = 0;
  virtual void post_to_main(std::function<void()> job) = 0;
};

struct ShellHooks {
  // A second start's whole argument list (program first) and working folder; main thread.
  std::function<void(App&, std::vector<std::string> args, std::string cwd)> on_second_instance;
  // Runs once on the main thread after the hidden window exists, before any command.
  std::function<Status(App&)> setup;
  // Returns true to refuse the default handling (a refused close request keeps the window).
  std::function<bool(App&, const WindowEvent&)> on_window_event;
  // Returns false when the call is not one of the launcher's commands.
  std::function<bool(App&, CommandCall)> dispatch;
};

struct ShellOptions {
  std::vector<std::string> args;  // program first
  bool automation = false;        // honoured only by builds that allow automation
};

// Builds the shell and runs its event loop. A second start hands its arguments to the running
// launcher and yields 0 without creating a window. Gives the exit code the application asked
// for, or the shell's error when it could not be built or run.
Result<int> run_shell(const config::ApplicationConfig& config, const config::EmbeddedFileTable& files,
                      ShellHooks hooks, ShellOptions options);

}  // namespace torvi::platform

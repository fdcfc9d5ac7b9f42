// The application as the launcher core sees it: one window showing the embedded page, the calls
// of its page, the tray and exit. The shell implements it; the managed state is not its business
// (context.h).
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/result.h"

namespace torvi {
class TaskPool;
}

namespace torvi::launcher {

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
  nlohmann::json args;  // the page's argument object, as the command bridge read it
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
  // Minimizes the window where it would be hidden: nothing on the desktop leads back to it.
  virtual void minimize_window() = 0;
  // Shows a hidden window minimized, without taking the focus: in the taskbar, off the screen. A
  // window on the screen stays as it is.
  virtual void show_window_minimized() = 0;
  // Whether the window stands minimized where it would be hidden (by minimize_window or
  // show_window_minimized) and nothing has shown, hidden or restored it since.
  virtual bool minimized_in_place_of_hidden() = 0;
  // Ends the event loop; the process then exits with `code`.
  virtual void request_exit(int code) = 0;
  virtual Result<std::filesystem::path> resource_folder() = 0;
  virtual Result<std::filesystem::path> roaming_app_data_folder() = 0;  // named after the identifier
  virtual TaskPool& tasks() = 0;
  virtual Tray& tray() = 0;
  virtual void post_to_main(std::function<void()> job) = 0;
};

}  // namespace torvi::launcher

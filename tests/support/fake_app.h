// An application handle without a window: records what the core asked of the shell, and whether
// the window would then stand minimized in place of hidden.
#pragma once

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/task_pool.h"
#include "launcher/app.h"
#include "launcher/tray.h"
#include "support/fake_tray.h"
#include "support/wait.h"

namespace torvi::test_support {

class FakeApp : public launcher::App {
 public:
  void show_window() override { record("show", false); }
  void unminimize_window() override { record("unminimize", false); }
  void focus_window() override { record("focus", false); }
  void hide_window() override { record("hide", false); }
  void minimize_window() override { record("minimize", true); }
  void show_window_minimized() override { record("show minimized", true); }
  bool minimized_in_place_of_hidden() override {
    std::lock_guard lock(mutex_);
    return in_place_of_hidden_;
  }
  void request_exit(int code) override {
    record("exit");
    exit_code = code;
  }
  Result<std::filesystem::path> resource_folder() override {
    if (resources) return *resources;
    return fail("no resource folder");
  }
  Result<std::filesystem::path> roaming_app_data_folder() override {
    if (roaming) return *roaming;
    return fail("no roaming folder");
  }
  TaskPool& tasks() override { return tasks_; }
  launcher::Tray& tray() override { return *tray_; }
  void post_to_main(std::function<void()> job) override { job(); }

  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  void set_tray(launcher::Tray* tray) { tray_ = tray; }

  std::optional<std::filesystem::path> resources;
  std::optional<std::filesystem::path> roaming;
  std::atomic<int> exit_code{-1};

 private:
  void record(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  // A window request also tells whether the window then stands minimized in place of hidden.
  void record(std::string call, bool in_place_of_hidden) {
    record(std::move(call));
    std::lock_guard lock(mutex_);
    in_place_of_hidden_ = in_place_of_hidden;
  }
  std::mutex mutex_;
  std::vector<std::string> calls_;
  bool in_place_of_hidden_ = false;
  TaskPool tasks_;
  NullTray null_tray_;
  launcher::Tray* tray_ = &null_tray_;
};

// Collects the answer of one command call.
class RecordingResponder : public launcher::Responder {
 public:
  void resolve(std::string json_value) override { finish(true, std::move(json_value)); }
  void reject(std::string sentence) override { finish(false, std::move(sentence)); }

  // Waits for the answer; gives {resolved, text}. Past the deadline of the tests' waits, a
  // failure and {false, ""}.
  std::pair<bool, std::string> wait() {
    std::unique_lock lock(mutex_);
    if (!cv_.wait_for(lock, kWaitLimit, [&] { return done_; })) {
      ADD_FAILURE() << gave_up(kWaitLimit, "the command's answer");
      return {false, ""};
    }
    return {ok_, text_};
  }
  bool answered() {
    std::lock_guard lock(mutex_);
    return done_;
  }

 private:
  void finish(bool ok, std::string text) {
    std::lock_guard lock(mutex_);
    ok_ = ok;
    text_ = std::move(text);
    answered_on = std::this_thread::get_id();
    done_ = true;
    ++answers;
    cv_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  bool ok_ = false;
  std::string text_;

 public:
  std::atomic<int> answers{0};
  std::thread::id answered_on;  // read after wait()
};

}  // namespace torvi::test_support

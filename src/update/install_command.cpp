#include "launcher/launcher_update.h"

#include <exception>
#include <mutex>
#include <optional>

#include "common/json.h"
#include "common/text.h"
#include "launcher/service_bridge.h"
#include "platform/paths.h"
#include "update/handoff.h"
#include "update/stage.h"

namespace torvi::launcher {
namespace {

constexpr const char* kCloseTheGame = "Close the game before updating the launcher.";
constexpr const char* kMissingFolder = "Missing launcher folder.";
constexpr const char* kInvalidName = "Invalid launcher name.";
constexpr const char* kCannotShutDown = "The launcher could not shut down safely. Close the game and retry.";

// The apply worker of the update subsystem, as the command's default hand-off.
class ApplyWorker final : public StartedWorker {
 public:
  explicit ApplyWorker(platform::ChildProcess child) : child_(std::move(child)) {}
  void terminate() override { child_.terminate(); }
  void release() override { child_.release(); }

 private:
  platform::ChildProcess child_;
};

Result<std::unique_ptr<StartedWorker>> hand_off_to_apply_worker(const std::filesystem::path& stage,
                                                                const std::string& launcher_name) {
  auto child = update::hand_off_to_update_worker(stage, launcher_name);
  if (!child) return fail(child.error());
  return std::make_unique<ApplyWorker>(std::move(*child));
}

// The service's "status", with the bridge lock held: only a reply whose `active_run` is the JSON
// value false lets the update go on.
Status require_no_game(ServiceBridge& bridge) {
  auto reply = send_service_request(bridge, "status", nlohmann::json::object());
  if (!reply) return fail(reply.error());
  if (!no_game_runs(*reply)) return fail(kCloseTheGame);
  return {};
}

struct LauncherFile {
  std::filesystem::path folder;
  std::string name;
};

Result<LauncherFile> locate_launcher(const LauncherUpdateOptions& options) {
  auto executable = options.executable ? options.executable() : platform::current_executable();
  if (!executable) return fail(executable.error());
  if (!executable->has_parent_path() || !executable->has_filename()) return fail(kMissingFolder);
  std::string name = executable->filename().string();
  if (name.empty() || !is_valid_utf8(name)) return fail(kInvalidName);
  return LauncherFile{executable->parent_path(), std::move(name)};
}

template <class F>
auto guarded(F&& job) -> decltype(job()) {
  try {
    return job();
  } catch (const std::exception& error) {
    return fail(error.what());
  }
}

}  // namespace

Status install_launcher_update(NativeState& state, update::Updates& updates, App& app,
                               const LauncherUpdateOptions& options) {
  // Declared before the bridge lock, so every way out lets the bridge go before the flag.
  OperationGuard operation(state.operation_in_progress);
  if (!operation.held()) return fail(kLauncherUpdateAlreadyRunning);
  std::shared_ptr<update::LauncherStatusRecord> record = updates.record;
  std::unique_lock bridge(state.service_lock, std::defer_lock);
  bool raised_exit = false;

  // Every failure after the flag was taken: published, the flags lowered, the bridge let go.
  auto failed = [&](const std::string& message) -> Status {
    update::set_launcher_update_status(*record, "error", message);
    if (raised_exit) state.exit_in_progress.store(false);
    if (bridge.owns_lock()) bridge.unlock();
    return fail(message);
  };

  bridge.lock();
  if (auto no_game = guarded([&] { return require_no_game(state.service); }); !no_game) {
    return failed(no_game.error());
  }
  bridge.unlock();

  auto launcher = locate_launcher(options);
  if (!launcher) return failed(launcher.error());

  update::set_launcher_update_status(*record, "downloading", "Downloading and verifying the launcher update...");
  auto stage = guarded([&] { return update::download_launcher_release(launcher->folder, record, options.settings); });
  if (!stage) return failed(stage.error());

  // Held to the end: no other service request comes between this check and "shutdown".
  bridge.lock();
  if (auto no_game = guarded([&] { return require_no_game(state.service); }); !no_game) {
    return failed(no_game.error());
  }

  state.exit_in_progress.store(true);
  raised_exit = true;
  auto worker = guarded([&]() -> Result<std::unique_ptr<StartedWorker>> {
    if (options.hand_off) return options.hand_off(*stage, launcher->name);
    return hand_off_to_apply_worker(*stage, launcher->name);
  });
  if (!worker) return failed(worker.error());

  auto reply = guarded([&] { return send_service_request(state.service, "shutdown", nlohmann::json::object()); });
  const nlohmann::json* can_close = reply ? find_member(*reply, "can_close") : nullptr;
  // Only the JSON value true lets the update go on.
  if (can_close == nullptr || !can_close->is_boolean() || !can_close->get<bool>()) {
    (*worker)->terminate();
    (*worker)->release();
    return failed(kCannotShutDown);
  }

  update::set_launcher_update_status(*record, "restarting", "Update verified. Restarting the launcher...");
  app.request_exit(0);
  (*worker)->release();
  bridge.unlock();
  return {};
}

}  // namespace torvi::launcher

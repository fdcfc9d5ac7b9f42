/*
 * Starts an update worker from a copy of the running launcher placed in the stage folder, then
 * waits for the worker to signal that it is ready. worker_names gives each mode its marker, its
 * copy name and its flag. start_update_worker uses the current executable, and
 * start_update_worker_from removes any stale marker, copies and spawns the executable, and polls
 * until the marker appears. A held update lock can be passed to the worker as a descriptor named
 * by kHandedUpdateLockVariable.
 */
#include "update/worker_handoff.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "common/files.h"
#include "platform/paths.h"
#include "platform/profile.h"

namespace torvi::update {
namespace {

// The worker has ten seconds to write its marker, which is checked every 100 ms.
constexpr auto kReadyDeadline = std::chrono::seconds(10);
constexpr auto kReadyPoll = std::chrono::milliseconds(100);

}  // namespace

WorkerNames worker_names(WorkerMode mode) {
  // The two modes differ in all three names, so the marker or copy of one mode is never taken for
  // the other's.
  if (mode == WorkerMode::apply) return {"ready", "update-worker.exe", kApplyWorkerFlag};
  return {"recovery-ready", "recovery-worker.exe", kRecoverWorkerFlag};
}

bool is_accepted_launcher_name(std::string_view name) {
  return std::find(std::begin(kAcceptedLauncherNames), std::end(kAcceptedLauncherNames), name) !=
         std::end(kAcceptedLauncherNames);
}

Result<platform::ChildProcess> start_update_worker(const std::filesystem::path& stage, std::string_view launcher_name,
                                                   WorkerMode mode) {
  if (!is_accepted_launcher_name(launcher_name)) return fail(kKeepLauncherNameText);
  auto executable = platform::current_executable();
  if (!executable) return fail(executable.error());
  return start_update_worker_from(*executable, stage, launcher_name, mode);
}

Result<platform::ChildProcess> start_update_worker_from(const std::filesystem::path& executable,
                                                        const std::filesystem::path& stage,
                                                        std::string_view launcher_name, WorkerMode mode,
                                                        const platform::ExclusiveFileLock* handed_lock) {
  if (!is_accepted_launcher_name(launcher_name)) return fail(kKeepLauncherNameText);
  const WorkerNames names = worker_names(mode);

  // A marker left by an earlier hand-off must not pass for the new worker's.
  const std::filesystem::path marker = stage / names.marker;
  if (exists_following_links(marker)) {
    if (auto removed = remove_file(marker); !removed) return fail(removed.error());
  }

  const std::filesystem::path worker = stage / names.worker_copy;
  // The worker runs from this copy in the stage, not from the launcher executable that it
  // replaces.
  if (auto copied = copy_file_no_follow(executable, worker); !copied) return fail(copied.error());
  if (auto mode_set = platform::make_executable(worker); !mode_set) return fail(mode_set.error());

  platform::SpawnOptions options;
  options.program = worker;
  // These three values are what run_update_worker requires after the program: the flag, the
  // process id it waits on, and an accepted launcher name.
  options.arguments = {names.flag, std::to_string(platform::current_process_id()), std::string(launcher_name)};
  options.streams = platform::ChildStreams::inherited;
  if (handed_lock != nullptr) {
    options.passed_descriptor = handed_lock->descriptor();
    options.added_environment = {std::string(kHandedUpdateLockVariable) + "=" +
                                 std::to_string(platform::kPassedDescriptor)};
  } else {
    options.removed_environment = {kHandedUpdateLockVariable};  // a worker takes its lock itself
  }
  auto started = platform::ChildProcess::spawn(options);
  if (!started) return fail(kWorkerNotStartedText);
  platform::ChildProcess child = std::move(*started);

  const auto deadline = std::chrono::steady_clock::now() + kReadyDeadline;
  for (;;) {
    // The marker is checked before the exit status, so a worker that wrote its marker and then
    // ended still counts as started.
    if (exists_following_links(marker)) return child;
    auto ended = child.has_exited();
    if (!ended) {
      std::string text = ended.error();
      child.release();  // the worker is left alone; only our handle goes
      return fail(text);
    }
    // A worker that ended without a marker and a passed deadline both lead to terminate and
    // kWorkerNotReadyText.
    if (*ended || std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(kReadyPoll);
  }
  child.terminate();
  return fail(kWorkerNotReadyText);
}

// Always apply mode with no handed lock, so the worker takes the update lock itself.
Result<platform::ChildProcess> hand_off_to_update_worker(std::filesystem::path stage, std::string launcher_name) {
  return start_update_worker(stage, launcher_name, WorkerMode::apply);
}

}  // namespace torvi::update

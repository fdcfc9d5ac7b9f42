// The hand-off to an update worker: the copy of the running executable in a stage folder, started
// with a worker flag, and the wait for the marker file through which it reports that it has
// taken over.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/file_lock.h"
#include "platform/process.h"
#include "platform/result.h"

namespace torvi::update {

enum class WorkerMode { apply, recover };

// The first argument after the program that makes a process an update worker of each mode.
inline constexpr const char* kApplyWorkerFlag = "--apply-launcher-update";
inline constexpr const char* kRecoverWorkerFlag = "--recover-launcher-update";

// Set in the environment of a worker that is handed the update lock, held, as its descriptor
// platform::kPassedDescriptor (the variable's value); never passed on to what the worker starts.
inline constexpr const char* kHandedUpdateLockVariable = "TORVI_UPDATE_LOCK_FD";

struct WorkerNames {
  const char* marker;       // written by the worker into the stage folder once it has taken over
  const char* worker_copy;  // the copy of the running executable in the stage folder
  const char* flag;         // the first argument after the program
};
WorkerNames worker_names(WorkerMode mode);

// The file names under which the launcher executable may be updated or restored.
inline constexpr std::string_view kAcceptedLauncherNames[] = {"Launcher.exe", "TorviLauncher.exe",
                                                              "torvi-kalde-launcher.exe", "torvi-mendar-launcher.exe"};

// True only for a name in kAcceptedLauncherNames, compared byte for byte.
bool is_accepted_launcher_name(std::string_view name);

inline constexpr const char* kKeepLauncherNameText = "Keep the executable named Launcher.exe to update it.";
inline constexpr const char* kWorkerNotStartedText = "The update worker could not start.";
inline constexpr const char* kWorkerNotReadyText =
    "The update worker did not become ready. Installed files are unchanged.";

// Copies the running executable into `stage` as the mode's worker copy, starts it with the
// mode's flag, this process's id and `launcher_name`, and waits up to 10 seconds for its marker.
// Gives the worker, still running, once the marker is there; a worker that ends or keeps running
// without it is terminated. Blocks.
Result<platform::ChildProcess> start_update_worker(const std::filesystem::path& stage, std::string_view launcher_name,
                                                   WorkerMode mode);

// The same with `executable` copied in place of the running executable. A `handed_lock` (the
// update lock, held) is handed to the worker as its descriptor platform::kPassedDescriptor, so
// that the lock stays held when this process lets go of it.
Result<platform::ChildProcess> start_update_worker_from(const std::filesystem::path& executable,
                                                        const std::filesystem::path& stage,
                                                        std::string_view launcher_name, WorkerMode mode,
                                                        const platform::ExclusiveFileLock* handed_lock = nullptr);

// The blocking job of the launcher update's install: start_update_worker in apply mode.
Result<platform::ChildProcess> hand_off_to_update_worker(std::filesystem::path stage, std::string launcher_name);

}  // namespace torvi::update

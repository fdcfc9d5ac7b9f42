// The update worker's run: a copy of the launcher in a stage folder, started with a worker flag,
// checks its command line and its own place, signals the launcher through its marker, waits for
// the launcher to end, applies the staged release or rolls an interrupted one back, and starts
// the launcher again with "--updated" (or, after a recovery that failed, to tell why).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.h"
#include "platform/result.h"
#include "update/stage.h"
#include "update/worker_handoff.h"

namespace torvi::update {

inline constexpr std::chrono::milliseconds kLauncherExitWait{180000};

// Launcher folder / ".launcher-updates" / `stage_name`, once the name is a stage name (1 to 80
// bytes, digits and "-") and both folders are regular folders.
Result<std::filesystem::path> resolve_update_stage(const std::filesystem::path& launcher_folder,
                                                   std::string_view stage_name);

// A launcher process id: decimal digits with an optional leading "+", at most 4294967295.
Result<std::uint32_t> parse_launcher_process_id(std::string_view text);

Result<platform::WatchedProcess> open_launcher_process(std::uint32_t pid);
Status wait_for_launcher_exit(platform::WatchedProcess& launcher, std::chrono::milliseconds limit = kLauncherExitWait);

// Whether the argument list of the process (program first) makes it an update worker: its first
// argument after the program is exactly one of the two worker flags.
bool is_update_worker(const std::vector<std::string>& args);

// The one argument of the launcher that a worker starts again once it has done its work.
inline constexpr const char* kUpdatedArgument = "--updated";
// The one argument of the launcher that a recovery worker starts when its recovery failed: that
// launcher shows the failure recorded for the journal and starts no recovery worker.
inline constexpr const char* kRecoveryFailedFlag = "--recovery-failed";
// Whether the argument list of the process (program first) asks for that, by the flag as its
// first argument after the program, compared exactly.
bool is_recovery_failure_report(const std::vector<std::string>& args);

// The worker's whole run for the argument list of the process (program first). Gives the exit
// code: 0 when every step succeeded, 1 otherwise.
int run_update_worker(const std::vector<std::string>& args);

}  // namespace torvi::update

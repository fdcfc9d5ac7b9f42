#include "update/worker.h"

#include <optional>

#include "build_settings.h"
#include "common/envelope.h"
#include "common/files.h"
#include "common/text.h"
#include "platform/file_lock.h"
#include "platform/paths.h"
#include "update/manifest.h"
#include "update/result_file.h"
#include "update/transaction.h"
#include "update/worker_handoff.h"

namespace torvi::update {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaxStageName = 80;
constexpr const char* kInvalidStageText = "Invalid update stage.";
constexpr const char* kInvalidProcessText = "Invalid launcher process.";
constexpr const char* kRelaunchFailedText = "The update was saved, but the launcher must be opened manually.";
constexpr const char* kMarkerText = "ready";

bool is_stage_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxStageName) return false;
  for (char c : name) {
    if (c != '-' && (c < '0' || c > '9')) return false;
  }
  return true;
}

// The folder that holds `path`; none for a root (or an empty path).
std::optional<fs::path> parent_of(const fs::path& path) {
  if (!path.has_relative_path()) return std::nullopt;
  fs::path parent = path.parent_path();
  if (parent.empty()) return std::nullopt;
  return parent;
}

// The marker goes in under a temporary name, so the launcher never sees a half-written one.
Status write_marker(const fs::path& stage, WorkerMode mode) {
  const fs::path marker = stage / worker_names(mode).marker;
  fs::path temporary = marker;
  temporary += ".tmp";
  if (auto written = write_file_durably(temporary, kMarkerText); !written) return written;
  return replace_file(temporary, marker);
}

// Starts the launcher again with its one `argument`: "--updated", or the flag that makes it tell a
// recovery that failed.
Status relaunch(const fs::path& launcher_folder, std::string_view launcher_name,
                const char* argument = kUpdatedArgument) {
  platform::SpawnOptions options;
  options.program = launcher_folder / launcher_name;
  options.arguments = {argument};
  options.working_folder = launcher_folder;
  options.removed_environment = {kHandedUpdateLockVariable};
  options.streams = platform::ChildStreams::inherited;
  auto started = platform::ChildProcess::spawn(options);
  if (!started) return fail(started.error());
  started->release();
  return {};
}

struct Location {
  fs::path launcher_folder;
  fs::path stage;
};

Result<Location> check_location(const Result<fs::path>& executable) {
  if (!executable) return fail(executable.error());
  auto stage = parent_of(*executable);
  if (!stage) return fail("Missing update stage.");
  auto updates = parent_of(*stage);
  if (!updates) return fail("Missing update directory.");
  const std::string updates_name = updates->filename().string();
  if (!is_valid_utf8(updates_name) || updates_name != kLauncherUpdatesFolder) {
    return fail("Invalid update worker location.");
  }
  auto launcher_folder = parent_of(*updates);
  if (!launcher_folder) return fail("Missing launcher directory.");
  const std::string stage_name = stage->filename().string();
  if (!is_valid_utf8(stage_name)) return fail(kInvalidStageText);
  if (auto resolved = resolve_update_stage(*launcher_folder, stage_name); !resolved) return fail(resolved.error());
  return Location{*launcher_folder, *stage};
}

Status run_apply(const Location& at, std::string_view pid_text, const std::string& launcher_name) {
  auto manifest = read_file_prefix(at.stage / kStagedManifestName, kManifestSizeCap + 1);
  if (!manifest) return fail(manifest.error());
  auto key = load_update_public_key(build::kUpdatePublicKey);
  if (!key) return fail(key.error());
  auto release = parse_launcher_manifest(*manifest, *key);
  if (!release) return fail(release.error());
  auto newer = is_newer_release(release->version);
  if (!newer) return fail(newer.error());
  if (!*newer) return fail("Refusing to install an older launcher release.");

  auto pid = parse_launcher_process_id(pid_text);
  if (!pid) return fail(pid.error());
  auto launcher = open_launcher_process(*pid);
  if (!launcher) return fail(launcher.error());
  auto lock = acquire_worker_update_lock(at.launcher_folder);
  if (!lock) return fail(lock.error().reason);
  for (const Artifact& artifact : release->files) {
    if (auto verified = verify_staged_artifact(at.stage / artifact.name, artifact); !verified) return verified;
  }
  if (auto marked = write_marker(at.stage, WorkerMode::apply); !marked) return marked;
  if (auto ended = wait_for_launcher_exit(*launcher); !ended) return ended;

  Status outcome = apply_launcher_update(at.launcher_folder, at.stage, launcher_name, *release);
  if (!outcome) (void)write_update_result(at.launcher_folder, false, outcome.error());
  lock->release();

  // A journal left behind means the pair may be mixed: the next start hands it to recovery.
  if (journal_exists(at.launcher_folder)) return outcome;
  if (!relaunch(at.launcher_folder, launcher_name)) return fail(kRelaunchFailedText);
  return outcome;
}

Status run_recover(const Location& at, std::string_view pid_text, const std::string& launcher_name) {
  auto pid = parse_launcher_process_id(pid_text);
  if (!pid) return fail(pid.error());
  auto launcher = open_launcher_process(*pid);
  if (!launcher) return fail(launcher.error());
  // Held before the marker, and passed on by the start that is waiting for it: from that
  // start's check to the end of this run no other start takes the journal for nobody's.
  auto lock = acquire_worker_update_lock(at.launcher_folder);
  if (!lock) return fail(lock.error().reason);
  if (auto marked = write_marker(at.stage, WorkerMode::recover); !marked) return marked;
  if (auto ended = wait_for_launcher_exit(*launcher); !ended) return ended;
  // What the start that asked for this recovery has shown: the failure of the last recovery of
  // this journal, when there was one.
  std::optional<std::string> shown;
  if (auto journal = read_journal(at.launcher_folder))
    shown = read_failed_recovery(at.launcher_folder, journal->digest);
  if (auto recovered = recover_interrupted_update(at.launcher_folder, *lock); !recovered) {
    // The start that asked for the recovery has ended: a launcher started only to tell the
    // recorded failure shows it now, and starts no worker of its own. A failure that start has
    // just shown is not shown twice.
    if (recovered.error() != shown) (void)relaunch(at.launcher_folder, launcher_name, kRecoveryFailedFlag);
    return recovered;
  }
  return relaunch(at.launcher_folder, launcher_name);
}

}  // namespace

Result<fs::path> resolve_update_stage(const fs::path& launcher_folder, std::string_view stage_name) {
  if (!is_stage_name(stage_name)) return fail(kInvalidStageText);
  // Both on the launcher folder's mount: the staged files and backups are moved from the stage
  // into the launcher folder, which no move across mounts can do.
  const fs::path updates = launcher_folder / kLauncherUpdatesFolder;
  if (auto regular = require_regular_folder_on_parent_mount(updates); !regular) return fail(regular.error());
  const fs::path stage = updates / stage_name;
  if (auto regular = require_regular_folder_on_parent_mount(stage); !regular) return fail(regular.error());
  return stage;
}

Result<std::uint32_t> parse_launcher_process_id(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return fail(kInvalidProcessText);
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return fail(kInvalidProcessText);
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > 4294967295ull) return fail(kInvalidProcessText);
  }
  return static_cast<std::uint32_t>(value);
}

Result<platform::WatchedProcess> open_launcher_process(std::uint32_t pid) {
  auto opened = platform::WatchedProcess::open(pid);
  if (!opened) return fail("The launcher process could not be opened.");
  return std::move(*opened);
}

Status wait_for_launcher_exit(platform::WatchedProcess& launcher, std::chrono::milliseconds limit) {
  auto ended = launcher.wait_until(std::chrono::steady_clock::now() + limit);
  if (!ended || !*ended) return fail("The launcher did not exit in time. No update was applied.");
  return {};
}

bool is_update_worker(const std::vector<std::string>& args) {
  return args.size() >= 2 && (args[1] == kApplyWorkerFlag || args[1] == kRecoverWorkerFlag);
}

bool is_recovery_failure_report(const std::vector<std::string>& args) {
  return args.size() >= 2 && args[1] == kRecoveryFailedFlag;
}

int run_update_worker(const std::vector<std::string>& args) {
  Status outcome = [&]() -> Status {
    if (args.size() != 4 || !is_accepted_launcher_name(args[3])) return fail("Invalid updater invocation.");
    auto at = check_location(platform::current_executable());
    if (!at) return fail(at.error());
    if (args[1] == kRecoverWorkerFlag) return run_recover(*at, args[2], args[3]);
    return run_apply(*at, args[2], args[3]);
  }();
  // The worker has no window and no console: the exit code and the result file are its report.
  return outcome ? 0 : 1;
}

}  // namespace torvi::update

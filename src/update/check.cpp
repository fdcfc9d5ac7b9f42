/*
 * Runs the launcher update check against the shared status record. A first locked update either
 * claims the "checking" phase or returns the busy status untouched. The manifest is then fetched
 * outside the lock, and a second locked update publishes "available" or "current" with the release
 * notes, while failures are published as "error".
 */
#include "update/check.h"

#include <memory>
#include <optional>

namespace torvi::update {
namespace {
constexpr const char* kChecking = "Checking the launcher CDN...";
constexpr const char* kCurrent = "Your launcher is up to date.";
}  // namespace

Result<FetchedRelease> run_launcher_update_check(const LauncherUpdateSettings& settings) {
  return fetch_launcher_manifest(settings);
}

Result<std::string> check_launcher_update(Updates& updates, const LauncherUpdateSettings& settings, CheckStart start) {
  std::shared_ptr<LauncherUpdateRecord> record = updates.record;
  // The test and the change in one critical section: two checks never run at once.
  std::optional<LauncherUpdateStatus> busy;
  record->update([&](LauncherUpdateStatus& s) {
    if (s.phase == "downloading" || s.phase == "restarting" || s.phase == "checking") {
      busy = s;
      return;
    }
    s.phase = "checking";
    // The player who asks has read the outcome; the answer is what they asked for.
    if (start == CheckStart::by_player) s.shows_last_update = false;
    if (!s.shows_last_update) s.message = kChecking;
  });
  if (busy) return serialize_launcher_update_status(*busy);

  // A thrown exception becomes a failure, and a failed fetch takes the same "error" path as a
  // failed version comparison.
  auto fetched = catch_as_failure([&] { return run_launcher_update_check(settings); });
  Result<bool> newer = fetched ? is_newer_release(fetched->release.version) : fail(fetched.error());
  if (!newer) {
    set_launcher_update_status(*record, "error", newer.error());
    return fail(newer.error());
  }

  const Release& release = fetched->release;
  LauncherUpdateStatus outcome;
  record->update([&](LauncherUpdateStatus& s) {
    s.available_version = *newer ? std::optional<std::string>(release.version) : std::nullopt;
    s.notes = release.notes;
    s.phase = *newer ? "available" : "current";
    if (*newer) {
      s.message = "Version " + release.version + " is available.";
      s.shows_last_update = false;
    } else if (!s.shows_last_update) {
      s.message = kCurrent;
    }
    // Copied inside the critical section, so the reply is this check's outcome even if another
    // writer changes the record right after.
    outcome = s;
  });
  return serialize_launcher_update_status(outcome);
}

}  // namespace torvi::update

// Updates: the launcher update's status record.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/guarded.h"

namespace torvi::update {

struct LauncherUpdateStatus {
  std::string current_version;
  std::optional<std::string> available_version;
  std::string notes;
  std::string phase;
  std::string message;
  std::uint64_t downloaded = 0;
  std::uint64_t total = 0;
  // Not sent to the page: `message` is still the outcome of the last update, read at start. The
  // page checks as soon as it loads and whenever its settings open, so such a check that finds
  // nothing newer to say leaves that outcome in place, or no player would ever read it; a check
  // the player starts replaces it.
  bool shows_last_update = false;
};

inline constexpr const char* kLauncherUpdateDefaultMessage = "Check for launcher updates.";

using LauncherUpdateRecord = Guarded<LauncherUpdateStatus>;

struct Updates {
  std::shared_ptr<LauncherUpdateRecord> record;
};

// A new record at "idle" with `message`; any message but the default one or an empty one is the
// outcome of the last update, which checks that find the launcher current leave in place.
std::shared_ptr<Updates> create_updates(std::string message);

void set_launcher_update_status(LauncherUpdateRecord& record, const std::string& phase, const std::string& message);
std::string serialize_launcher_update_status(const LauncherUpdateStatus& status);
std::string launcher_update_status(Updates& updates);

}  // namespace torvi::update

/*
 * Builds the shared launcher-update status record, changes its phase and message, and turns a
 * snapshot of it into the JSON the page reads. Every change and read goes through the record's
 * guard, so a reader never sees a half-made update.
 */
#include "update/launcher_update_status.h"

#include <nlohmann/json.hpp>

#include "common/json.h"
#include "config/app_config.h"

namespace torvi::update {

std::shared_ptr<Updates> create_updates(std::string message) {
  // Only text other than an empty or default message counts as the last update's outcome and is
  // kept in place.
  const bool last_update = !message.empty() && message != kLauncherUpdateDefaultMessage;
  return std::make_shared<Updates>(Updates{std::make_shared<LauncherUpdateRecord>(
      LauncherUpdateStatus{config::kVersion, std::nullopt, "", "idle", std::move(message), 0, 0, last_update})});
}

void set_launcher_update_status(LauncherUpdateRecord& record, const std::string& phase, const std::string& message) {
  record.update([&](LauncherUpdateStatus& s) {
    s.phase = phase;
    s.message = message;
    // A phase set here is a new outcome, so the earlier result no longer needs protecting.
    s.shows_last_update = false;
  });
}

std::string serialize_launcher_update_status(const LauncherUpdateStatus& status) {
  nlohmann::ordered_json out;
  out["current_version"] = status.current_version;
  out["available_version"] =
      status.available_version ? nlohmann::ordered_json(*status.available_version) : nlohmann::ordered_json(nullptr);
  out["notes"] = status.notes;
  out["phase"] = status.phase;
  out["message"] = status.message;
  out["downloaded"] = status.downloaded;
  out["total"] = status.total;
  return write_json_ordered(out);
}

std::string launcher_update_status(Updates& updates) {
  return serialize_launcher_update_status(updates.record->snapshot());
}

}  // namespace torvi::update

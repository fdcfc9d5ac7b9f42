#include "update/launcher_update_status.h"

#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

#include "common/json.h"
#include "config/app_config.h"

namespace torvi::update {
namespace {
constexpr std::size_t kResultFileLimit = 4096;
}

std::string read_update_result_message(const std::optional<std::filesystem::path>& launcher_folder) {
  if (!launcher_folder) return kLauncherUpdateDefaultMessage;
  std::ifstream in(*launcher_folder / kUpdateResultFileName, std::ios::binary);
  if (!in) return kLauncherUpdateDefaultMessage;
  // Read one byte past the limit so an oversized file is told apart without reading it whole.
  std::string bytes(kResultFileLimit + 1, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (in.bad()) return kLauncherUpdateDefaultMessage;
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  if (bytes.size() > kResultFileLimit) return kLauncherUpdateDefaultMessage;
  auto value = read_json(bytes, JsonReadOptions{.max_bytes = kResultFileLimit, .refuse_repeated = false});
  if (!value || !value->is_object()) return kLauncherUpdateDefaultMessage;
  auto message = value->find("message");
  if (message == value->end() || !message->is_string()) return kLauncherUpdateDefaultMessage;
  return message->get<std::string>();
}

std::shared_ptr<Updates> create_updates(std::string message) {
  const bool last_update = !message.empty() && message != kLauncherUpdateDefaultMessage;
  return std::make_shared<Updates>(Updates{std::make_shared<LauncherStatusRecord>(
      LauncherUpdateStatus{config::kVersion, std::nullopt, "", "idle", std::move(message), 0, 0, last_update})});
}

void set_launcher_update_status(LauncherStatusRecord& record, const std::string& phase, const std::string& message) {
  record.update([&](LauncherUpdateStatus& s) {
    s.phase = phase;
    s.message = message;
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
  return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string launcher_update_status(Updates& updates) {
  return serialize_launcher_update_status(updates.record->snapshot());
}

}  // namespace torvi::update

#include "update/result_file.h"

#include <nlohmann/json.hpp>

#include "common/files.h"
#include "common/json.h"
#include "update/launcher_update_status.h"

namespace torvi::update {

Status write_update_result(const std::filesystem::path& launcher_folder, bool success, std::string_view message) {
  nlohmann::json value;
  value["message"] = std::string(message);
  value["success"] = success;
  return write_file_durably(launcher_folder / kUpdateResultFileName, write_json_sorted(value));
}

std::string read_update_result_message(const std::optional<std::filesystem::path>& launcher_folder) {
  if (!launcher_folder) return kLauncherUpdateDefaultMessage;
  // One byte past the limit is enough to tell a file that is too long.
  auto bytes = read_file_prefix(*launcher_folder / kUpdateResultFileName, kUpdateResultMaxBytes + 1);
  if (!bytes || bytes->size() > kUpdateResultMaxBytes) return kLauncherUpdateDefaultMessage;
  auto value = read_json(*bytes, JsonReadOptions{.max_bytes = kUpdateResultMaxBytes, .refuse_repeated = false});
  if (!value || !value->is_object()) return kLauncherUpdateDefaultMessage;
  auto message = value->find("message");
  if (message == value->end() || !message->is_string()) return kLauncherUpdateDefaultMessage;
  return message->get<std::string>();
}

}  // namespace torvi::update

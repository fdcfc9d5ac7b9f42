#include "update/result_file.h"

#include <cerrno>

#include <nlohmann/json.hpp>

#include "common/files.h"
#include "common/json.h"
#include "update/crash_point.h"
#include "update/launcher_update_status.h"

namespace torvi::update {
namespace {

namespace fs = std::filesystem;

std::string serialize_update_result(bool success, std::string_view message) {
  nlohmann::json value;
  value["message"] = std::string(message);
  value["success"] = success;
  return write_json_sorted(value);
}

// Removes the earlier result and makes its absence durable; none there is fine.
Status remove_earlier_result(const fs::path& launcher_folder) {
  const fs::path result = launcher_folder / kUpdateResultFileName;
  auto kind = platform::lstat_kind(result);
  if (!kind) return kind.error().error == ENOENT ? Status{} : fail(kind.error().text);
  if (auto removed = remove_file(result); !removed) return removed;
  return flush_folder(launcher_folder);
}

}  // namespace

Status write_update_result(const fs::path& launcher_folder, bool success, std::string_view message) {
  // The earlier outcome goes first, so that it is never shown for this run: from here on the
  // file is either this record whole or absent.
  if (auto removed = remove_earlier_result(launcher_folder); !removed) return removed;
  crash_point("result-removed");

  const fs::path temporary = launcher_folder / kUpdateResultTemporaryName;
  Status written = write_file_durably(temporary, serialize_update_result(success, message));
  if (written) {
    crash_point("result-temporary");
    written = replace_file(temporary, launcher_folder / kUpdateResultFileName);
  }
  // A record that did not reach its name is of no use, and on a full disk it holds space.
  if (!written) (void)remove_file(temporary);
  return written;
}

std::string read_update_result_message(const std::optional<fs::path>& launcher_folder) {
  if (!launcher_folder) return kLauncherUpdateDefaultMessage;
  // A file that is too long is refused like one that cannot be read.
  auto bytes = read_file_bounded(*launcher_folder / kUpdateResultFileName, kUpdateResultMaxBytes);
  if (!bytes) return kLauncherUpdateDefaultMessage;
  auto value = read_json(*bytes, JsonReadOptions{.max_bytes = kUpdateResultMaxBytes, .refuse_repeated = false});
  if (!value || !value->is_object()) return kLauncherUpdateDefaultMessage;
  auto message = value->find("message");
  if (message == value->end() || !message->is_string()) return kLauncherUpdateDefaultMessage;
  return message->get<std::string>();
}

}  // namespace torvi::update

#include "update/result_file.h"

#include <nlohmann/json.hpp>

#include "common/files.h"
#include "common/json.h"
#include "update/crash_point.h"
#include "update/launcher_update_status.h"

namespace torvi::update {
namespace {

namespace fs = std::filesystem;

constexpr const char* kJournalMember = "journal_sha256";

std::string serialize_update_result(bool success, std::string_view message, std::string_view journal_digest) {
  nlohmann::json value;
  value["message"] = std::string(message);
  value["success"] = success;
  if (!journal_digest.empty()) value[kJournalMember] = std::string(journal_digest);
  return write_json_sorted(value);
}

// The result file's object, when it can be read whole and holds one.
std::optional<nlohmann::json> read_update_result(const fs::path& launcher_folder) {
  // A file that is too long is refused like one that cannot be read.
  auto bytes = read_file_bounded(launcher_folder / kUpdateResultFileName, kUpdateResultMaxBytes);
  if (!bytes) return std::nullopt;
  // A repeated member is refused like in every other record read from disk: which of two values
  // was meant cannot be told.
  auto value = read_json(*bytes, JsonReadOptions{.max_bytes = kUpdateResultMaxBytes});
  if (!value || !value->is_object()) return std::nullopt;
  return std::move(*value);
}

const std::string* string_member(const nlohmann::json& object, const char* name) {
  auto member = object.find(name);
  if (member == object.end() || !member->is_string()) return nullptr;
  return member->get_ptr<const std::string*>();
}

// Removes the earlier result and makes its absence durable; none there is fine.
Status remove_earlier_result(const fs::path& launcher_folder) {
  const fs::path result = launcher_folder / kUpdateResultFileName;
  auto kind = platform::lstat_kind(result);
  if (!kind) return kind.error().kind == ErrorKind::missing ? Status{} : fail(kind.error().text);
  if (auto removed = remove_file(result); !removed) return removed;
  return flush_folder(launcher_folder);
}

Status write_result_record(const fs::path& launcher_folder, const std::string& record) {
  // The earlier outcome goes first, so that it is never shown for this run: from here on the
  // file is either this record whole or absent.
  if (auto removed = remove_earlier_result(launcher_folder); !removed) return removed;
  crash_point("result-removed");

  const fs::path temporary = launcher_folder / kUpdateResultTemporaryName;
  Status written = write_file_durably(temporary, record);
  if (written) {
    crash_point("result-temporary");
    written = replace_file(temporary, launcher_folder / kUpdateResultFileName);
  }
  // A record that did not reach its name is of no use, and on a full disk it holds space.
  if (!written) (void)remove_file(temporary);
  return written;
}

}  // namespace

Status write_update_result(const fs::path& launcher_folder, bool success, std::string_view message) {
  return write_result_record(launcher_folder, serialize_update_result(success, message, {}));
}

Status write_failed_recovery(const fs::path& launcher_folder, std::string_view message,
                             std::string_view journal_digest) {
  return write_result_record(launcher_folder, serialize_update_result(false, message, journal_digest));
}

std::string read_update_result_message(const std::optional<fs::path>& launcher_folder) {
  if (!launcher_folder) return kLauncherUpdateDefaultMessage;
  auto value = read_update_result(*launcher_folder);
  const std::string* message = value ? string_member(*value, "message") : nullptr;
  return message ? *message : std::string(kLauncherUpdateDefaultMessage);
}

std::optional<std::string> read_failed_recovery(const fs::path& launcher_folder, std::string_view journal_digest) {
  auto value = read_update_result(launcher_folder);
  if (!value) return std::nullopt;
  const std::string* journal = string_member(*value, kJournalMember);
  const std::string* message = string_member(*value, "message");
  if (!journal || *journal != journal_digest || !message) return std::nullopt;
  return *message;
}

}  // namespace torvi::update

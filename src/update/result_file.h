// The update result file ".launcher-update-result.json" beside the launcher: written by the update
// worker with the outcome of its run, read at start for the message the launcher shows.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace torvi::update {

inline constexpr const char* kUpdateResultFileName = ".launcher-update-result.json";
inline constexpr const char* kUpdateResultTemporaryName = ".launcher-update-result.tmp";
inline constexpr std::size_t kUpdateResultMaxBytes = 4096;

// Writes {"message":…,"success":…} as the result file in `launcher_folder`: the earlier one is
// removed, the record written to a temporary name, flushed and renamed, so that the file is
// either the whole new record or, when a step fails, absent; never empty, never the earlier one.
Status write_update_result(const std::filesystem::path& launcher_folder, bool success, std::string_view message);

// The same for a recovery of an interrupted update that failed while it ran:
// {"journal_sha256":…,"message":…,"success":false}, bound to the journal it could not roll back
// by the SHA-256 of that journal's bytes.
Status write_failed_recovery(const std::filesystem::path& launcher_folder, std::string_view message,
                             std::string_view journal_digest);

// The message of a failed recovery that the result file in `launcher_folder` records for the
// journal whose bytes have `journal_digest`; none when it records anything else (an apply's
// outcome, a recovery of another journal) or cannot be read.
std::optional<std::string> read_failed_recovery(const std::filesystem::path& launcher_folder,
                                                std::string_view journal_digest);

// The message the last update left in the result file in `launcher_folder`, or the default one
// when there is no folder, or the file cannot be read, is over 4096 bytes, names a member twice or
// holds no object with a string "message".
std::string read_update_result_message(const std::optional<std::filesystem::path>& launcher_folder);

}  // namespace torvi::update

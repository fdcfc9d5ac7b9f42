// Known folders and path helpers: where the executable lies and the per-user data folders.
#pragma once

#include <filesystem>
#include <optional>

#include "common/result.h"

namespace torvi::platform {

// The running executable's own file.
Result<std::filesystem::path> current_executable();
// The per-user local application-data folder, canonical.
Result<std::filesystem::path> local_app_data();
// The per-user roaming application-data base (not yet named after the application).
Result<std::filesystem::path> roaming_app_data();
// The programs folder of an earlier edition, when the environment names one.
std::optional<std::filesystem::path> program_files();
// The absolute path with every link resolved; the path must exist.
Result<std::filesystem::path> canonical_path(const std::filesystem::path& path);

}  // namespace torvi::platform

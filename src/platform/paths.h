// Known folders and path helpers: where the executable lies and the per-user data folders.
#pragma once

#include <filesystem>
#include <optional>

#include "platform/result.h"

namespace torvi::platform {

// The user's home folder: $HOME when it is an absolute path, else the account database's.
Result<std::filesystem::path> home_folder();
// Creates every missing folder of the absolute `path`, each private to the user (mode 0700);
// folders that exist are left as they are.
Status create_private_folders(const std::filesystem::path& path);
// The running executable's own file, as the system named it when the process started: taken once
// as the process loads, before anything can replace the file, and the same answer ever after.
Result<std::filesystem::path> current_executable();
// Whether the file at current_executable() is no longer the one this process runs from: it was
// removed, or replaced by another file (or a link) since the process started.
Result<bool> executable_replaced();
// The per-user local application-data folder, canonical.
Result<std::filesystem::path> local_app_data();
// The per-user roaming application-data base (not yet named after the application).
Result<std::filesystem::path> roaming_app_data();
// The programs folder of an earlier edition, when the environment names one.
std::optional<std::filesystem::path> program_files();
// The absolute path with every link resolved; the path must exist.
Result<std::filesystem::path> canonical_path(const std::filesystem::path& path);

}  // namespace torvi::platform

// The staged download of a launcher release: a fresh stage folder beside the launcher holding
// the signed manifest as received and both executables, each fetched whole, written block by
// block and verified before the update worker may use it; and the check of one staged file
// against its entry, which the update worker repeats before it uses the file.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/result.h"
#include "update/launcher_update_status.h"
#include "update/manifest.h"

namespace torvi::update {

inline constexpr const char* kLauncherUpdatesFolder = ".launcher-updates";
inline constexpr const char* kStagedManifestName = "manifest.json";

// The staged file at `path` has the entry's size, SHA-256 and this platform's executable header.
Status verify_staged_artifact(const std::filesystem::path& path, const Artifact& artifact);

// "{nanoseconds since 1970}-{process id}"; a clock set before 1970 counts 0.
std::string stage_name(std::chrono::system_clock::time_point now, std::uint64_t process_id);

// The download job, on a thread that may block: a new fetch of the manifest, which must be newer
// than the running launcher, then the stage folder with "manifest.json" and both files, progress
// published in `record` after every block. Gives the stage folder. Nothing is removed on failure.
Result<std::filesystem::path> download_launcher_release(const std::filesystem::path& launcher_folder,
                                                        std::shared_ptr<LauncherUpdateRecord> record,
                                                        const LauncherUpdateSettings& settings);

}  // namespace torvi::update

// One catalog file from the content network into the download cache: fetched into
// "{sha256}.part" in ranges of at most 8 MiB (so a broken transfer resumes where it stopped, also
// in a later install), each response checked against its range and length as it arrives, and
// moved to its digest name only once its size and SHA-256 match the catalog.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "common/files.h"
#include "common/http.h"
#include "common/result.h"
#include "game/catalog.h"
#include "game/status.h"

namespace torvi::game {

inline constexpr std::uint64_t kDownloadRangeBytes = 8388608;
inline constexpr std::size_t kDownloadBlockBytes = 262144;
// A cache name that carries some other kind of reparse data; Linux file systems have no such
// entry (links and folders get "Invalid download cache file."), but it belongs to the sentence set.
inline constexpr const char* kLinkedCacheFile = "Linked download cache file.";
inline constexpr const char* kDownloadCancelled =
    "Download cancelled. Verified downloads will be reused when you retry.";

// A regular file (following links) whose length and SHA-256 equal the entry's; any failure on the
// way counts as no.
bool file_matches_entry(const std::filesystem::path& path, const Entry& entry);

// The byte range the next request asks for when `have` bytes are already in the part file of a
// file of `size` bytes.
struct NextRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  bool ranged = false;
};
NextRange next_download_range(std::uint64_t have, std::uint64_t size);

// What a download of an install reports and obeys besides the install's cancel flag.
struct DownloadHooks {
  // Called with the part file's length after every block written.
  std::function<void(std::uint64_t have)> progress;
  // Set by the install when another of its downloads failed: this one ends at its next cancel
  // point, with the cancel sentence, and keeps its part file.
  const std::atomic<bool>* stop = nullptr;
  // Takes the flush of the cache folder after the final move. Without it the folder is flushed
  // before the call returns.
  FolderFlushes* folder_flushes = nullptr;
  // When set, the completion of a download whose bytes have all arrived (the flush of its part
  // file, its check and its move) is handed to it instead of running before the call returns,
  // and the call succeeds; the completion gives the outcome a call would have given.
  std::function<void(std::function<Status()> completion)> complete_elsewhere;
};

// Leaves the verified content at cache/{sha256}, or gives the sentence that ended the attempt.
// The content is hashed as it is written (a part file kept from before is read once to hash
// its first bytes), and the verified part file is flushed before its move.
Status download_game_file(http::Client& client, const std::string& download_base,
                          const std::filesystem::path& cache, const Entry& entry,
                          const std::atomic<bool>& cancel, const DownloadHooks& hooks);

// One download on its own: `downloaded` of the status record becomes base plus the part file's
// length after every block.
Status download_game_file(http::Client& client, const std::string& download_base,
                          const std::filesystem::path& cache, const Entry& entry,
                          const std::atomic<bool>& cancel, GameStatusRecord& status, std::uint64_t base);

}  // namespace torvi::game

// One catalog file from the content network into the download cache: fetched into
// "{sha256}.part" in ranges of at most 8 MiB (so a broken transfer resumes where it stopped, also
// in a later install), each response checked against its range and length as it arrives, and
// moved to its digest name only once its size and SHA-256 match the catalog.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "common/files.h"
#include "common/http.h"
#include "game/catalog.h"
#include "game/game_update_status.h"
#include "platform/result.h"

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
// The same for a name in a held folder (a link at the name is followed, as above).
bool file_matches_entry(const FolderEntry& file, const Entry& entry);
// The same for a file already open, judged through its descriptor.
bool file_matches_entry(const platform::File& file, const Entry& entry);

// What a name of the download cache holds for an entry, told by one look at it.
enum class CachedFile {
  matches,  // `file_matches_entry` holds (a link there followed)
  absent,   // nothing has the name, not even a link
  other,    // anything else: another content, a folder, a link that does not lead to the content
};
CachedFile examine_cached_file(const FolderEntry& file, const Entry& entry);

// The byte range the next request asks for when `have` bytes are already in the part file of a
// file of `size` bytes.
struct NextRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  bool ranged = false;
};
NextRange next_download_range(std::uint64_t have, std::uint64_t size);

struct ReceivedPart;

// Part files whose bytes have all arrived, flushed in groups on a thread of their own: the file
// system that holds the cache is flushed once for every part that arrived since the last flush,
// and only then is each part checked and moved to its digest name. A part file never gets that
// name before its bytes are on disk, and thousands of small downloads cost a few flushes, not one
// each. The moves go to `folder_flushes`; a part's failure goes to the `on_failure` it came with.
class PartFlushGroups {
 public:
  // `cache` is the cache folder as the install holds it; without it each part is flushed on its
  // own when it is added.
  PartFlushGroups(std::shared_ptr<const platform::Folder> cache, FolderFlushes& folder_flushes);
  ~PartFlushGroups();
  PartFlushGroups(const PartFlushGroups&) = delete;
  PartFlushGroups& operator=(const PartFlushGroups&) = delete;

  void add(std::shared_ptr<ReceivedPart> part, std::function<void(std::string)> on_failure);
  // Flushes, checks and moves everything added so far, and ends the thread.
  void finish();

  // Called once a group is on disk, before any of its parts is checked and moved (for tests).
  std::function<void()> after_flush;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// What a download of an install reports and obeys besides the install's cancel flag.
struct DownloadHooks {
  // Called with the part file's length after every block written.
  std::function<void(std::uint64_t have)> progress;
  // Set by the install when another of its downloads failed: this one ends at its next cancel
  // point, with the cancel sentence, and keeps its part file. (The install's client ends its
  // waits for the network then, too.)
  const std::atomic<bool>* stop = nullptr;
  // Takes the flush of the cache folder after the final move. Without it the folder is flushed
  // before the call returns.
  FolderFlushes* folder_flushes = nullptr;
  // When set, a download whose bytes have all arrived is handed to it for its flush, check and
  // move, and the call succeeds; the group reports what the call would have given.
  PartFlushGroups* flush_groups = nullptr;
  // Takes the failure of a download handed to `flush_groups`.
  std::function<void(std::string)> group_failure;
  // The cache folder as the install checked and opened it: the cache names are then examined,
  // written, moved and removed relative to it, also once its path names something else. Without
  // it the download opens the folder itself (not following a link at its name).
  std::shared_ptr<const platform::Folder> cache_folder;
  // The caller found nothing at the digest name just before (`CachedFile::absent`): the name is
  // not examined again.
  bool target_absent = false;
  // A block of at least kDownloadBlockBytes that the download receives into, one per connection
  // of the caller, reused from file to file as it is (only the bytes a read gives are ever used).
  // Empty: the download takes one of its own.
  std::span<char> buffer;
};

// Leaves the verified content at cache/{sha256}, or gives the sentence that ended the attempt.
// The content is hashed as it is written (a part file kept from before is read once to hash
// its first bytes), and the verified part file is flushed before its move.
Status download_game_file(http::Client& client, const std::string& download_base, const std::filesystem::path& cache,
                          const Entry& entry, const std::atomic<bool>& cancel, const DownloadHooks& hooks);

// One download on its own: `downloaded` of the status record becomes base plus the part file's
// length after every block.
Status download_game_file(http::Client& client, const std::string& download_base, const std::filesystem::path& cache,
                          const Entry& entry, const std::atomic<bool>& cancel, GameUpdateRecord& record,
                          std::uint64_t base);

}  // namespace torvi::game

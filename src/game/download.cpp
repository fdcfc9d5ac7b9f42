#include "game/download.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "common/crypto.h"
#include "common/files.h"
#include "platform/file.h"

namespace torvi::game {

namespace {

constexpr const char* kInvalidCacheFile = "Invalid download cache file.";
constexpr const char* kCannotSave = "Cannot save game files. Check free disk space.";
constexpr const char* kInterrupted = "Game download interrupted. Retry to resume.";
constexpr const char* kInvalidRange = "Invalid game download range.";
constexpr const char* kExceeded = "The game download exceeded its expected size.";
constexpr const char* kTruncated = "Game download was truncated. Retry to resume.";
constexpr const char* kFailedVerification = "A game file failed verification. Retry the download.";
// Downloads of at least this many bytes start the write-out of their bytes early.
constexpr std::uint64_t kEarlyWriteOutFrom = 4 * 1024 * 1024;

// Anything but a plain file (or nothing) under a cache name is refused. FIFOs and devices are
// refused too: opening one would block or write somewhere else.
Status check_cache_name(const std::filesystem::path& path) {
  auto kind = lstat_kind(path);
  if (!kind || *kind == EntryKind::regular) return {};
  return fail(kInvalidCacheFile);
}

// Starts the write-out of appended bytes on a thread of its own, so the disk works while the
// next bytes arrive and the flush at the end of each range finds little left to write. Only a
// head start: that flush is still what makes the bytes durable.
class EarlyWriteOut {
 public:
  explicit EarlyWriteOut(const platform::File& file, std::uint64_t from) : file_(file), started_(from), written_(from) {
    thread_ = std::thread([this] { run(); });
  }
  ~EarlyWriteOut() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_one();
    thread_.join();
  }
  EarlyWriteOut(const EarlyWriteOut&) = delete;
  EarlyWriteOut& operator=(const EarlyWriteOut&) = delete;

  // The file now holds `end` bytes.
  void written(std::uint64_t end) {
    {
      std::lock_guard lock(mutex_);
      written_ = end;
      if (written_ - started_ < kChunk) return;
    }
    changed_.notify_one();
  }

 private:
  static constexpr std::uint64_t kChunk = 1024 * 1024;

  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] { return stopping_ || written_ - started_ >= kChunk; });
      if (stopping_) return;
      const std::uint64_t from = started_, to = written_;
      started_ = to;
      lock.unlock();
      file_.start_write_out(from, to - from);
      lock.lock();
    }
  }

  const platform::File& file_;
  std::uint64_t started_;
  std::uint64_t written_;
  bool stopping_ = false;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::thread thread_;
};

bool visible_ascii_or_tab(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7e); });
}

}  // namespace

bool file_matches_entry(const std::filesystem::path& path, const Entry& entry) {
  auto info = platform::stat_info(path);
  if (!info || info->kind != EntryKind::regular || info->size != entry.size) return false;
  auto digest = sha256_file_hex(path);
  return digest && *digest == entry.sha256;
}

namespace {

// A part file whose bytes have all arrived, still open, with the digest of its content.
struct ReceivedPart {
  ReceivedPart(platform::File file, const Entry& entry, std::filesystem::path part, std::filesystem::path target)
      : file(std::move(file)), entry(entry), part(std::move(part)), target(std::move(target)) {}

  platform::File file;
  Entry entry;
  std::filesystem::path part;
  std::filesystem::path target;
  crypto::Sha256 digest;
  bool digest_complete = true;
  // Whether the last bytes appended have been flushed.
  bool flushed = false;

  // Flushes the part file, checks it and moves it to its digest name.
  Status complete(FolderFlushes* folder_flushes) {
    if (!flushed) {
      if (auto done = file.flush(); !done) return done;
      flushed = true;
    }
    // A regular file of exactly the catalog's size whose bytes hash to the catalog's digest,
    // judged through the open file, so it is the file just written.
    bool verified = false;
    if (auto info = file.info(); info && info->kind == EntryKind::regular && info->size == entry.size) {
      verified = digest_complete ? crypto::to_hex(digest.finish()) == entry.sha256 : file_matches_entry(part, entry);
    }
    (void)file.close();
    if (!verified) {
      std::error_code ignored;
      std::filesystem::remove(part, ignored);
      return fail(kFailedVerification);
    }
    if (folder_flushes != nullptr) return move_flushed_file(part, target, *folder_flushes);
    FolderFlushes pending;
    if (auto moved = move_flushed_file(part, target, pending); !moved) return moved;
    return pending.flush();
  }
};

}  // namespace

NextRange next_download_range(std::uint64_t have, std::uint64_t size) {
  NextRange range;
  range.first = have;
  range.last = std::min(size, have + kDownloadRangeBytes) - 1;
  range.ranged = have > 0 || have + kDownloadRangeBytes < size;
  return range;
}

Status download_game_file(http::Client& client, const std::string& download_base,
                          const std::filesystem::path& cache, const Entry& entry,
                          const std::atomic<bool>& cancel, const DownloadHooks& hooks) {
  const std::filesystem::path part = cache / (entry.sha256 + ".part");
  const std::filesystem::path target = cache / entry.sha256;
  const std::uint64_t size = entry.size;
  auto stopped = [&] { return cancel.load() || (hooks.stop != nullptr && hooks.stop->load()); };

  if (auto checked = check_cache_name(part); !checked) return checked;
  if (auto checked = check_cache_name(target); !checked) return checked;

  // Read access as well, to hash what an earlier attempt left.
  auto file = platform::File::open_write(part, platform::WriteMode::append);
  if (!file) return fail(kCannotSave);
  auto info = file->info();
  if (!info) return fail(info.error());
  if (info->kind != EntryKind::regular) return fail(kInvalidCacheFile);
  if (info->links > 1) {
    // A part file that shares its bytes with another name (a hard link planted there) is never
    // appended to or cut: its name here is dropped and the download starts over in a new file.
    (void)file->close();
    if (!platform::remove_file(part)) return fail(kCannotSave);
    file = platform::File::open_write(part, platform::WriteMode::append, 0644, platform::Creation::new_only);
    if (!file) return fail(kCannotSave);
    info = file->info();
    if (!info) return fail(info.error());
  }
  std::uint64_t have = info->size;

  if (have > size) {
    if (auto cut = file->truncate(0); !cut) return cut;
    have = 0;
  }

  std::vector<char> buffer(kDownloadBlockBytes);
  auto received = std::make_shared<ReceivedPart>(std::move(*file), entry, part, target);
  // The digest of the part file's bytes as they are kept and appended. Should the kept bytes not
  // read back in full (the file changed under us), the file is hashed again from disk instead.
  for (std::uint64_t offset = 0; offset < have;) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), have - offset));
    auto n = received->file.read_at(std::span(buffer.data(), want), offset);
    if (!n || *n == 0) {
      received->digest_complete = false;
      break;
    }
    received->digest.update(buffer.data(), *n);
    offset += *n;
  }

  const std::string url = download_base + "/blobs/" + entry.sha256;
  std::optional<EarlyWriteOut> write_out;
  if (size - have >= kEarlyWriteOutFrom) write_out.emplace(received->file, have);
  while (have < size) {
    if (stopped()) return fail(kDownloadCancelled);
    const NextRange range = next_download_range(have, size);
    http::Headers headers;
    if (range.ranged) {
      headers.emplace_back("Range", "bytes=" + std::to_string(range.first) + "-" + std::to_string(range.last));
    }
    auto response = client.get(url, headers);
    if (!response) return fail(kInterrupted);
    http::Response& body = **response;
    if (body.status() != (range.ranged ? 206 : 200)) return fail(kInvalidRange);
    if (range.ranged) {
      auto content_range = body.header("Content-Range");
      const std::string expected = "bytes " + std::to_string(range.first) + "-" + std::to_string(range.last) + "/" +
                                   std::to_string(size);
      if (!content_range || !visible_ascii_or_tab(*content_range) || *content_range != expected) {
        return fail(kInvalidRange);
      }
    }
    if (auto length = body.exact_length(); length && *length != range.last - range.first + 1) {
      return fail(kInvalidRange);
    }

    std::fill(buffer.begin(), buffer.end(), '\0');
    if (stopped()) return fail(kDownloadCancelled);
    received->flushed = false;
    for (;;) {
      auto n = body.read(std::span(buffer.data(), buffer.size()));
      if (!n) return fail(kInterrupted);
      if (*n == 0) break;
      have += *n;
      if (have > range.last + 1) return fail(kExceeded);
      if (!received->file.write_all(std::string_view(buffer.data(), *n))) return fail(kCannotSave);
      if (write_out) write_out->written(have);
      received->digest.update(buffer.data(), *n);
      if (hooks.progress) hooks.progress(have);
      if (stopped()) return fail(kDownloadCancelled);
    }
    // The flush that ends the last range is left to the completion, which may run elsewhere; a
    // body that ended early is flushed here, so its bytes are kept for the next attempt.
    if (have != range.last + 1 || have < size) {
      if (auto done = received->file.flush(); !done) return done;
      received->flushed = true;
    }
    if (have != range.last + 1) return fail(kTruncated);
  }
  write_out.reset();

  auto complete = [received, folder_flushes = hooks.folder_flushes] { return received->complete(folder_flushes); };
  if (hooks.complete_elsewhere) {
    hooks.complete_elsewhere(std::move(complete));
    return {};
  }
  return complete();
}

Status download_game_file(http::Client& client, const std::string& download_base,
                          const std::filesystem::path& cache, const Entry& entry,
                          const std::atomic<bool>& cancel, GameStatusRecord& status, std::uint64_t base) {
  DownloadHooks hooks;
  hooks.progress = [&](std::uint64_t have) { status.update([&](GameUpdateStatus& s) { s.downloaded = base + have; }); };
  return download_game_file(client, download_base, cache, entry, cancel, hooks);
}

}  // namespace torvi::game

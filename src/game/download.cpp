#include "game/download.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include "common/background_worker.h"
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
// Downloads of at least this many bytes start the write-out of their bytes early and hash them
// on a thread of their own.
constexpr std::uint64_t kLargeDownloadFrom = 4 * 1024 * 1024;

// Anything but a plain file (or nothing) under a cache name is refused. FIFOs and devices are
// refused too: opening one would block or write somewhere else. (The part file's name is judged
// by its open instead: see `download_game_file`.)
Status check_cache_name(const platform::Folder& cache, const std::string& name) {
  auto info = cache.lstat_info(name);
  if (!info || info->kind == EntryKind::regular) return {};
  return fail(kInvalidCacheFile);
}

// Writes appended bytes out to disk on a thread of its own, so the disk works while the next
// bytes arrive: the write-out of every chunk starts as soon as it is written, and the flush that
// ends each range runs there too, while the next range is received. The flush before the part
// file gets its digest name stays with the caller; `finish` reports a failed range flush, since
// a later flush through the same file need not report that error again.
class BackgroundWriteOut {
 public:
  explicit BackgroundWriteOut(const platform::File& file, std::uint64_t from)
      : file_(file), started_(from), written_(from) {
    worker_.start([this](BackgroundWorker::Lock& lock) { run(lock); });
  }
  // A download that ends early still gets the flush its last complete range asked for.
  ~BackgroundWriteOut() { (void)finish(true); }
  BackgroundWriteOut(const BackgroundWriteOut&) = delete;
  BackgroundWriteOut& operator=(const BackgroundWriteOut&) = delete;

  // The file now holds `end` bytes.
  void written(std::uint64_t end) {
    {
      auto lock = worker_.lock();
      written_ = end;
      if (written_ - started_ < kChunk) return;
    }
    worker_.wake();
  }

  // A range has ended: the bytes written so far are flushed soon, without waiting here.
  void range_complete() {
    {
      auto lock = worker_.lock();
      flush_wanted_ = true;
    }
    worker_.wake();
  }

  // Ends the thread once its flush in progress is done; a flush asked for and not begun yet is
  // done first when `pending_flush`, else left to the caller's own. Gives the failure of a range
  // flush, if one failed.
  Status finish(bool pending_flush) {
    if (!pending_flush) {
      auto lock = worker_.lock();
      flush_wanted_ = false;
    }
    worker_.stop();
    return failure_;
  }

 private:
  static constexpr std::uint64_t kChunk = 1024 * 1024;

  void run(BackgroundWorker::Lock& lock) {
    for (;;) {
      worker_.wait(lock, [&] { return worker_.stopping() || flush_wanted_ || written_ - started_ >= kChunk; });
      if (worker_.stopping() && !flush_wanted_) return;
      const std::uint64_t from = started_, to = written_;
      const bool flush = flush_wanted_;
      started_ = to;
      flush_wanted_ = false;
      lock.unlock();
      if (to > from) file_.start_write_out(from, to - from);
      Status flushed;
      if (flush) flushed = file_.flush();
      lock.lock();
      if (!flushed && failure_) failure_ = flushed;
    }
  }

  const platform::File& file_;
  std::uint64_t started_;
  std::uint64_t written_;
  bool flush_wanted_ = false;
  Status failure_;
  BackgroundWorker worker_;  // last: its thread ends before the rest goes
};

bool visible_ascii_or_tab(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7e); });
}

}  // namespace

namespace {

// Judged through one open of the name, so the file whose kind and length pass is the one hashed.
// The open never blocks (a FIFO opens at once) and nothing but a regular file is read.
bool open_file_matches_entry(const platform::SystemResult<platform::File>& file, const Entry& entry) {
  return file && file_matches_entry(*file, entry);
}

}  // namespace

bool file_matches_entry(const platform::File& file, const Entry& entry) {
  auto info = file.info();
  if (!info || info->kind != EntryKind::regular || info->size != entry.size) return false;
  auto digest = sha256_file_hex(file, info->size);
  return digest && *digest == entry.sha256;
}

bool file_matches_entry(const std::filesystem::path& path, const Entry& entry) {
  return open_file_matches_entry(platform::File::open_read(path), entry);
}

bool file_matches_entry(const FolderEntry& file, const Entry& entry) {
  return open_file_matches_entry(file.folder.open_read(file.name), entry);
}

CachedFile examine_cached_file(const FolderEntry& file, const Entry& entry) {
  // Opened without following a link first: only then does a missing name mean that nothing, not
  // even a dangling link, is there. A link is followed after all, as `file_matches_entry` does.
  auto opened = file.folder.open_no_follow(file.name);
  if (!opened && opened.error().kind == ErrorKind::missing) return CachedFile::absent;
  if (!opened && opened.error().kind == ErrorKind::link_loop) opened = file.folder.open_read(file.name);
  return open_file_matches_entry(opened, entry) ? CachedFile::matches : CachedFile::other;
}

// A part file whose bytes have all arrived, still open, with the digest of its content.
struct ReceivedPart {
  ReceivedPart(platform::File file, const Entry& entry, std::shared_ptr<const platform::Folder> cache,
               std::filesystem::path cache_path)
      : file(std::move(file)),
        entry(entry),
        cache(std::move(cache)),
        cache_path(std::move(cache_path)),
        part(entry.sha256 + ".part"),
        target(entry.sha256) {}

  platform::File file;
  Entry entry;
  // The cache folder as it was opened; the part and its digest name lie in it.
  std::shared_ptr<const platform::Folder> cache;
  std::filesystem::path cache_path;
  std::string part;
  std::string target;
  crypto::Sha256 digest;
  bool digest_complete = true;
  // Whether the last bytes appended have been flushed.
  bool flushed = false;
  // The outcome of `seal`, and the identity of the file it judged.
  bool verified = false;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  // The file's length as opened, cut and appended to.
  std::uint64_t length = 0;

  // Judges the part through the open file, so it is the file just written (a regular file of
  // exactly the catalog's size whose bytes hash to the catalog's digest), and closes it. With
  // `name_checked_later` its kind, identity and length are those it was opened with and the
  // bytes appended to it since, and `place` checks them again on the name before the move.
  void seal(bool name_checked_later) {
    bool shaped = false;
    if (name_checked_later) {
      shaped = length == entry.size;
    } else if (auto info = file.info(); info && info->kind == EntryKind::regular && info->size == entry.size) {
      shaped = true;
      device = info->device;
      inode = info->inode;
    }
    if (shaped) {
      verified = digest_complete ? crypto::to_hex(digest.finish()) == entry.sha256
                                 : file_matches_entry(FolderEntry{*cache, cache_path, part}, entry);
    }
    (void)file.close();
  }

  // Acts on the outcome of `seal` once the part's bytes are on disk: a part that failed is
  // removed, a verified one moved to its digest name. `recheck` makes sure the name still holds
  // the file that was judged, for a part that waited for its flush after it was closed.
  Status place(FolderFlushes* folder_flushes, bool recheck) {
    if (!verified) {
      (void)cache->remove_file(part);
      return fail(kFailedVerification);
    }
    if (recheck) {
      auto now = cache->lstat_info(part);
      if (!now || now->kind != EntryKind::regular || now->device != device || now->inode != inode ||
          now->size != entry.size) {
        return fail(kFailedVerification);
      }
    }
    const FolderEntry from{*cache, cache_path, part};
    const FolderEntry to{*cache, cache_path, target};
    if (folder_flushes != nullptr) return move_flushed_file(from, to, *folder_flushes);
    FolderFlushes pending;
    if (auto moved = move_flushed_file(from, to, pending); !moved) return moved;
    return pending.flush();
  }

  // Flushes the part file, checks it and moves it to its digest name.
  Status complete(FolderFlushes* folder_flushes) {
    if (!flushed) {
      if (auto done = file.flush(); !done) return done;
      flushed = true;
    }
    seal(false);
    return place(folder_flushes, false);
  }
};

struct PartFlushGroups::State {
  explicit State(FolderFlushes& folder_flushes) : folder_flushes(folder_flushes) {}

  struct Pending {
    std::shared_ptr<ReceivedPart> part;
    std::function<void(std::string)> on_failure;
  };

  // Parts waiting for the next flush at most; each is a closed file and a few paths.
  static constexpr std::size_t kMaxPending = 4096;

  std::shared_ptr<const platform::Folder> cache;
  FolderFlushes& folder_flushes;
  const std::function<void()>* after_flush = nullptr;
  std::vector<Pending> pending;
  BackgroundWorker worker;  // last: its thread ends before the rest goes

  void run(BackgroundWorker::Lock& lock) {
    for (;;) {
      worker.wait(lock, [&] { return worker.stopping() || !pending.empty(); });
      if (pending.empty()) return;
      std::vector<Pending> group;
      group.swap(pending);
      lock.unlock();
      worker.wake();  // room for the next group
      // One flush for the whole group; parts that arrive meanwhile form the next one.
      const Status flushed = cache->flush_file_system();
      if (flushed && *after_flush) (*after_flush)();
      for (const Pending& item : group) {
        const Status outcome = flushed ? item.part->place(&folder_flushes, true) : flushed;
        if (!outcome) item.on_failure(outcome.error());
      }
      lock.lock();
    }
  }
};

PartFlushGroups::PartFlushGroups(std::shared_ptr<const platform::Folder> cache, FolderFlushes& folder_flushes)
    : state_(std::make_unique<State>(folder_flushes)) {
  state_->after_flush = &after_flush;
  state_->cache = std::move(cache);
  if (state_->cache) state_->worker.start([state = state_.get()](BackgroundWorker::Lock& lock) { state->run(lock); });
}

PartFlushGroups::~PartFlushGroups() { finish(); }

void PartFlushGroups::add(std::shared_ptr<ReceivedPart> part, std::function<void(std::string)> on_failure) {
  // Without the cache folder at hand, each part is flushed on its own, here.
  if (!state_->cache) {
    if (auto done = part->complete(&state_->folder_flushes); !done) on_failure(done.error());
    return;
  }
  part->seal(true);
  {
    auto lock = state_->worker.lock();
    state_->worker.wait(lock, [&] { return state_->pending.size() < State::kMaxPending; });
    state_->pending.push_back({std::move(part), std::move(on_failure)});
  }
  state_->worker.wake();
}

void PartFlushGroups::finish() { state_->worker.stop(); }

namespace {

// Hashes the blocks of a large download on a thread of its own while the next blocks are
// received and written, so the file costs the longer of the two rather than their sum. Blocks
// go round a small ring of buffers and are hashed in the order they were handed over; the
// receiving side waits only when the hasher is a whole ring behind.
class BackgroundDigest {
 public:
  // The ring's blocks are never cleared: only the bytes a read gave are hashed.
  BackgroundDigest(crypto::Sha256& digest, std::size_t block_bytes) : digest_(digest), block_bytes_(block_bytes) {
    for (auto& buffer : buffers_) buffer = std::make_unique_for_overwrite<char[]>(block_bytes);
    worker_.start([this](BackgroundWorker::Lock& lock) { run(lock); });
  }
  BackgroundDigest(const BackgroundDigest&) = delete;
  BackgroundDigest& operator=(const BackgroundDigest&) = delete;

  // The buffer to receive the next block into; free once its earlier block is hashed.
  std::span<char> buffer() {
    auto lock = worker_.lock();
    worker_.wait(lock, [&] { return submitted_ - hashed_ < kBlocks; });
    return std::span(buffers_[submitted_ % kBlocks].get(), block_bytes_);
  }
  // The buffer `buffer` gave holds `n` bytes to hash.
  void submit(std::size_t n) {
    {
      auto lock = worker_.lock();
      lengths_[submitted_ % kBlocks] = n;
      ++submitted_;
    }
    worker_.wake();
  }
  // Waits until every block handed over is hashed.
  void finish() {
    auto lock = worker_.lock();
    worker_.wait(lock, [&] { return hashed_ == submitted_; });
  }

 private:
  static constexpr std::size_t kBlocks = 4;

  void run(BackgroundWorker::Lock& lock) {
    for (;;) {
      worker_.wait(lock, [&] { return worker_.stopping() || hashed_ < submitted_; });
      if (worker_.stopping()) return;
      const std::size_t slot = hashed_ % kBlocks;
      lock.unlock();
      digest_.update(buffers_[slot].get(), lengths_[slot]);
      lock.lock();
      ++hashed_;
      worker_.wake();
    }
  }

  crypto::Sha256& digest_;
  const std::size_t block_bytes_;
  std::array<std::unique_ptr<char[]>, kBlocks> buffers_;
  std::size_t lengths_[kBlocks] = {};
  std::uint64_t submitted_ = 0;
  std::uint64_t hashed_ = 0;
  BackgroundWorker worker_;  // last: its thread ends before the buffers go
};

}  // namespace

NextRange next_download_range(std::uint64_t have, std::uint64_t size) {
  NextRange range;
  range.first = have;
  range.last = std::min(size, have + kDownloadRangeBytes) - 1;
  range.ranged = have > 0 || have + kDownloadRangeBytes < size;
  return range;
}

namespace {

// The cache folder the install holds, or the one at `cache`, opened without following a link at
// its name.
Result<std::shared_ptr<const platform::Folder>> open_cache(const std::filesystem::path& cache,
                                                           const DownloadHooks& hooks) {
  if (hooks.cache_folder) return hooks.cache_folder;
  auto opened = platform::Folder::open(cache);
  if (!opened) {
    const ErrorKind kind = opened.error().kind;
    return fail(kind == ErrorKind::link_loop || kind == ErrorKind::not_a_folder ? kInvalidCacheFile : kCannotSave);
  }
  return std::make_shared<const platform::Folder>(std::move(*opened));
}

// The part file `part` opened for appending, with read access as well, to hash what an earlier
// attempt left. The open itself judges the name: it never follows a link there (`link_loop`) nor
// opens a folder for writing (`is_a_folder`), and anything else but a plain file is refused here
// before a byte is read or written.
Result<std::pair<platform::File, platform::EntryInfo>> open_part_file(const platform::Folder& folder,
                                                                      const std::string& part) {
  auto file = folder.open_write(part, platform::WriteMode::append);
  if (!file && (file.error().kind == ErrorKind::link_loop || file.error().kind == ErrorKind::is_a_folder)) {
    return fail(kInvalidCacheFile);
  }
  if (!file) return fail(kCannotSave);
  auto info = file->info();
  if (!info) return fail(info.error());
  if (info->kind != EntryKind::regular) return fail(kInvalidCacheFile);
  if (info->links > 1) {
    // A part file that shares its bytes with another name (a hard link planted there) is never
    // appended to or cut: its name here is dropped and the download starts over in a new file.
    (void)file->close();
    if (!folder.remove_file(part)) return fail(kCannotSave);
    file = folder.open_write(part, platform::WriteMode::append, 0644, platform::Creation::new_only);
    if (!file) return fail(kCannotSave);
    info = file->info();
    if (!info) return fail(info.error());
  }
  return std::pair(std::move(*file), *info);
}

// One download into its open part file, range after range, until every byte has arrived.
class PartDownload {
 public:
  PartDownload(http::Client& client, const std::string& download_base, const Entry& entry,
               const std::atomic<bool>& cancel, const DownloadHooks& hooks, std::shared_ptr<ReceivedPart> received,
               std::uint64_t have)
      : client_(client),
        url_(download_base + "/blobs/" + entry.sha256),
        size_(entry.size),
        cancel_(cancel),
        hooks_(hooks),
        received_(std::move(received)),
        have_(have) {
    if (hooks.buffer.size() >= kDownloadBlockBytes) {
      buffer_ = hooks.buffer.first(kDownloadBlockBytes);
    } else {
      own_buffer_ = std::make_unique_for_overwrite<char[]>(kDownloadBlockBytes);
      buffer_ = std::span(own_buffer_.get(), kDownloadBlockBytes);
    }
  }

  // Fetches every missing range; the part is then complete, its digest finished.
  Status fetch();
  std::shared_ptr<ReceivedPart> take() { return std::move(received_); }

 private:
  // The digest of the part file's bytes as they are kept, before any new byte joins it. Should
  // they not read back in full (the file changed under us), the file is hashed again from disk
  // once complete instead.
  void hash_kept_bytes();
  bool stopped() const { return cancel_.load() || (hooks_.stop != nullptr && hooks_.stop->load()); }
  // Sends the request for `range` and checks the response's status, range and length.
  Result<std::unique_ptr<http::Response>> request(const NextRange& range);
  // Appends the body to the part file block by block.
  Status receive(http::Response& body, const NextRange& range);
  // The end of one range: flushed now when the body ended early (its bytes are then kept for the
  // next attempt), otherwise beside the next range; the last range's flush is left to the
  // completion, which may run elsewhere.
  Status end_range(const NextRange& range);

  http::Client& client_;
  const std::string url_;
  const std::uint64_t size_;
  const std::atomic<bool>& cancel_;
  const DownloadHooks& hooks_;
  std::shared_ptr<ReceivedPart> received_;
  std::uint64_t have_;
  // The block bytes are received into: the caller's, or one of this download's own. Never
  // cleared: what an earlier read or an earlier file left there is never used.
  std::span<char> buffer_;
  std::unique_ptr<char[]> own_buffer_;
  // Large downloads write their bytes out and hash them on threads of their own.
  std::optional<BackgroundWriteOut> write_out_;
  std::optional<BackgroundDigest> hasher_;
};

void PartDownload::hash_kept_bytes() {
  for (std::uint64_t offset = 0; offset < have_;) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer_.size(), have_ - offset));
    auto n = received_->file.read_at(buffer_.first(want), offset);
    if (!n || *n == 0) {
      received_->digest_complete = false;
      break;
    }
    received_->digest.update(buffer_.data(), *n);
    offset += *n;
  }
}

Status PartDownload::fetch() {
  hash_kept_bytes();
  if (size_ - have_ >= kLargeDownloadFrom) {
    write_out_.emplace(received_->file, have_);
    hasher_.emplace(received_->digest, kDownloadBlockBytes);
  }
  while (have_ < size_) {
    if (stopped()) return fail(kDownloadCancelled);
    const NextRange range = next_download_range(have_, size_);
    auto body = request(range);
    if (!body) return fail(body.error());
    if (stopped()) return fail(kDownloadCancelled);
    received_->flushed = false;
    if (auto received = receive(**body, range); !received) return received;
    if (auto ended = end_range(range); !ended) return ended;
  }
  if (write_out_) {
    if (auto done = write_out_->finish(false); !done) return done;
  }
  write_out_.reset();
  received_->length = have_;
  if (hasher_) hasher_->finish();
  hasher_.reset();
  return {};
}

Result<std::unique_ptr<http::Response>> PartDownload::request(const NextRange& range) {
  http::Headers headers;
  if (range.ranged) {
    headers.emplace_back("Range", "bytes=" + std::to_string(range.first) + "-" + std::to_string(range.last));
  }
  auto response = client_.get(url_, headers);
  // A stop ends the client's waits too: the request then failed because of it.
  if (!response) return fail(stopped() ? kDownloadCancelled : kInterrupted);
  http::Response& body = **response;
  if (body.status() != (range.ranged ? 206 : 200)) return fail(kInvalidRange);
  if (range.ranged) {
    auto content_range = body.header("Content-Range");
    const std::string expected =
        "bytes " + std::to_string(range.first) + "-" + std::to_string(range.last) + "/" + std::to_string(size_);
    if (!content_range || !visible_ascii_or_tab(*content_range) || *content_range != expected) {
      return fail(kInvalidRange);
    }
  }
  if (auto length = body.exact_length(); length && *length != range.last - range.first + 1) {
    return fail(kInvalidRange);
  }
  return std::move(*response);
}

Status PartDownload::receive(http::Response& body, const NextRange& range) {
  for (;;) {
    const std::span<char> block = hasher_ ? hasher_->buffer() : buffer_;
    auto n = body.read(block);
    if (!n) return fail(stopped() ? kDownloadCancelled : kInterrupted);
    if (*n == 0) return {};
    have_ += *n;
    if (have_ > range.last + 1) return fail(kExceeded);
    if (!received_->file.write_all(std::string_view(block.data(), *n))) return fail(kCannotSave);
    if (write_out_) write_out_->written(have_);
    if (hasher_) {
      hasher_->submit(*n);
    } else {
      received_->digest.update(block.data(), *n);
    }
    if (hooks_.progress) hooks_.progress(have_);
    if (stopped()) return fail(kDownloadCancelled);
  }
}

Status PartDownload::end_range(const NextRange& range) {
  if (have_ != range.last + 1 || (have_ < size_ && !write_out_)) {
    if (auto done = received_->file.flush(); !done) return done;
    received_->flushed = true;
  } else if (have_ < size_) {
    write_out_->range_complete();
  }
  if (have_ != range.last + 1) return fail(kTruncated);
  return {};
}

}  // namespace

Status download_game_file(http::Client& client, const std::string& download_base, const std::filesystem::path& cache,
                          const Entry& entry, const std::atomic<bool>& cancel, const DownloadHooks& hooks) {
  auto folder = open_cache(cache, hooks);
  if (!folder) return fail(folder.error());
  if (!hooks.target_absent) {
    if (auto checked = check_cache_name(**folder, entry.sha256); !checked) return checked;
  }
  auto opened = open_part_file(**folder, entry.sha256 + ".part");
  if (!opened) return fail(opened.error());
  auto& [file, info] = *opened;
  std::uint64_t have = info.size;
  if (have > entry.size) {
    if (auto cut = file.truncate(0); !cut) return cut;
    have = 0;
  }

  auto received = std::make_shared<ReceivedPart>(std::move(file), entry, *folder, cache);
  received->device = info.device;
  received->inode = info.inode;
  PartDownload download(client, download_base, entry, cancel, hooks, std::move(received), have);
  if (auto fetched = download.fetch(); !fetched) return fetched;

  if (hooks.flush_groups != nullptr) {
    hooks.flush_groups->add(download.take(), hooks.group_failure);
    return {};
  }
  return download.take()->complete(hooks.folder_flushes);
}

Status download_game_file(http::Client& client, const std::string& download_base, const std::filesystem::path& cache,
                          const Entry& entry, const std::atomic<bool>& cancel, GameUpdateRecord& record,
                          std::uint64_t base) {
  DownloadHooks hooks;
  hooks.progress = [&](std::uint64_t have) { record.update([&](GameUpdateStatus& s) { s.downloaded = base + have; }); };
  return download_game_file(client, download_base, cache, entry, cancel, hooks);
}

}  // namespace torvi::game

#include "common/files.h"

#include <array>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>

#include "common/background_worker.h"
#include "common/crypto.h"

namespace torvi {
namespace {

// The folder that holds `path` as the system would resolve it ("." for a bare name).
std::filesystem::path folder_of(const std::filesystem::path& path) {
  std::filesystem::path parent = path.parent_path();
  return parent.empty() ? std::filesystem::path(".") : parent;
}

constexpr std::size_t kDigestBlock = 262144;
// From this size on a second thread reads ahead while the caller hashes, so the copy out of the
// page cache and the hashing overlap.
constexpr std::uint64_t kReadAheadFrom = 16 * 1024 * 1024;
constexpr std::size_t kReadAheadBlock = 1024 * 1024;
constexpr std::size_t kReadAheadDepth = 4;

// One digest buffer per thread: small files would otherwise pay a fresh 256 KiB mapping each.
char* digest_buffer() {
  thread_local std::unique_ptr<char[]> buffer(new char[kDigestBlock]);
  return buffer.get();
}

// Reads the file to its end on a thread of its own into a ring of blocks that the caller takes
// in order.
class ReadAhead {
 public:
  explicit ReadAhead(const platform::File& file) : file_(file) {
    for (auto& block : blocks_) block.data = std::make_unique<char[]>(kReadAheadBlock);
    worker_.start([this](BackgroundWorker::Lock& lock) { run(lock); });
  }

  // The next block (size 0 at the end), or the read's failure. Valid until the next call.
  Result<std::span<const char>> next() {
    auto lock = worker_.lock();
    if (taken_) {  // the block handed out last time is free again
      ++consumed_;
      taken_ = false;
      worker_.wake();
    }
    worker_.wait(lock, [&] { return produced_ > consumed_ || finished_; });
    if (produced_ == consumed_) {
      if (error_) return fail(*error_);
      return std::span<const char>();
    }
    Block& block = blocks_[consumed_ % kReadAheadDepth];
    taken_ = true;
    return std::span<const char>(block.data.get(), block.size);
  }

 private:
  struct Block {
    std::unique_ptr<char[]> data;
    std::size_t size = 0;
  };

  void run(BackgroundWorker::Lock& lock) {
    for (;;) {
      worker_.wait(lock, [&] { return worker_.stopping() || produced_ - consumed_ < kReadAheadDepth; });
      if (worker_.stopping()) return;
      Block& block = blocks_[produced_ % kReadAheadDepth];
      lock.unlock();
      auto n = file_.read(std::span(block.data.get(), kReadAheadBlock));
      lock.lock();
      if (!n || *n == 0) {
        if (!n) error_ = n.error();
        finished_ = true;
        worker_.wake();
        return;
      }
      block.size = *n;
      ++produced_;
      worker_.wake();
    }
  }

  const platform::File& file_;
  std::array<Block, kReadAheadDepth> blocks_;
  std::size_t produced_ = 0;
  std::size_t consumed_ = 0;
  bool taken_ = false;
  bool finished_ = false;
  std::optional<std::string> error_;
  BackgroundWorker worker_;  // last: its thread ends before the blocks go
};

// Opens a file for reading, following links: only a regular file is accepted (a FIFO is opened
// without blocking and refused here).
Result<std::pair<platform::File, platform::EntryInfo>> regular_for_reading(
    platform::SystemResult<platform::File> file) {
  if (!file) return fail(file.error().text);
  auto info = file->info();
  if (!info) return fail(info.error());
  if (info->kind == EntryKind::directory) return fail(system_error_text(ErrorKind::is_a_folder));
  if (info->kind != EntryKind::regular) return fail(system_error_text(ErrorKind::invalid));
  return std::pair(std::move(*file), *info);
}

Result<std::pair<platform::File, platform::EntryInfo>> open_regular_for_reading(const std::filesystem::path& path) {
  return regular_for_reading(platform::File::open_read(path));
}

Result<std::pair<platform::File, platform::EntryInfo>> open_regular_for_reading(const FolderEntry& entry) {
  return regular_for_reading(entry.folder.open_read(entry.name));
}

// Opens `path` for writing as an empty regular file that has this one name: a file that has
// other names too (a hard link planted there) is never written or cut through; its name here is
// removed and a new file made in its place. A link at the name fails, and a FIFO planted there
// does not block the open.
// `open(creation)` opens the name for writing and `remove()` drops it.
template <class Open, class Remove>
Result<platform::File> open_sole_with(Open open, Remove remove) {
  auto file = open(platform::Creation::when_missing);
  if (!file) return fail(file.error().text);
  auto info = file->info();
  if (!info) return fail(info.error());
  if (info->kind != EntryKind::regular) return fail(system_error_text(ErrorKind::invalid));
  if (info->links > 1) {
    (void)file->close();
    if (auto removed = remove(); !removed) return fail(removed.error());
    auto fresh = open(platform::Creation::new_only);
    if (!fresh) return fail(fresh.error().text);
    return std::move(*fresh);
  }
  if (auto cut = file->truncate(0); !cut) return fail(cut.error());
  return std::move(*file);
}

Result<platform::File> open_sole_for_writing(const std::filesystem::path& path, unsigned permissions) {
  return open_sole_with(
      [&](platform::Creation creation) {
        return platform::File::open_write(path, platform::WriteMode::keep, permissions, creation);
      },
      [&] { return platform::remove_file(path); });
}

Result<platform::File> open_sole_for_writing(const FolderEntry& entry, unsigned permissions) {
  return open_sole_with(
      [&](platform::Creation creation) {
        return entry.folder.open_write(entry.name, platform::WriteMode::keep, permissions, creation);
      },
      [&]() -> Status {
        if (auto removed = entry.folder.remove_file(entry.name); !removed) return fail(removed.error().text);
        return {};
      });
}

// Reads from the file's position until `bytes` is full or the file ends; gives how many came.
Result<std::size_t> read_into(const platform::File& file, std::span<char> bytes) {
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    auto n = file.read(bytes.subspan(filled));
    if (!n) return fail(n.error());
    if (*n == 0) break;
    filled += *n;
  }
  return filled;
}

}  // namespace

namespace {

Result<std::string> sha256_of(const Result<std::pair<platform::File, platform::EntryInfo>>& opened) {
  if (!opened) return fail(opened.error());
  return sha256_file_hex(opened->first, opened->second.size);
}

}  // namespace

Result<std::string> sha256_file_hex(const platform::File& file, std::uint64_t size) {
  crypto::Sha256 hash;
  if (size >= kReadAheadFrom) {
    file.advise_sequential();
    ReadAhead reader(file);
    for (;;) {
      auto block = reader.next();
      if (!block) return fail(block.error());
      if (block->empty()) break;
      hash.update(block->data(), block->size());
    }
  } else {
    // A file of one block is read whole by the first read; the advice would only cost a call.
    if (size > kDigestBlock) file.advise_sequential();
    char* buffer = digest_buffer();
    std::uint64_t total = 0;
    for (;;) {
      auto n = file.read(std::span(buffer, kDigestBlock));
      if (!n) return fail(n.error());
      if (*n == 0) break;
      hash.update(buffer, *n);
      total += *n;
      // A regular file's read comes back short only at its end: once that end is where the
      // length said, the read that would give 0 bytes is spared.
      if (*n < kDigestBlock && total == size) break;
    }
  }
  return crypto::to_hex(hash.finish());
}

Result<std::string> sha256_file_hex(const std::filesystem::path& path) {
  return sha256_of(open_regular_for_reading(path));
}

Result<std::string> sha256_file_hex(const FolderEntry& file) { return sha256_of(open_regular_for_reading(file)); }

namespace {

Status write_durably(Result<platform::File> file, std::string_view bytes) {
  if (!file) return fail(file.error());
  if (auto written = file->write_all(bytes); !written) return written;
  if (auto flushed = file->flush(); !flushed) return flushed;
  return file->close();
}

}  // namespace

Status write_file_durably(const std::filesystem::path& path, std::string_view bytes) {
  return write_durably(open_sole_for_writing(path, 0644), bytes);
}

Status write_file_durably(const FolderEntry& file, std::string_view bytes) {
  return write_durably(open_sole_for_writing(file, 0644), bytes);
}

platform::SystemResult<void> replace_file_keeping_kind(const std::filesystem::path& source,
                                                       const std::filesystem::path& destination) {
  // A flush reports its text alone.
  const auto flush_failed = [](const Status& flushed) {
    return std::unexpected(platform::SystemError{ErrorKind::other, flushed.error()});
  };
  {
    // The copy that reaches here may be unflushed; flushing it before the rename is what makes
    // the moved file's content durable together with its new name.
    auto file = platform::File::open_no_follow(source);
    if (!file) return std::unexpected(file.error());
    if (auto flushed = file->flush(); !flushed) return flush_failed(flushed);
  }
  if (auto renamed = platform::rename_replace(source, destination); !renamed) return renamed;
  const std::filesystem::path to = folder_of(destination);
  const std::filesystem::path from = folder_of(source);
  if (auto flushed = flush_folder(to); !flushed) return flush_failed(flushed);
  if (from != to) {
    if (auto flushed = flush_folder(from); !flushed) return flush_failed(flushed);
  }
  return {};
}

Status replace_file(const std::filesystem::path& source, const std::filesystem::path& destination) {
  auto replaced = replace_file_keeping_kind(source, destination);
  if (!replaced) return fail(replaced.error().text);
  return {};
}

Status replace_file(const FolderEntry& source, const FolderEntry& destination) {
  {
    auto file = source.folder.open_no_follow(source.name);
    if (!file) return fail(file.error().text);
    if (auto flushed = file->flush(); !flushed) return flushed;
  }
  if (auto renamed = source.folder.rename_replace(source.name, destination.folder, destination.name); !renamed) {
    return renamed;
  }
  if (auto flushed = destination.folder.flush(); !flushed) return flushed;
  if (&source.folder != &destination.folder) {
    if (auto flushed = source.folder.flush(); !flushed) return flushed;
  }
  return {};
}

Status require_regular_folder(const std::filesystem::path& folder) {
  auto kind = lstat_kind(folder);
  if (!kind) return fail(kind.error().text);
  if (*kind == EntryKind::directory) return {};
  return fail(kNotRegularFolderText);
}

Status require_regular_folder_on_parent_mount(const std::filesystem::path& folder) {
  auto info = platform::lstat_info(folder);
  if (!info) return fail(info.error().text);
  if (info->kind != EntryKind::directory) return fail(kNotRegularFolderText);
  // The folder is no link, so its ".." is the folder that holds it, also across a mount.
  auto parent = platform::stat_info(folder / "..");
  if (!parent) return fail(parent.error().text);
  if (!platform::on_same_mount(*info, *parent)) return fail(kNotRegularFolderText);
  return {};
}

namespace {

template <class Source, class Destination>
Status copy_regular_file(const Source& source, const Destination& destination, bool flush) {
  auto in = open_regular_for_reading(source);
  if (!in) return fail(in.error());
  const unsigned permissions = in->second.permissions;
  auto out = open_sole_for_writing(destination, permissions);
  if (!out) return fail(out.error());
  if (auto set = out->set_permissions(permissions); !set) return set;
  if (auto copied = out->copy_from(in->first); !copied) return copied;
  if (flush) {
    if (auto flushed = out->flush(); !flushed) return flushed;
  }
  return out->close();
}

}  // namespace

Status copy_file_no_follow(const std::filesystem::path& source, const std::filesystem::path& destination) {
  return copy_regular_file(source, destination, false);
}

Status copy_file_durably(const std::filesystem::path& source, const std::filesystem::path& destination) {
  return copy_regular_file(source, destination, true);
}

Status copy_file_no_follow(const std::filesystem::path& source, const FolderEntry& destination) {
  return copy_regular_file(source, destination, false);
}

Status copy_file_durably(const FolderEntry& source, const FolderEntry& destination) {
  return copy_regular_file(source, destination, true);
}

namespace {

// Judges the name a hard link just made, which is the file the source named when the link was
// made: a regular file with exactly the two names. Anything else loses the new name again.
template <class Examine, class Remove>
Status keep_sole_link(Examine examine, Remove remove) {
  auto after = examine();
  if (after && after->kind == EntryKind::regular && after->links == 2) return {};
  (void)remove();
  const bool not_regular = after && after->kind != EntryKind::regular;
  return fail(system_error_text(not_regular ? ErrorKind::invalid : ErrorKind::too_many_links));
}

}  // namespace

Status link_sole_file(const std::filesystem::path& source, const std::filesystem::path& destination) {
  if (auto linked = platform::hard_link(source, destination); !linked) return linked;
  return keep_sole_link([&] { return platform::lstat_info(destination); },
                        [&] { return platform::remove_file(destination); });
}

Status link_sole_file(const FolderEntry& source, const FolderEntry& destination) {
  if (auto linked = source.folder.hard_link(source.name, destination.folder, destination.name); !linked) return linked;
  return keep_sole_link([&] { return destination.folder.lstat_info(destination.name); },
                        [&] { return destination.folder.remove_file(destination.name); });
}

void FolderFlushes::add(const std::filesystem::path& folder) {
  std::lock_guard lock(mutex_);
  folders_.insert(folder);
}

Status FolderFlushes::add(const platform::Folder& folder, const std::filesystem::path& where) {
  {
    // Many moves go into one folder: its identity is read once.
    std::lock_guard lock(mutex_);
    if (held_.contains(where)) return {};
  }
  auto info = folder.info();
  if (!info) return fail(info.error());
  std::lock_guard lock(mutex_);
  held_.try_emplace(where, info->device, info->inode);
  return {};
}

Status FolderFlushes::flush() {
  std::set<std::filesystem::path> folders;
  std::map<std::filesystem::path, std::pair<std::uint64_t, std::uint64_t>> held;
  {
    std::lock_guard lock(mutex_);
    folders.swap(folders_);
    held.swap(held_);
  }
  Status outcome;
  for (const auto& folder : folders) {
    if (auto flushed = flush_folder(folder); !flushed && outcome) outcome = flushed;
  }
  for (const auto& [where, identity] : held) {
    // Reached again by its path, so that thousands of folders never hold a descriptor each. A
    // folder no longer at its path (swapped for a link, moved away) is not flushed: what was moved
    // into it is no longer where it was placed, and the check that follows every move pass finds
    // that out.
    auto folder = platform::Folder::open(where);
    if (!folder) continue;
    auto info = folder->info();
    if (!info || std::pair(info->device, info->inode) != identity) continue;
    if (auto flushed = folder->flush(); !flushed && outcome) outcome = flushed;
  }
  return outcome;
}

Status move_flushed_file(const std::filesystem::path& source, const std::filesystem::path& destination,
                         FolderFlushes& pending) {
  if (auto renamed = platform::rename_replace(source, destination); !renamed) return fail(renamed.error().text);
  const std::filesystem::path to = folder_of(destination);
  const std::filesystem::path from = folder_of(source);
  pending.add(to);
  if (from != to) pending.add(from);
  return {};
}

Status move_flushed_file(const FolderEntry& source, const FolderEntry& destination, FolderFlushes& pending) {
  if (auto renamed = source.folder.rename_replace(source.name, destination.folder, destination.name); !renamed) {
    return renamed;
  }
  if (auto added = pending.add(destination.folder, destination.where); !added) return added;
  if (&source.folder != &destination.folder) return pending.add(source.folder, source.where);
  return {};
}

Result<std::string> read_file_bounded(const std::filesystem::path& path, std::size_t max_bytes) {
  auto opened = open_regular_for_reading(path);
  if (!opened) return fail(opened.error());
  const std::string too_large = "the file is larger than " + std::to_string(max_bytes) + " bytes";
  if (opened->second.size > max_bytes) return fail(too_large);
  // Read one byte past the cap so a file that grew since it was opened is still refused.
  std::string bytes(max_bytes + 1, '\0');
  auto filled = read_into(opened->first, bytes);
  if (!filled) return fail(filled.error());
  if (*filled > max_bytes) return fail(too_large);
  bytes.resize(*filled);
  return bytes;
}

Result<std::string> read_file_prefix(const std::filesystem::path& path, std::size_t max_bytes) {
  auto opened = open_regular_for_reading(path);
  if (!opened) return fail(opened.error());
  std::string bytes(max_bytes, '\0');
  auto filled = read_into(opened->first, bytes);
  if (!filled) return fail(filled.error());
  bytes.resize(*filled);
  return bytes;
}

Result<FileWriter> FileWriter::create(const std::filesystem::path& path, unsigned permissions) {
  auto file = platform::File::open_write(path, platform::WriteMode::keep, permissions);
  if (!file) return fail(file.error().text);
  auto info = file->info();
  if (!info) return fail(info.error());
  if (info->kind != EntryKind::regular) return fail(system_error_text(ErrorKind::invalid));
  if (auto cut = file->truncate(0); !cut) return fail(cut.error());
  // An existing file keeps its mode through the truncation, and a new one is narrowed by the umask.
  if (auto set = file->set_permissions(permissions); !set) return fail(set.error());
  return FileWriter(std::move(*file));
}

Status FileWriter::write(std::string_view bytes) { return file_.write_all(bytes); }

Status FileWriter::flush() { return file_.flush(); }

Status FileWriter::close() { return file_.close(); }

}  // namespace torvi

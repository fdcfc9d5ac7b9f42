#include "common/files.h"

#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "common/crypto.h"

namespace torvi {
namespace {

// Owns one descriptor; closes it on every path.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Closes what is held (unreported) and takes `fd`.
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  // Closes now and reports the close's own failure.
  int close_checked() {
    int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0 ? 0 : errno;
  }

 private:
  int fd_ = -1;
};

int open_retry(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(last_system_error_text());
    }
    if (n == 0) return fail(system_error_text(EIO));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

EntryKind kind_of(mode_t mode) {
  if (S_ISREG(mode)) return EntryKind::regular;
  if (S_ISDIR(mode)) return EntryKind::directory;
  if (S_ISLNK(mode)) return EntryKind::link;
  return EntryKind::other;
}

// The folder that holds `path` as the system would resolve it ("." for a bare name).
std::filesystem::path folder_of(const std::filesystem::path& path) {
  std::filesystem::path parent = path.parent_path();
  return parent.empty() ? std::filesystem::path(".") : parent;
}

}  // namespace

std::string system_error_text(int error) {
  char buffer[256];
  const char* message = ::strerror_r(error, buffer, sizeof buffer);  // GNU form
  return std::string(message) + " (os error " + std::to_string(error) + ")";
}

std::string last_system_error_text() { return system_error_text(errno); }

namespace {

constexpr std::size_t kDigestBlock = 262144;
// From this size on a second thread reads ahead while the caller hashes, so the copy out of the
// page cache and the hashing overlap.
constexpr std::uint64_t kReadAheadFrom = 16 * 1024 * 1024;
constexpr std::size_t kReadAheadBlock = 1024 * 1024;
constexpr std::size_t kReadAheadDepth = 4;

// One digest buffer per thread: small files would otherwise pay a fresh 256 KiB mapping each.
unsigned char* digest_buffer() {
  thread_local std::unique_ptr<unsigned char[]> buffer(new unsigned char[kDigestBlock]);
  return buffer.get();
}

// Reads the descriptor to its end on a thread of its own into a ring of blocks that the caller
// takes in order.
class ReadAhead {
 public:
  explicit ReadAhead(int fd) : fd_(fd) {
    for (auto& block : blocks_) block.data = std::make_unique<unsigned char[]>(kReadAheadBlock);
    thread_ = std::thread([this] { run(); });
  }
  ~ReadAhead() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }

  // The next block (size 0 at the end), or the read's errno. Valid until the next call.
  struct Next {
    const unsigned char* data = nullptr;
    std::size_t size = 0;
    int error = 0;
  };
  Next next() {
    std::unique_lock lock(mutex_);
    if (taken_ > 0) {  // the block handed out last time is free again
      ++consumed_;
      taken_ = 0;
      changed_.notify_all();
    }
    changed_.wait(lock, [&] { return produced_ > consumed_ || finished_; });
    if (produced_ == consumed_) return Next{nullptr, 0, error_};
    Block& block = blocks_[consumed_ % kReadAheadDepth];
    taken_ = 1;
    return Next{block.data.get(), block.size, 0};
  }

 private:
  struct Block {
    std::unique_ptr<unsigned char[]> data;
    std::size_t size = 0;
  };

  void run() {
    for (;;) {
      std::size_t slot;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return stopping_ || produced_ - consumed_ < kReadAheadDepth; });
        if (stopping_) return;
        slot = produced_ % kReadAheadDepth;
      }
      ssize_t n;
      do {
        n = ::read(fd_, blocks_[slot].data.get(), kReadAheadBlock);
      } while (n < 0 && errno == EINTR);
      std::lock_guard lock(mutex_);
      if (n <= 0) {
        error_ = n < 0 ? errno : 0;
        finished_ = true;
        changed_.notify_all();
        return;
      }
      blocks_[slot].size = static_cast<std::size_t>(n);
      ++produced_;
      changed_.notify_all();
    }
  }

  int fd_;
  std::array<Block, kReadAheadDepth> blocks_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t produced_ = 0;
  std::size_t consumed_ = 0;
  std::size_t taken_ = 0;
  bool finished_ = false;
  bool stopping_ = false;
  int error_ = 0;
  std::thread thread_;
};

}  // namespace

namespace {
// Checks a descriptor opened for reading: only a regular file is accepted (a FIFO was opened
// without blocking and is refused here).
Status check_opened_regular(const Fd& fd, struct stat& info) {
  if (!fd.valid()) return fail(last_system_error_text());
  if (::fstat(fd.get(), &info) != 0) return fail(last_system_error_text());
  if (S_ISDIR(info.st_mode)) return fail(system_error_text(EISDIR));
  if (!S_ISREG(info.st_mode)) return fail(system_error_text(EINVAL));
  return {};
}
}  // namespace

Result<std::string> sha256_file_hex(const std::filesystem::path& path) {
  Fd fd(open_retry(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  struct stat info {};
  if (auto opened = check_opened_regular(fd, info); !opened) return fail(opened.error());
  ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);

  crypto::Sha256 hash;
  if (static_cast<std::uint64_t>(info.st_size) >= kReadAheadFrom) {
    ReadAhead reader(fd.get());
    for (;;) {
      auto block = reader.next();
      if (block.error != 0) return fail(system_error_text(block.error));
      if (block.size == 0) break;
      hash.update(block.data, block.size);
    }
  } else {
    unsigned char* buffer = digest_buffer();
    for (;;) {
      ssize_t n = ::read(fd.get(), buffer, kDigestBlock);
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(last_system_error_text());
      }
      if (n == 0) break;
      hash.update(buffer, static_cast<std::size_t>(n));
    }
  }
  return crypto::to_hex(hash.finish());
}

namespace {

// Opens `path` for writing as an empty regular file that has this one name: a file that has
// other names too (a hard link planted there) is never written or cut through; its name here is
// removed and a new file made in its place. A link at the name fails (O_NOFOLLOW), and
// O_NONBLOCK keeps a FIFO planted there from blocking the open.
Status open_sole_for_writing(const std::filesystem::path& path, mode_t mode, Fd& fd) {
  const int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
  fd.reset(open_retry(path.c_str(), flags, mode));
  if (!fd.valid()) return fail(last_system_error_text());
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return fail(last_system_error_text());
  if (!S_ISREG(info.st_mode)) return fail(system_error_text(EINVAL));
  if (info.st_nlink > 1) {
    fd.reset();
    if (::unlink(path.c_str()) != 0) return fail(last_system_error_text());
    fd.reset(open_retry(path.c_str(), flags | O_EXCL, mode));
    if (!fd.valid()) return fail(last_system_error_text());
    return {};
  }
  if (::ftruncate(fd.get(), 0) != 0) return fail(last_system_error_text());
  return {};
}

}  // namespace

Status write_file_durably(const std::filesystem::path& path, std::string_view bytes) {
  Fd fd;
  if (auto opened = open_sole_for_writing(path, 0644, fd); !opened) return opened;
  if (auto written = write_all(fd.get(), bytes); !written) return written;
  if (::fsync(fd.get()) != 0) return fail(last_system_error_text());
  if (int error = fd.close_checked(); error != 0) return fail(system_error_text(error));
  return {};
}

Status flush_folder(const std::filesystem::path& folder) {
  Fd fd(open_retry(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return fail(last_system_error_text());
  if (::fsync(fd.get()) != 0 && errno != EINVAL) return fail(last_system_error_text());
  return {};
}

Status replace_file(const std::filesystem::path& source, const std::filesystem::path& destination) {
  {
    // The copy that reaches here may be unflushed; flushing it before the rename is what makes
    // the moved file's content durable together with its new name.
    Fd fd(open_retry(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!fd.valid()) return fail(last_system_error_text());
    if (::fsync(fd.get()) != 0 && errno != EINVAL) return fail(last_system_error_text());
  }
  if (::rename(source.c_str(), destination.c_str()) != 0) return fail(last_system_error_text());
  const std::filesystem::path to = folder_of(destination);
  const std::filesystem::path from = folder_of(source);
  if (auto flushed = flush_folder(to); !flushed) return flushed;
  if (from != to) {
    if (auto flushed = flush_folder(from); !flushed) return flushed;
  }
  return {};
}

namespace {
std::expected<EntryKind, EntryError> kind_by(int (*stat_call)(const char*, struct stat*),
                                              const std::filesystem::path& path) {
  struct stat info {};
  if (stat_call(path.c_str(), &info) != 0) {
    int error = errno;
    return std::unexpected(EntryError{error, system_error_text(error)});
  }
  return kind_of(info.st_mode);
}
}  // namespace

std::expected<EntryKind, EntryError> lstat_kind(const std::filesystem::path& path) { return kind_by(::lstat, path); }

std::expected<EntryKind, EntryError> stat_kind(const std::filesystem::path& path) { return kind_by(::stat, path); }

bool exists_following_links(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

Status require_regular_folder(const std::filesystem::path& folder) {
  auto kind = lstat_kind(folder);
  if (!kind) return fail(kind.error().text);
  if (*kind == EntryKind::directory) return {};
  return fail(kNotRegularFolderText);
}

int rename_no_replace(const std::filesystem::path& source, const std::filesystem::path& destination) {
  if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, destination.c_str(), RENAME_NOREPLACE) == 0) return 0;
  int error = errno;
  if (error != EINVAL) return error;
  // A file system without RENAME_NOREPLACE: check, then rename (same user only can race this).
  struct stat info {};
  if (::lstat(destination.c_str(), &info) == 0) return EEXIST;
  if (::rename(source.c_str(), destination.c_str()) == 0) return 0;
  return errno;
}

namespace {

Status copy_regular_file(const std::filesystem::path& source, const std::filesystem::path& destination,
                         bool flush) {
  Fd in(open_retry(source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  struct stat info {};
  if (auto opened = check_opened_regular(in, info); !opened) return fail(opened.error());
  Fd out;
  if (auto opened = open_sole_for_writing(destination, info.st_mode & 07777, out); !opened) return opened;
  if (::fchmod(out.get(), info.st_mode & 07777) != 0) return fail(last_system_error_text());

  bool fallback = false;
  for (;;) {
    ssize_t n = ::copy_file_range(in.get(), nullptr, out.get(), nullptr, 1 << 30, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) {
        fallback = true;
        break;
      }
      return fail(last_system_error_text());
    }
    if (n == 0) break;
  }
  if (fallback) {
    auto buffer = std::make_unique<char[]>(65536);
    for (;;) {
      ssize_t n = ::read(in.get(), buffer.get(), 65536);
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(last_system_error_text());
      }
      if (n == 0) break;
      if (auto written = write_all(out.get(), std::string_view(buffer.get(), static_cast<std::size_t>(n)));
          !written) {
        return written;
      }
    }
  }
  if (flush && ::fsync(out.get()) != 0) return fail(last_system_error_text());
  if (int error = out.close_checked(); error != 0) return fail(system_error_text(error));
  return {};
}

}  // namespace

Status copy_file_no_follow(const std::filesystem::path& source, const std::filesystem::path& destination) {
  return copy_regular_file(source, destination, false);
}

Status copy_file_durably(const std::filesystem::path& source, const std::filesystem::path& destination) {
  return copy_regular_file(source, destination, true);
}

Status link_sole_file(const std::filesystem::path& source, const std::filesystem::path& destination) {
  struct stat before {};
  if (::lstat(source.c_str(), &before) != 0) return fail(last_system_error_text());
  if (!S_ISREG(before.st_mode)) return fail(system_error_text(EINVAL));
  if (before.st_nlink != 1) return fail(system_error_text(EMLINK));
  if (::linkat(AT_FDCWD, source.c_str(), AT_FDCWD, destination.c_str(), 0) != 0) {
    return fail(last_system_error_text());
  }
  // The source may have been replaced between the check and the link: the new name must be the
  // file that was checked, with exactly the two names.
  struct stat after {};
  if (::lstat(destination.c_str(), &after) != 0 || !S_ISREG(after.st_mode) || after.st_dev != before.st_dev ||
      after.st_ino != before.st_ino || after.st_nlink != 2) {
    ::unlink(destination.c_str());
    return fail(system_error_text(EMLINK));
  }
  return {};
}

void FolderFlushes::add(const std::filesystem::path& folder) {
  std::lock_guard lock(mutex_);
  folders_.insert(folder);
}

Status FolderFlushes::flush() {
  std::set<std::filesystem::path> folders;
  {
    std::lock_guard lock(mutex_);
    folders.swap(folders_);
  }
  Status outcome;
  for (const auto& folder : folders) {
    if (auto flushed = flush_folder(folder); !flushed && outcome) outcome = flushed;
  }
  return outcome;
}

Status move_flushed_file(const std::filesystem::path& source, const std::filesystem::path& destination,
                         FolderFlushes& pending) {
  if (::rename(source.c_str(), destination.c_str()) != 0) return fail(last_system_error_text());
  const std::filesystem::path to = folder_of(destination);
  const std::filesystem::path from = folder_of(source);
  pending.add(to);
  if (from != to) pending.add(from);
  return {};
}

Result<std::string> read_file_bounded(const std::filesystem::path& path, std::size_t max_bytes) {
  Fd fd(open_retry(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  struct stat info {};
  if (auto opened = check_opened_regular(fd, info); !opened) return fail(opened.error());
  const std::string too_large = "the file is larger than " + std::to_string(max_bytes) + " bytes";
  if (static_cast<std::uintmax_t>(info.st_size) > max_bytes) return fail(too_large);
  // Read one byte past the cap so a file that grew since fstat is still refused.
  std::string bytes;
  bytes.resize(max_bytes + 1);
  std::size_t filled = 0;
  for (;;) {
    ssize_t n = ::read(fd.get(), bytes.data() + filled, bytes.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(last_system_error_text());
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
    if (filled > max_bytes) return fail(too_large);
  }
  bytes.resize(filled);
  return bytes;
}

Result<std::string> read_file_prefix(const std::filesystem::path& path, std::size_t max_bytes) {
  Fd fd(open_retry(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  struct stat info {};
  if (auto opened = check_opened_regular(fd, info); !opened) return fail(opened.error());
  std::string bytes;
  bytes.resize(max_bytes);
  std::size_t filled = 0;
  while (filled < max_bytes) {
    ssize_t n = ::read(fd.get(), bytes.data() + filled, max_bytes - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(last_system_error_text());
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  bytes.resize(filled);
  return bytes;
}

Status remove_file(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0) return fail(last_system_error_text());
  return {};
}

Result<FileWriter> FileWriter::create(const std::filesystem::path& path, unsigned permissions) {
  FileWriter writer(open_retry(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK,
                               static_cast<mode_t>(permissions)));
  if (writer.fd_ < 0) return fail(last_system_error_text());
  struct stat info {};
  if (::fstat(writer.fd_, &info) != 0) return fail(last_system_error_text());
  if (!S_ISREG(info.st_mode)) return fail(system_error_text(EINVAL));
  // An existing file keeps its mode through the truncation, and a new one is narrowed by the umask.
  if (::fchmod(writer.fd_, static_cast<mode_t>(permissions)) != 0) return fail(last_system_error_text());
  return writer;
}

FileWriter::FileWriter(FileWriter&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

FileWriter::~FileWriter() {
  if (fd_ >= 0) ::close(fd_);
}

Status FileWriter::write(std::string_view bytes) { return write_all(fd_, bytes); }

Status FileWriter::flush() {
  if (::fsync(fd_) != 0) return fail(last_system_error_text());
  return {};
}

Status FileWriter::close() {
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) return fail(last_system_error_text());
  return {};
}

}  // namespace torvi

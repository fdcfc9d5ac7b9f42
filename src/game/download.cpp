#include "game/download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "common/files.h"

namespace torvi::game {

namespace {

constexpr const char* kInvalidCacheFile = "Invalid download cache file.";
constexpr const char* kCannotSave = "Cannot save game files. Check free disk space.";
constexpr const char* kInterrupted = "Game download interrupted. Retry to resume.";
constexpr const char* kInvalidRange = "Invalid game download range.";
constexpr const char* kExceeded = "The game download exceeded its expected size.";
constexpr const char* kTruncated = "Game download was truncated. Retry to resume.";
constexpr const char* kFailedVerification = "A game file failed verification. Retry the download.";

// Anything but a plain file (or nothing) under a cache name is refused. FIFOs and devices are
// refused too: opening one would block or write somewhere else.
Status check_cache_name(const std::filesystem::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return {};
  if (S_ISREG(info.st_mode)) return {};
  return fail(kInvalidCacheFile);
}

class FileHandle {
 public:
  explicit FileHandle(int fd) : fd_(fd) {}
  ~FileHandle() { close(); }
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  int get() const { return fd_; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool visible_ascii_or_tab(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7e); });
}

}  // namespace

bool file_matches_entry(const std::filesystem::path& path, const Entry& entry) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return false;
  if (!S_ISREG(info.st_mode)) return false;
  if (static_cast<std::uint64_t>(info.st_size) != entry.size) return false;
  auto digest = sha256_file_hex(path);
  return digest && *digest == entry.sha256;
}

NextRange next_download_range(std::uint64_t have, std::uint64_t size) {
  NextRange range;
  range.first = have;
  range.last = std::min(size, have + kDownloadRangeBytes) - 1;
  range.ranged = have > 0 || have + kDownloadRangeBytes < size;
  return range;
}

Status download_game_file(http::Client& client, const std::string& download_base,
                          const std::filesystem::path& cache, const Entry& entry,
                          const std::atomic<bool>& cancel, GameStatusRecord& status, std::uint64_t base) {
  const std::filesystem::path part = cache / (entry.sha256 + ".part");
  const std::filesystem::path target = cache / entry.sha256;
  const std::uint64_t size = entry.size;

  if (auto checked = check_cache_name(part); !checked) return checked;
  if (auto checked = check_cache_name(target); !checked) return checked;

  FileHandle file(::open(part.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644));
  if (file.get() < 0) return fail(kCannotSave);
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return fail(last_system_error_text());
  if (!S_ISREG(info.st_mode)) return fail(kInvalidCacheFile);
  std::uint64_t have = static_cast<std::uint64_t>(info.st_size);

  if (have > size) {
    if (::ftruncate(file.get(), 0) != 0) return fail(last_system_error_text());
    have = 0;
  }

  const std::string url = download_base + "/blobs/" + entry.sha256;
  std::vector<char> buffer(kDownloadBlockBytes);
  while (have < size) {
    if (cancel.load()) return fail(kDownloadCancelled);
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
    if (cancel.load()) return fail(kDownloadCancelled);
    for (;;) {
      auto n = body.read(std::span(buffer.data(), buffer.size()));
      if (!n) return fail(kInterrupted);
      if (*n == 0) break;
      have += *n;
      if (have > range.last + 1) return fail(kExceeded);
      if (!write_all(file.get(), buffer.data(), *n)) return fail(kCannotSave);
      status.update([&](GameUpdateStatus& s) { s.downloaded = base + have; });
      if (cancel.load()) return fail(kDownloadCancelled);
    }
    if (::fsync(file.get()) != 0) return fail(last_system_error_text());
    if (have != range.last + 1) return fail(kTruncated);
  }
  file.close();

  if (file_matches_entry(part, entry)) return replace_file(part, target);
  std::error_code ignored;
  std::filesystem::remove(part, ignored);
  return fail(kFailedVerification);
}

}  // namespace torvi::game

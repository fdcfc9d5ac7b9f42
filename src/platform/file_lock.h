// An exclusive lock between processes, held on a lock file for as long as its handle lives.
#pragma once

#include <filesystem>
#include <utility>

#include "platform/file.h"
#include "platform/result.h"

namespace torvi::platform {

class ExclusiveFileLock {
 public:
  // Opens `path` for reading and writing (created empty when missing, an existing file left as it
  // is) and locks it without waiting. The error keeps the system's number: EWOULDBLOCK means
  // another holder has it locked; anything else that the file cannot be used (ELOOP for a link,
  // EISDIR for a folder, EINVAL for any other entry that is no regular file).
  static SystemResult<ExclusiveFileLock> acquire(const std::filesystem::path& path);
  // The same for a file that must already exist: a missing one is not created (ENOENT).
  static SystemResult<ExclusiveFileLock> acquire_existing(const std::filesystem::path& path);
  // Whether `acquire` could create the missing lock file `path`, creating nothing: its folder must
  // let this process add an entry (EACCES, EROFS, or EPERM for an immutable folder otherwise).
  static SystemResult<void> check_creatable(const std::filesystem::path& path);

  ExclusiveFileLock(ExclusiveFileLock&&) noexcept = default;
  ExclusiveFileLock& operator=(ExclusiveFileLock&&) = delete;

  // Releases the lock now; the file stays.
  void release() { fd_.reset(); }

 private:
  explicit ExclusiveFileLock(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

}  // namespace torvi::platform

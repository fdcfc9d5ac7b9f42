// An exclusive lock between processes, held on a lock file for as long as its handle lives.
#pragma once

#include <filesystem>
#include <utility>

#include "common/result.h"
#include "platform/file.h"

namespace torvi::platform {

class ExclusiveFileLock {
 public:
  // Opens `path` for reading and writing (created empty when missing, an existing file left as it
  // is, a link refused) and locks it without waiting. Gives the system's error text when the file
  // cannot be opened or another holder has it locked.
  static Result<ExclusiveFileLock> acquire(const std::filesystem::path& path);
  // The same for a file that must already exist: a missing one is not created (ENOENT). The error
  // keeps the system's number; EWOULDBLOCK means another holder has it locked.
  static SystemResult<ExclusiveFileLock> acquire_existing(const std::filesystem::path& path);

  ExclusiveFileLock(ExclusiveFileLock&&) noexcept = default;
  ExclusiveFileLock& operator=(ExclusiveFileLock&&) = delete;

  // Releases the lock now; the file stays.
  void release() { fd_.reset(); }

 private:
  explicit ExclusiveFileLock(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

}  // namespace torvi::platform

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
  // is) and locks it without waiting. The error's kind tells why: `would_block` means another
  // holder has it locked; any other that the file cannot be used (`link_loop` for a link,
  // `is_a_folder` for a folder, `invalid` for any other entry that is no regular file).
  static SystemResult<ExclusiveFileLock> acquire(const std::filesystem::path& path);
  // The same for a file that must already exist: a missing one is not created (`missing`).
  static SystemResult<ExclusiveFileLock> acquire_existing(const std::filesystem::path& path);
  // Whether `acquire` could create the missing lock file `path`, creating nothing: its folder must
  // let this process add an entry (`not_permitted` otherwise: a missing permission, a read-only
  // file system or an immutable folder).
  static SystemResult<void> check_creatable(const std::filesystem::path& path);

  // Takes over the lock on the lock file `path` through the descriptor `fd` that this process
  // was given by the one that started it, when `fd` is open on that very file (a regular file
  // with the device and inode of the entry at `path`, a link there not followed): locked without
  // waiting, which succeeds at once when it is the description that holds the lock already.
  // `bad_descriptor` when `fd` is not open, `invalid` when it is open on anything else,
  // `would_block` when another holder has the lock; `fd` is left as it was on every failure.
  static SystemResult<ExclusiveFileLock> adopt(int fd, const std::filesystem::path& path);

  ExclusiveFileLock(ExclusiveFileLock&&) noexcept = default;
  ExclusiveFileLock& operator=(ExclusiveFileLock&&) = delete;

  // Releases the lock now; the file stays. A child process that was handed the descriptor
  // keeps the lock until it closes its own.
  void release() { fd_.reset(); }

  // The descriptor that holds the lock, to hand it to a child process
  // (SpawnOptions::passed_descriptor); it stays this object's.
  int descriptor() const { return fd_.get(); }

 private:
  explicit ExclusiveFileLock(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

}  // namespace torvi::platform

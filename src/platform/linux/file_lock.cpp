/*
 * Exclusive locks between processes, taken with flock and held by the open descriptor. acquire and
 * acquire_existing share open_locked, which opens without following a link, checks on the opened
 * descriptor that it is a regular file and then locks without waiting. adopt checks an inherited
 * descriptor against the entry at a path before locking it, and check_creatable only tests
 * permissions. Because flock locks belong to the open file description, a child given the
 * descriptor shares the same lock.
 */
#include "platform/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace torvi::platform {

namespace {

// LOCK_NB turns a lock held elsewhere into EWOULDBLOCK, that is would_block. Locking a description
// that already holds the lock succeeds at once.
SystemResult<void> lock_now(int fd) {
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return std::unexpected(last_system_error());
  return {};
}

// Opens `path` with `flags` (links refused) and locks it without waiting.
SystemResult<UniqueFd> open_locked(const std::filesystem::path& path, int flags) {
  int fd;
  do {
    // O_NONBLOCK keeps a FIFO at `path` from stalling the open; a folder fails here with EISDIR
    // because of O_RDWR. 0644, reduced by the umask, applies only when the file is created.
    fd = ::open(path.c_str(), flags | O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(last_system_error());
  UniqueFd owned(fd);
  struct stat info {};
  // The check is made on the opened descriptor, so a swap at `path` after the open cannot change
  // what is checked; on any failure `owned` closes it.
  if (::fstat(fd, &info) != 0) return std::unexpected(last_system_error());
  if (!S_ISREG(info.st_mode)) return std::unexpected(system_error(EINVAL));
  if (auto locked = lock_now(fd); !locked) return std::unexpected(locked.error());
  return owned;
}

}  // namespace

SystemResult<ExclusiveFileLock> ExclusiveFileLock::acquire(const std::filesystem::path& path) {
  auto fd = open_locked(path, O_CREAT);
  if (!fd) return std::unexpected(fd.error());
  return ExclusiveFileLock(std::move(*fd));
}

SystemResult<ExclusiveFileLock> ExclusiveFileLock::acquire_existing(const std::filesystem::path& path) {
  auto fd = open_locked(path, 0);
  if (!fd) return std::unexpected(fd.error());
  return ExclusiveFileLock(std::move(*fd));
}

SystemResult<ExclusiveFileLock> ExclusiveFileLock::adopt(int fd, const std::filesystem::path& path) {
  struct stat given {};
  // Any fd below 0, or one that fstat rejects, gives EBADF.
  if (fd < 0 || ::fstat(fd, &given) != 0) return std::unexpected(system_error(EBADF));
  struct stat named {};
  // lstat leaves a link at `path` unfollowed, so a link there never matches. Device and inode must
  // both match the descriptor.
  if (!S_ISREG(given.st_mode) || ::lstat(path.c_str(), &named) != 0 || !S_ISREG(named.st_mode) ||
      given.st_dev != named.st_dev || given.st_ino != named.st_ino) {
    return std::unexpected(system_error(EINVAL));
  }
  // Not handed on to the processes this one starts.
  const int flags = ::fcntl(fd, F_GETFD);
  // From here the descriptor's flags may change, so every later failure sets them back.
  if (flags < 0 || ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) != 0) return std::unexpected(last_system_error());
  if (auto locked = lock_now(fd); !locked) {
    (void)::fcntl(fd, F_SETFD, flags);  // left as it was given
    return std::unexpected(locked.error());
  }
  // Ownership is taken only on success; on every failure `fd` stays open and belongs to the
  // caller.
  return ExclusiveFileLock(UniqueFd(fd));
}

SystemResult<void> ExclusiveFileLock::check_creatable(const std::filesystem::path& path) {
  // With the effective ids, the ones that the open in `acquire` is judged by.
  const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : ".";
  if (::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
    return std::unexpected(last_system_error());
  }
  return {};
}

}  // namespace torvi::platform

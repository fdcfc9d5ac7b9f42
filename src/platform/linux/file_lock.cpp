#include "platform/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>


namespace torvi::platform {

Result<ExclusiveFileLock> ExclusiveFileLock::acquire(const std::filesystem::path& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(last_system_error_text());
  UniqueFd owned(fd);
  struct stat info {};
  if (::fstat(fd, &info) != 0) return fail(last_system_error_text());
  if (!S_ISREG(info.st_mode)) return fail(system_error_text(EINVAL));
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return fail(last_system_error_text());
  return ExclusiveFileLock(std::move(owned));
}

}  // namespace torvi::platform

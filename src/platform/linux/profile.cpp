#include "platform/profile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/files.h"

namespace torvi::platform {

Status make_executable(const std::filesystem::path& path) {
  // Opened without following a link, so the mode lands on the file that was named.
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(last_system_error_text());
  struct stat info {};
  int error = 0;
  if (::fstat(fd, &info) != 0) {
    error = errno;
  } else if (!S_ISREG(info.st_mode)) {
    error = EINVAL;
  } else if (::fchmod(fd, static_cast<mode_t>(kExecutableMode)) != 0) {
    error = errno;
  }
  ::close(fd);
  if (error != 0) return fail(system_error_text(error));
  return {};
}

}  // namespace torvi::platform

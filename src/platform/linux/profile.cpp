#include "platform/profile.h"

#include <cerrno>

#include "platform/file.h"

namespace torvi::platform {

Status make_executable(const std::filesystem::path& path) {
  // Opened without following a link, so the mode lands on the file that was named.
  auto file = File::open_no_follow(path);
  if (!file) return fail(file.error().text);
  auto info = file->info();
  if (!info) return fail(info.error());
  if (info->kind != EntryKind::regular) return fail(system_error_text(EINVAL));
  return file->set_permissions(static_cast<unsigned>(kExecutableMode));
}

}  // namespace torvi::platform

// Linux known folders: the XDG base folders stand in for the per-user application-data folders.
#include "platform/paths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/file.h"

namespace torvi::platform {
namespace {

constexpr const char* kOwnExecutable = "/proc/self/exe";
constexpr std::string_view kDeletedSuffix = " (deleted)";

using Identity = std::pair<dev_t, ino_t>;

Identity identity(const struct stat& info) { return {info.st_dev, info.st_ino}; }

// Whether `path` names the very file this process runs from; a link there does not, and a path
// that names nothing any more answers false.
Result<bool> names_running_file(const std::string& path) {
  struct stat running {};
  struct stat named {};
  if (::stat(kOwnExecutable, &running) != 0) return fail(last_system_error_text());
  if (::lstat(path.c_str(), &named) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return false;
    return fail(last_system_error_text());
  }
  return identity(running) == identity(named);
}

Result<std::filesystem::path> read_own_path() {
  std::string buffer(PATH_MAX, '\0');
  for (;;) {
    ssize_t length = readlink(kOwnExecutable, buffer.data(), buffer.size());
    if (length < 0) {
      return fail(std::string("The launcher's own path could not be determined: ") + std::strerror(errno) + ".");
    }
    if (static_cast<std::size_t>(length) < buffer.size()) {
      buffer.resize(static_cast<std::size_t>(length));
      break;
    }
    buffer.resize(buffer.size() * 2);
  }
  // A file replaced before this read is named "… (deleted)" by the kernel; its path is the rest.
  if (buffer.ends_with(kDeletedSuffix) && !names_running_file(buffer).value_or(false)) {
    buffer.resize(buffer.size() - kDeletedSuffix.size());
  }
  return std::filesystem::path(buffer);
}

const Result<std::filesystem::path>& own_path() {
  static const Result<std::filesystem::path> path = read_own_path();
  return path;
}

// Taken as the program loads: later the file at that path may be another one.
[[maybe_unused]] const Result<std::filesystem::path>& kOwnPathAtLoad = own_path();

// An environment value counts only when it is a non-empty absolute path (the XDG rule).
std::optional<std::filesystem::path> absolute_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0' || value[0] != '/') return std::nullopt;
  return std::filesystem::path(value);
}

}  // namespace

Result<std::filesystem::path> home_folder() {
  if (auto home = absolute_env("HOME")) return *home;
  // No usable HOME: fall back to the account database.
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::string buffer(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] == '/') {
    return std::filesystem::path(found->pw_dir);
  }
  return fail("The home folder could not be determined.");
}

Status create_private_folders(const std::filesystem::path& path) {
  if (!path.is_absolute()) return fail("The folder " + path.string() + " is not an absolute path.");
  std::filesystem::path so_far;
  for (const auto& part : path.lexically_normal()) {
    so_far /= part;
    if (part.empty() || so_far == so_far.root_path()) continue;
    if (::mkdir(so_far.c_str(), 0700) == 0) {
      // The umask may have taken more than the group and other bits.
      if (::chmod(so_far.c_str(), 0700) != 0) {
        return fail("The folder " + so_far.string() + " could not be made private: " + std::strerror(errno) + ".");
      }
    } else if (errno != EEXIST) {
      return fail("The folder " + so_far.string() + " could not be created: " + std::strerror(errno) + ".");
    }
  }
  return {};
}

Result<std::filesystem::path> canonical_path(const std::filesystem::path& path) {
  std::unique_ptr<char, decltype(&std::free)> resolved(realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) {
    return fail("The path " + path.string() + " could not be resolved: " + std::strerror(errno) + ".");
  }
  return std::filesystem::path(resolved.get());
}

Result<std::filesystem::path> current_executable() { return own_path(); }

Result<bool> executable_replaced() {
  const auto& path = own_path();
  if (!path) return fail(path.error());
  auto same = names_running_file(path->string());
  if (!same) return fail(same.error());
  return !*same;
}

Result<std::filesystem::path> local_app_data() {
  std::filesystem::path base;
  const char* local = std::getenv("LOCALAPPDATA");
  if (local != nullptr && *local != '\0') {
    base = local;
  } else if (auto data = absolute_env("XDG_DATA_HOME")) {
    base = *data;
  } else {
    auto home = home_folder();
    if (!home) return fail(home.error());
    base = *home / ".local" / "share";
  }
  // A fresh account may not have its data folder yet, and LOCALAPPDATA may name one that is
  // still to be made; the XDG rule is to create it, private. Failures surface below.
  if (base.is_absolute()) (void)create_private_folders(base);
  return canonical_path(base);
}

Result<std::filesystem::path> roaming_app_data() {
  if (auto config = absolute_env("XDG_CONFIG_HOME")) return *config;
  auto home = home_folder();
  if (!home) return fail(home.error());
  return *home / ".config";
}

std::optional<std::filesystem::path> program_files() {
  const char* value = std::getenv("ProgramFiles");
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::filesystem::path(value);
}

}  // namespace torvi::platform

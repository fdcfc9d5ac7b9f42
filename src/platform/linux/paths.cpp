// Linux known folders: the XDG base folders stand in for the per-user application-data folders.
#include "platform/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace torvi::platform {
namespace {

// An environment value counts only when it is a non-empty absolute path (the XDG rule).
std::optional<std::filesystem::path> absolute_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0' || value[0] != '/') return std::nullopt;
  return std::filesystem::path(value);
}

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

}  // namespace

Result<std::filesystem::path> canonical_path(const std::filesystem::path& path) {
  std::unique_ptr<char, decltype(&std::free)> resolved(realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) {
    return fail("The path " + path.string() + " could not be resolved: " + std::strerror(errno) + ".");
  }
  return std::filesystem::path(resolved.get());
}

Result<std::filesystem::path> current_executable() {
  std::string buffer(PATH_MAX, '\0');
  for (;;) {
    ssize_t length = readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (length < 0) {
      return fail(std::string("The launcher's own path could not be determined: ") + std::strerror(errno) +
                  ".");
    }
    if (static_cast<std::size_t>(length) < buffer.size()) {
      buffer.resize(static_cast<std::size_t>(length));
      return std::filesystem::path(buffer);
    }
    buffer.resize(buffer.size() * 2);
  }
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
  // A fresh account may not have its data folder yet; the XDG rule is to create it, private.
  if (local == nullptr || *local == '\0') {
    std::error_code error;
    if (std::filesystem::create_directories(base, error)) {
      std::filesystem::permissions(base, std::filesystem::perms::owner_all, error);
    }
  }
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

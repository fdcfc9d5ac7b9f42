// The start-up entry as an XDG autostart file. The session starts the "*.desktop" entries of
// "{config home}/autostart" and of each system-wide "{config folder}/autostart", where the user's
// file hides a system one of the same name and an earlier system folder a later one. It skips an
// entry that says "Hidden=true", "X-GNOME-Autostart-enabled=false" (GNOME's settings) or
// "X-MATE-Autostart-enabled=false" (MATE's): those keys are the user's switch-off.
#include "platform/startup_store.h"

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <system_error>

#include "platform/file.h"
#include "platform/paths.h"

namespace fs = std::filesystem;

namespace torvi::platform {
namespace {

constexpr const char* kGroup = "Desktop Entry";
constexpr std::size_t kMaxEntryBytes = 64 * 1024;

struct KeyFileFree {
  void operator()(GKeyFile* file) const { g_key_file_free(file); }
};
using KeyFile = std::unique_ptr<GKeyFile, KeyFileFree>;

struct GFree {
  void operator()(void* p) const { g_free(p); }
};
using GString_ = std::unique_ptr<char, GFree>;

bool plain_text(std::string_view text) {
  return text.find_first_of(std::string_view("\0\n\r\"", 4)) == std::string_view::npos &&
         g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr);
}

// What the readers sessions start their entries with make of a program path, beyond the Desktop
// Entry rules: GLib (GNOME's session) looks for the '%' the Exec line must double under the
// doubled name; systemd's autostart generator (Plasma's session and others) refuses a path with an
// apostrophe or a control character and keeps the escape of '$' and '`' in it, which it then
// refuses too; neither it nor dex (i3 and other light sessions) finds a path with a backslash.
constexpr std::string_view kUnstartableInProgram = "%'$`\\";

bool startable_program(std::string_view program) {
  const auto unstartable = [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7F || kUnstartableInProgram.find(c) != std::string_view::npos;
  };
  return plain_text(program) && std::none_of(program.begin(), program.end(), unstartable);
}

// The system-wide config folders, most important first: $XDG_CONFIG_DIRS, else /etc/xdg; relative
// names are ignored. Read at each call, as GLib's own list is fixed at its first use.
std::vector<fs::path> system_config_folders() {
  const char* value = std::getenv("XDG_CONFIG_DIRS");
  std::string_view list = value != nullptr && *value != '\0' ? value : "/etc/xdg";
  std::vector<fs::path> folders;
  while (!list.empty()) {
    const std::size_t end = std::min(list.find(':'), list.size());
    if (list.front() == '/') folders.emplace_back(list.substr(0, end));
    list.remove_prefix(std::min(end + 1, list.size()));
  }
  return folders;
}

// Whether something lies at `path` (a link is followed). A missing file or folder on the way is
// nothing, and so is a folder the user may not search: the session could not read it either.
Result<bool> present(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT || errno == ENOTDIR || errno == EACCES) return false;
  return fail(system_error_text(errno));
}

// One Exec argument by the Desktop Entry rules: always in double quotes, with the four characters
// that stay special inside them escaped by a backslash, and '%' doubled so no field code expands.
// The key file's own escaping (of the backslashes added here) is GKeyFile's.
std::string quote_exec_argument(std::string_view argument) {
  std::string quoted = "\"";
  for (char c : argument) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') {
      quoted += '\\';
      quoted += c;
    } else if (c == '%') {
      quoted += "%%";
    } else {
      quoted += c;
    }
  }
  return quoted + "\"";
}

std::string exec_line(const std::string& program, const std::vector<std::string>& arguments) {
  std::string line = quote_exec_argument(program);
  for (const auto& argument : arguments) line += " " + quote_exec_argument(argument);
  return line;
}

class AutostartStore final : public StartupStore {
 public:
  AutostartStore(std::string identifier, std::string name)
      : file_name_(std::move(identifier) + ".desktop"), name_(std::move(name)) {}

  Result<std::optional<StartupEntry>> read() override {
    auto path = user_entry();
    if (!path) return fail(path.error());
    auto user = read_entry(*path);
    if (!user || *user) return user;
    auto system = system_entry();
    if (!system) return fail(system.error());
    if (!*system) return std::optional<StartupEntry>();
    return read_entry(**system);
  }

  bool accepts_program(const std::string& program) const override { return startable_program(program); }

  Status write(const std::string& program, const std::vector<std::string>& arguments) override {
    if (!startable_program(program)) return fail("The program path cannot be written to a start-up entry.");
    for (const auto& argument : arguments) {
      if (!plain_text(argument)) return fail("The argument cannot be written to a start-up entry.");
    }
    KeyFile file = new_entry();
    g_key_file_set_string(file.get(), kGroup, "Exec", exec_line(program, arguments).c_str());
    g_key_file_set_boolean(file.get(), kGroup, "Terminal", FALSE);
    return save(file.get());
  }

  // Deleting the user's entry would let a system one of the name show through; a user entry that
  // says "Hidden=true" hides it instead.
  Status remove() override {
    auto system = system_entry();
    if (!system) return fail(system.error());
    if (*system) {
      KeyFile file = new_entry();
      g_key_file_set_boolean(file.get(), kGroup, "Hidden", TRUE);
      return save(file.get());
    }
    auto path = user_entry();
    if (!path) return fail(path.error());
    if (::unlink(path->c_str()) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) return {};
      return fail(system_error_text(errno));
    }
    return {};
  }

 private:
  Result<fs::path> user_entry() const {
    auto folder = autostart_folder();
    if (!folder) return fail(folder.error());
    return *folder / file_name_;
  }

  // The first system-wide entry of the name, or nothing.
  Result<std::optional<fs::path>> system_entry() const {
    for (const auto& folder : system_config_folders()) {
      fs::path path = folder / "autostart" / file_name_;
      auto found = present(path);
      if (!found) return fail(found.error());
      if (*found) return std::optional<fs::path>(std::move(path));
    }
    return std::optional<fs::path>();
  }

  KeyFile new_entry() const {
    KeyFile file(g_key_file_new());
    g_key_file_set_string(file.get(), kGroup, "Type", "Application");
    g_key_file_set_string(file.get(), kGroup, "Name", name_.c_str());
    return file;
  }

  // Written under a temporary name, flushed and renamed: a session never reads half an entry.
  Status save(GKeyFile* file) const {
    auto path = user_entry();
    if (!path) return fail(path.error());
    std::error_code error;
    fs::create_directories(path->parent_path(), error);
    if (error) return fail(system_error_text(error.value()));
    gsize length = 0;
    GString_ data(g_key_file_to_data(file, &length, nullptr));
    GError* failed = nullptr;
    if (!g_file_set_contents_full(
            path->c_str(), data.get(), static_cast<gssize>(length),
            static_cast<GFileSetContentsFlags>(G_FILE_SET_CONTENTS_CONSISTENT | G_FILE_SET_CONTENTS_DURABLE), 0644,
            &failed)) {
      std::string reason = failed->message;
      g_error_free(failed);
      return fail(reason);
    }
    return {};
  }

  static Result<std::optional<StartupEntry>> read_entry(const fs::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd) {
      if (errno == ENOENT || errno == ENOTDIR) return std::optional<StartupEntry>();
      return fail(system_error_text(errno));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fail(system_error_text(errno));
    if (!S_ISREG(st.st_mode)) return fail("The start-up entry " + path.string() + " is not a regular file.");
    std::string bytes;
    char buffer[8192];
    for (;;) {
      ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
      if (got < 0) {
        if (errno == EINTR) continue;
        return fail(system_error_text(errno));
      }
      if (got == 0) break;
      bytes.append(buffer, static_cast<std::size_t>(got));
      if (bytes.size() > kMaxEntryBytes) {
        return fail("The start-up entry " + path.string() + " is larger than " + std::to_string(kMaxEntryBytes) +
                    " bytes.");
      }
    }
    return parse(path, bytes);
  }

  static Result<std::optional<StartupEntry>> parse(const fs::path& path, const std::string& bytes) {
    if (!g_utf8_validate(bytes.data(), static_cast<gssize>(bytes.size()), nullptr)) {
      return fail("The start-up entry " + path.string() + " is not valid UTF-8 text.");
    }
    KeyFile file(g_key_file_new());
    GError* error = nullptr;
    if (!g_key_file_load_from_data(file.get(), bytes.data(), bytes.size(), G_KEY_FILE_NONE, &error)) {
      std::string reason = error->message;
      g_error_free(error);
      return fail("The start-up entry " + path.string() + " is not a desktop entry: " + reason);
    }
    if (!g_key_file_has_group(file.get(), kGroup)) {
      return fail("The start-up entry " + path.string() + " has no [Desktop Entry] group.");
    }
    StartupEntry entry;
    if (GString_ exec{g_key_file_get_string(file.get(), kGroup, "Exec", nullptr)}) entry.command = exec.get();
    entry.switched_off = flag(file.get(), "Hidden") == true || flag(file.get(), "X-GNOME-Autostart-enabled") == false ||
                         flag(file.get(), "X-MATE-Autostart-enabled") == false;
    return std::optional<StartupEntry>(std::move(entry));
  }

  // A boolean key, or nothing when it is absent or not a boolean.
  static std::optional<bool> flag(GKeyFile* file, const char* key) {
    GError* error = nullptr;
    gboolean value = g_key_file_get_boolean(file, kGroup, key, &error);
    if (error != nullptr) {
      g_error_free(error);
      return std::nullopt;
    }
    return value != FALSE;
  }

  std::string file_name_;
  std::string name_;
};

}  // namespace

Result<fs::path> autostart_folder() {
  auto config = roaming_app_data();
  if (!config) return fail(config.error());
  return *config / "autostart";
}

std::shared_ptr<StartupStore> autostart_store(std::string identifier, std::string name) {
  return std::make_shared<AutostartStore>(std::move(identifier), std::move(name));
}

}  // namespace torvi::platform

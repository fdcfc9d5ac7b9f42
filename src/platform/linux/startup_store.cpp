// The start-up entry as an XDG autostart file. The session starts every "*.desktop" entry in
// "{config home}/autostart" unless the entry says "Hidden=true" or, for GNOME's settings,
// "X-GNOME-Autostart-enabled=false"; those two keys are the user's switch-off.
#include "platform/startup_store.h"

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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
    auto path = entry_path();
    if (!path) return fail(path.error());
    UniqueFd fd(::open(path->c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd) {
      if (errno == ENOENT || errno == ENOTDIR) return std::optional<StartupEntry>();
      return fail(system_error_text(errno));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fail(system_error_text(errno));
    if (!S_ISREG(st.st_mode)) return fail("The start-up entry " + path->string() + " is not a regular file.");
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
        return fail("The start-up entry " + path->string() + " is larger than " + std::to_string(kMaxEntryBytes) +
                    " bytes.");
      }
    }
    return parse(*path, bytes);
  }

  Status write(const std::string& program, const std::vector<std::string>& arguments) override {
    if (!plain_text(program)) return fail("The program path cannot be written to a start-up entry.");
    for (const auto& argument : arguments) {
      if (!plain_text(argument)) return fail("The argument cannot be written to a start-up entry.");
    }
    auto path = entry_path();
    if (!path) return fail(path.error());
    std::error_code error;
    fs::create_directories(path->parent_path(), error);
    if (error) return fail(system_error_text(error.value()));

    KeyFile file(g_key_file_new());
    g_key_file_set_string(file.get(), kGroup, "Type", "Application");
    g_key_file_set_string(file.get(), kGroup, "Name", name_.c_str());
    g_key_file_set_string(file.get(), kGroup, "Exec", exec_line(program, arguments).c_str());
    g_key_file_set_boolean(file.get(), kGroup, "Terminal", FALSE);
    gsize length = 0;
    GString_ data(g_key_file_to_data(file.get(), &length, nullptr));
    // Written under a temporary name, flushed and renamed: a session never reads half an entry.
    GError* failed = nullptr;
    if (!g_file_set_contents_full(path->c_str(), data.get(), static_cast<gssize>(length),
                                  static_cast<GFileSetContentsFlags>(G_FILE_SET_CONTENTS_CONSISTENT |
                                                                     G_FILE_SET_CONTENTS_DURABLE),
                                  0644, &failed)) {
      std::string reason = failed->message;
      g_error_free(failed);
      return fail(reason);
    }
    return {};
  }

  Status remove() override {
    auto path = entry_path();
    if (!path) return fail(path.error());
    if (::unlink(path->c_str()) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) return {};
      return fail(system_error_text(errno));
    }
    return {};
  }

 private:
  Result<fs::path> entry_path() const {
    auto folder = autostart_folder();
    if (!folder) return fail(folder.error());
    return *folder / file_name_;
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
    entry.switched_off = flag(file.get(), "Hidden") == true || flag(file.get(), "X-GNOME-Autostart-enabled") == false;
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

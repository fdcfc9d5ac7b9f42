/*
 * Manages the session's start-up entry and a marker file in the roaming app-data folder, which
 * records the launcher path the entry was last written for. sync_startup_registration runs once at
 * setup: it may copy an earlier edition's marker, enables start-up on the first run, and rewrites
 * the entry when the launcher has moved while start-up is enabled. set_startup and
 * read_startup_status serve both the tray check item and the two commands. Every status read also
 * sets the tray mark, and DesktopState's last_error carries the sentence of the last failed change
 * from one call to the next.
 */
#include "launcher/startup.h"

#include <nlohmann/json.hpp>

#include <string_view>
#include <system_error>

#include "common/files.h"
#include "common/json.h"
#include "common/text.h"
#include "launcher/context.h"
#include "launcher/tray.h"

namespace fs = std::filesystem;

namespace torvi::launcher {
namespace {

// The explicit length of 4 keeps the leading NUL in the set; a plain literal would end the view at
// that NUL.
constexpr std::string_view kRefusedInPath("\0\n\r\"", 4);

Status make_folder(const fs::path& folder) {
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) return fail(system_error_text(error.value()));
  return {};
}

// The marker is replaced whole, so a crash leaves the old path or the new one, never a mix.
Status write_marker(const fs::path& marker, std::string_view path_text) {
  fs::path temp = marker;
  temp += ".tmp";
  if (auto written = write_file_durably(temp, path_text); !written) return written;
  return replace_file(temp, marker);
}

// Any stat result counts, a folder included, so the marker reads as missing only when stat_kind
// fails.
bool has_information(const fs::path& path) { return stat_kind(path).has_value(); }

// A setup step that ended at "--quit" made no DesktopState, and the calls that waited for the
// setup still run.
Result<DesktopState*> desktop_of(const LauncherContext& context, std::string_view command) {
  if (!context.desktop) {
    return fail("The command " + std::string(command) + " needs the state DesktopState, which is not registered.");
  }
  return context.desktop.get();
}

Result<std::string> answer_status(const Result<StartupStatus>& status) {
  if (!status) return fail(status.error());
  return serialize_startup_status(*status);
}

}  // namespace

// A missing error is written as JSON null, and ordered_json keeps "enabled" ahead of "error".
std::string serialize_startup_status(const StartupStatus& status) {
  nlohmann::ordered_json out;
  out["enabled"] = status.enabled;
  out["error"] = status.error ? nlohmann::ordered_json(*status.error) : nlohmann::ordered_json(nullptr);
  return write_json_ordered(out);
}

// A read failure is passed on. A missing entry, or one with an empty command, counts as off;
// otherwise the user's switch-off decides.
Result<bool> is_startup_enabled(platform::StartupStore& store) {
  auto entry = store.read();
  if (!entry) return fail(entry.error());
  if (!*entry || (*entry)->command.empty()) return false;
  return !(*entry)->switched_off;
}

Status write_startup_registration(DesktopState& desktop, bool enabled) {
  // Disabling needs no executable path, so it still works when current_executable fails.
  if (!enabled) return desktop.store->remove();
  auto executable = desktop.current_executable();
  if (!executable) return fail(executable.error());
  const std::string path = executable->string();
  if (!is_valid_utf8(path)) return fail("The launcher path is not valid Unicode.");
  // The store may refuse more than the Run value does: on Linux, a path the session cannot start.
  if (path.find_first_of(kRefusedInPath) != std::string::npos || !desktop.store->accepts_program(path)) {
    return fail("The launcher path is invalid for Windows startup.");
  }
  // The limit is the Windows Run value's: the command as one text, quotes included.
  if (utf16_unit_count("\"" + path + "\" --background") > kMaxStartupCommandUnits) {
    return fail("Move the launcher to a shorter folder path to enable Windows startup.");
  }
  return desktop.store->write(path, {"--background"});
}

Status sync_startup_registration(App& app, DesktopState& desktop) {
  auto folder = app.roaming_app_data_folder();
  if (!folder) return fail(folder.error());
  const fs::path marker = *folder / kStartupMarkerName;

  // The carry-over runs only when no marker exists here and the folder has a real parent. The
  // earlier marker must itself be a regular file, so lstat is used and a link does not qualify.
  if (!has_information(marker) && folder->has_parent_path() && folder->parent_path() != *folder) {
    const fs::path earlier = folder->parent_path() / kEarlierIdentifier / kStartupMarkerName;
    if (auto kind = lstat_kind(earlier); kind && *kind == EntryKind::regular) {
      if (auto made = make_folder(*folder); !made) return made;
      if (auto copied = copy_file_no_follow(earlier, marker); !copied) return copied;
    }
  }

  auto executable = desktop.current_executable();
  if (!executable) return fail(executable.error());
  // The lossy form lets a path that is not valid UTF-8 still be compared and stored;
  // write_startup_registration refuses such a path separately.
  const std::string path_text = utf8_lossy(executable->string());

  // First run: the marker is written before the entry, so a failed enabling is not retried on
  // later starts, because the stored path then matches.
  if (!has_information(marker)) {
    if (auto made = make_folder(*folder); !made) return made;
    if (auto written = write_marker(marker, path_text); !written) return written;
    return write_startup_registration(desktop, true);
  }

  // One byte more than the path tells a longer marker apart without reading all of it.
  auto stored = read_file_prefix(marker, path_text.size() + 1);
  if (!stored) return fail(stored.error());
  // For an unchanged path the entry is left as the user set it, even when it is switched off.
  if (*stored == path_text) return {};

  auto enabled = is_startup_enabled(*desktop.store);
  if (!enabled) return fail(enabled.error());
  // While start-up is off the marker keeps the old path, so each later start checks the entry
  // again.
  if (!*enabled) return {};
  // The entry is rewritten before the marker, so a failed write keeps the old marker and the next
  // start tries again.
  if (auto written = write_startup_registration(desktop, true); !written) return written;
  return write_marker(marker, path_text);
}

Result<StartupStatus> read_startup_status(App& app, DesktopState& desktop) {
  auto enabled = is_startup_enabled(*desktop.store);
  if (!enabled) return fail(enabled.error());
  if (auto marked = app.tray().set_checked(desktop.startup_item, *enabled); !marked) return fail(marked.error());
  return StartupStatus{*enabled, desktop.last_error.snapshot()};
}

Result<StartupStatus> set_startup(App& app, DesktopState& desktop, bool enabled) {
  // The outcome is recorded first: a success clears the old error and a failure replaces it. The
  // status is read back even after a failed write so that the tray mark matches the entry; a
  // failed read takes priority over the write's error.
  Status written = write_startup_registration(desktop, enabled);
  desktop.last_error.update([&](std::optional<std::string>& error) {
    if (written) {
      error.reset();
    } else {
      error = "Windows startup could not be changed: " + written.error();
    }
  });
  auto status = read_startup_status(app, desktop);
  if (!status) return fail(status.error());
  if (!written) return fail(written.error());
  return status;
}

// Both entries get DesktopState through desktop_of, so after a setup that stopped at "--quit" they
// answer with a sentence instead of dereferencing a null pointer.
std::vector<CommandEntry> startup_commands() {
  return {
      {"set_startup",
       true,
       {{"enabled", ArgType::boolean}},
       [](App& app, const LauncherContext& context, const nlohmann::json& args) -> Result<std::string> {
         auto desktop = desktop_of(context, "set_startup");
         if (!desktop) return fail(desktop.error());
         return answer_status(set_startup(app, **desktop, bool_arg(args, "enabled")));
       }},
      {"startup_status",
       true,
       {},
       [](App& app, const LauncherContext& context, const nlohmann::json&) -> Result<std::string> {
         auto desktop = desktop_of(context, "startup_status");
         if (!desktop) return fail(desktop.error());
         return answer_status(read_startup_status(app, **desktop));
       }},
  };
}

}  // namespace torvi::launcher

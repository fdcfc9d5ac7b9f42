// Starting with the desktop session: the start-up entry that runs the launcher in the background,
// the marker that remembers for which launcher path it was last brought in line, the first-run
// rule, the re-registration of a moved launcher, and the two commands over DesktopState (state.h).
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "launcher/app.h"
#include "launcher/command_entry.h"
#include "launcher/state.h"
#include "platform/result.h"
#include "platform/startup_store.h"

namespace torvi::launcher {

inline constexpr const char* kStartupMarkerName = "startup-initialized";
// The folder the earlier edition kept its marker in, beside this edition's.
inline constexpr const char* kEarlierIdentifier = "com.torvimendar.launcher";
inline constexpr std::size_t kMaxStartupCommandUnits = 260;

struct StartupStatus {
  bool enabled = false;
  std::optional<std::string> error;
};

// {"enabled":…,"error":…}
std::string serialize_startup_status(const StartupStatus& status);

// Whether the entry the session goes by is there, names a command and is not switched off by the
// user.
Result<bool> is_startup_enabled(platform::StartupStore& store);
// Enabling writes the entry for the running executable with "--background" (and so clears a
// switch-off); disabling removes it. A path the store cannot start is refused before anything is
// written.
Status write_startup_registration(DesktopState& desktop, bool enabled);
// Once per start: the carry-over of the earlier marker, the first-run enabling and the
// re-registration of a launcher that has moved while start-up is enabled.
Status sync_startup_registration(App& app, DesktopState& desktop);
// The entry's state, with the tray mark set from it.
Result<StartupStatus> read_startup_status(App& app, DesktopState& desktop);
// The body of the command and of the tray menu's check item.
Result<StartupStatus> set_startup(App& app, DesktopState& desktop, bool enabled);

// The table entries of `set_startup` and `startup_status`, both inline.
std::vector<CommandEntry> startup_commands();

}  // namespace torvi::launcher

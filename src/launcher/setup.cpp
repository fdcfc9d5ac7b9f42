/*
 * Builds the launcher's run state from the command line and the executable's location, then brings
 * up the tray and the window. setup_launcher first finds the project root (an explicit
 * --project-root, or a bounded upward search for the marker file) and the service executable
 * (beside the launcher, else in the resource folder), and stores both in a fresh NativeState. It
 * then creates the update states, stops at "--quit", removes two text files that sit beside a
 * service executable, builds the tray, and syncs the start-up entry. The service lookup is kept as
 * a Result rather than returned, so a missing service does not stop setup.
 */
#include "launcher/setup.h"

#include <algorithm>
#include <memory>
#include <system_error>

#include "config/app_config.h"
#include "game/game_update_status.h"
#include "game/layout.h"
#include "launcher/startup.h"
#include "launcher/state.h"
#include "launcher/tray.h"
#include "launcher/window_events.h"
#include "platform/file.h"
#include "platform/paths.h"
#include "update/launcher_update_status.h"
#include "update/result_file.h"

namespace fs = std::filesystem;

namespace torvi::launcher {
namespace {

constexpr int kProjectRootSearchDepth = 6;  // the executable's folder and its five nearest ancestors

// Any failure to resolve the path becomes one user-facing sentence, and the platform's own reason
// is dropped.
Result<fs::path> canonical_root(const fs::path& candidate) {
  auto canonical = platform::canonical_path(candidate);
  if (!canonical) return fail("Cannot access the game runtime.");
  return *canonical;
}

}  // namespace

bool is_file(const fs::path& path) {
  auto kind = platform::stat_kind(path);
  return kind && *kind == platform::EntryKind::regular;
}

bool has_argument(const std::vector<std::string>& args, std::string_view arg) {
  return std::find(args.begin(), args.end(), arg) != args.end();
}

// An explicit --project-root always wins and is never followed by the search: a flag with no
// value, or a folder without the marker, fails outright. The flag must be a whole argument, so
// "--project-root=x" does not count. Example: for a launcher in R/bin/x64 with the marker under
// R/config, the search checks x64, then bin, then R, and returns R's canonical path.
Result<fs::path> find_project_root(const std::vector<std::string>& args, const fs::path& executable_folder) {
  auto flag = std::find(args.begin(), args.end(), "--project-root");
  if (flag != args.end()) {
    if (std::next(flag) == args.end()) return fail("Missing project-root path.");
    fs::path candidate = *std::next(flag);
    if (!is_file(candidate / kProjectMarker)) return fail("The selected runtime has no config/remote-launcher.json.");
    return canonical_root(candidate);
  }
  fs::path candidate = executable_folder;
  for (int i = 0; i < kProjectRootSearchDepth; ++i) {
    if (is_file(candidate / kProjectMarker)) return canonical_root(candidate);
    fs::path parent = candidate.parent_path();
    // At the filesystem root the parent is the path itself, and for a bare relative name it is
    // empty, so the walk stops there and does not repeat the same folder.
    if (parent.empty() || parent == candidate) break;
    candidate = parent;
  }
  return fail("Keep the launcher with the TORVI runtime, or start it with --project-root pointing to that runtime.");
}

// The folder beside the executable is tried first. The resource folder is tried only when the app
// could give one, and its own error is replaced by the missing-service sentence.
Result<fs::path> find_service_executable(const fs::path& executable_folder, const Result<fs::path>& resource_folder) {
  fs::path beside = executable_folder / config::kServiceFileName;
  if (is_file(beside)) return beside;
  if (resource_folder) {
    fs::path in_resources = *resource_folder / config::kServiceFileName;
    if (is_file(in_resources)) return in_resources;
  }
  return fail(kMissingServiceMessage);
}

Status setup_launcher(App& app, LauncherContext& context, const SetupInputs& inputs) {
  auto executable = inputs.current_executable();
  if (!executable) return fail(executable.error());
  const fs::path executable_folder = executable->parent_path();

  auto native = std::make_shared<NativeState>();
  // Where the installation lives is resolved here, once, for the whole run.
  native->service.places = std::make_shared<const game::InstallationPlaces>(
      game::resolve_installation_places(find_project_root(inputs.args, executable_folder)));
  native->service.service_executable = find_service_executable(executable_folder, app.resource_folder());
  // The native state goes into the context before any later step can fail, so a failure or
  // "--quit" still leaves the service bridge reachable.
  context.native = std::move(native);

  std::optional<fs::path> launcher_folder;
  // An empty parent (a bare executable name) is passed on as no folder rather than as the current
  // directory.
  if (!executable_folder.empty()) launcher_folder = executable_folder;
  context.updates = update::create_updates(update::read_update_result_message(launcher_folder));
  context.game_updates = std::make_shared<game::GameUpdates>();

  // This returns after the managed state exists but before DesktopState is made, so the commands
  // must cope with a missing desktop.
  if (has_argument(inputs.args, "--quit")) {
    app.request_exit(0);
    return {};
  }

  // The executable is asked for a second time. The two files are removed only where the service
  // file sits beside it, and removal errors, an absent file included, are ignored.
  if (auto again = inputs.current_executable(); again && !again->parent_path().empty()) {
    const fs::path folder = again->parent_path();
    if (is_file(folder / config::kServiceFileName)) {
      std::error_code ignored;
      fs::remove(folder / "README.txt", ignored);
      fs::remove(folder / "SHA256SUMS.txt", ignored);
    }
  }

  if (!inputs.startup_store) return fail("The launcher was set up without its start-up store.");
  if (auto menu = build_tray_menu(app); !menu) return menu;
  auto desktop = std::make_shared<DesktopState>();
  desktop->startup_item = kStartupItemId;
  desktop->store = inputs.startup_store;
  desktop->current_executable = inputs.current_executable;
  context.desktop = desktop;
  // The icon's handlers copy the context, so context.desktop must already be assigned for the menu
  // handler to reach DesktopState.
  if (auto icon = build_tray_icon(app, context); !icon) return icon;

  // A failed sync does not fail setup: its sentence is kept in last_error, where the start-up
  // status reports it.
  if (auto synced = sync_startup_registration(app, *desktop); !synced) {
    desktop->last_error.update(
        [&](std::optional<std::string>& error) { error = "Windows startup could not be enabled: " + synced.error(); });
  }
  (void)read_startup_status(app, *desktop);  // only for the tray mark

  if (has_argument(inputs.args, "--background")) {
    keep_in_background(app);
  } else {
    show_main_window(app);
  }
  return {};
}

}  // namespace torvi::launcher

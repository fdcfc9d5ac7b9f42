/*
 * Runs the game's install, update check and uninstall for the page and writes their outcomes into
 * the shared game update record. Install and uninstall take the native state's operation flag
 * through OperationGuard and are refused if it is already held, while the update check only reads
 * that flag. Both consult the service under the service lock: install needs a signed-in player and
 * no running game, and uninstall needs no running game. Failures after the flag is taken are
 * written to the record as phase "error" before returning, and game_commands exposes the five
 * commands.
 */
#include "launcher/game_commands.h"

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "common/json.h"
#include "common/operation_guard.h"
#include "game/uninstall.h"
#include "game/update_check.h"
#include "launcher/context.h"
#include "launcher/service_bridge.h"

namespace torvi::launcher {
namespace {

constexpr const char* kConfirmFirst = "Confirm uninstalling the game first.";
constexpr const char* kWaitForOperation = "Wait for the current installation or update to finish.";
constexpr const char* kCloseTheGame = "Close the game before uninstalling.";
constexpr const char* kUninstalled = "Game uninstalled. You can install it again whenever you are ready.";

constexpr const char* kNotAuthorized = "Sign in and close the game before installing.";

// A null or missing user name (nobody signed in) fails. active_run must be present, boolean and
// false; anything else gives the same refusal.
bool valid_authorization(const nlohmann::json& reply) {
  const nlohmann::json* username = find_member(reply, "username");
  return username != nullptr && username->is_string() && no_game_runs(reply);
}

// The service's leave to install, then a game folder to install into.
Status authorize_install(NativeState& state, const AuthorizeInstall& authorize) {
  {
    // The lock covers only the authorization exchange, including a supplied authorize callback. It
    // ends before the game folder is looked up.
    std::unique_lock lock(state.service_lock);
    auto reply = authorize ? authorize(state.service)
                           : send_service_request(state.service, "authorize_install", nlohmann::json::object());
    if (!reply) return fail(reply.error());
    if (!valid_authorization(*reply)) return fail(kNotAuthorized);
  }
  // A folder that cannot be resolved stops the install before the record is set to "verifying",
  // passing on its own sentence.
  if (auto game_folder = state.service.places->game_folder(); !game_folder) return fail(game_folder.error());
  return {};
}

}  // namespace

Status install_game(NativeState& state, game::GameUpdates& updates, TaskPool& tasks,
                    const InstallGameOptions& options) {
  OperationGuard operation(state.operation_in_progress);
  if (!operation.held()) return fail(kUpdateAlreadyRunning);
  // The cancel request is reset only after the flag is held, so a refused second install cannot
  // clear the cancel meant for the running one.
  updates.cancel_requested->exchange(false);
  game::GameUpdateRecord& record = *updates.record;

  Status outcome = [&]() -> Status {
    if (auto authorized = authorize_install(state, options.authorize); !authorized) return authorized;
    game::set_game_update_status(record, "verifying", "Checking the signed game catalog...");
    game::InstallOptions install = options.install;
    // A null pool in the options means the command's own task pool.
    if (install.tasks == nullptr) install.tasks = &tasks;
    return catch_as_failure([&] {
      return game::run_game_install(*state.service.places, updates.record, updates.cancel_requested, install);
    });
  }();
  // The guard is still alive here, so the error phase is published while the operation flag is
  // held.
  if (!outcome) game::set_game_update_status(record, "error", outcome.error());
  return outcome;
}

Result<std::string> check_game_update(NativeState& state, game::GameUpdates& updates,
                                      const game::GameSettings& settings) {
  std::shared_ptr<game::GameUpdateRecord> record = updates.record;
  // While an install or uninstall holds the flag, the record is answered as it stands, with no
  // folder lookup or check.
  if (state.operation_in_progress.load()) return game::serialize_game_update_status(record->snapshot());

  auto game_folder = state.service.places->game_folder();
  if (!game_folder) return fail(game_folder.error());

  // The command already runs on a blocking thread, so the job runs here.
  auto check = catch_as_failure([&] { return game::run_game_update_check(*game_folder, settings); });
  if (!check) return fail(check.error());
  // The value record_game_update_check returns is what gets serialised; a failed check above
  // returns before touching the record.
  return game::serialize_game_update_status(game::record_game_update_check(*record, *check));
}

Result<std::string> uninstall_game(NativeState& state, game::GameUpdates& updates, bool confirmed) {
  // Checked before the flag is taken, so an unconfirmed request neither blocks another operation
  // nor touches the record.
  if (!confirmed) return fail(kConfirmFirst);
  OperationGuard operation(state.operation_in_progress);
  if (!operation.held()) return fail(kWaitForOperation);

  const Status removed = [&]() -> Status {
    {
      std::lock_guard lock(state.service_lock);
      // A fresh status exchange confirms that no game runs. The lock is released before the
      // removal, so status queries are not held up by it.
      auto status = send_service_request(state.service, "status", nlohmann::json::object());
      if (!status) return fail(status.error());
      if (!no_game_runs(*status)) return fail(kCloseTheGame);
    }
    // Without a project root the layout carries its sentence.
    const game::InstallationPlaces& places = *state.service.places;
    if (!places.layout) return fail(places.layout.error());
    // The command already runs on a blocking thread, so the job runs here.
    return catch_as_failure([&] { return game::run_game_uninstall(*places.layout); });
  }();

  // The record is updated on both outcomes while the operation flag is still held.
  updates.record->update([&](game::GameUpdateStatus& s) {
    if (removed) {
      // The release just removed is the one to offer again, unless another is offered already.
      if (!s.available) s.available = s.version;
      s.version.reset();
      s.downloaded = 0;
      s.phase = "idle";
      s.message = kUninstalled;
    } else {
      s.phase = "error";
      s.message = removed.error();
    }
  });
  // The error stays on the record and is also the command's sentence.
  if (!removed) return fail(removed.error());
  return std::string(kNullAnswer);
}

std::vector<CommandEntry> game_commands() {
  using Args = const nlohmann::json&;
  using C = const LauncherContext&;
  return {
      {"game_update_status",
       true,
       {},
       [](App&, C context, Args) -> Result<std::string> { return game::game_update_status(*context.game_updates); }},
      {"cancel_game_install",
       true,
       {},
       [](App&, C context, Args) -> Result<std::string> {
         game::cancel_game_install(*context.game_updates);
         return std::string(kNullAnswer);
       }},
      {"install_game",
       false,
       {},
       [](App& app, C context, Args) -> Result<std::string> {
         // install_game gets the app's task pool, which its passes use unless the options name
         // another. The default options send the "authorize_install" exchange through the service
         // bridge.
         if (auto installed = install_game(*context.native, *context.game_updates, app.tasks()); !installed) {
           return fail(installed.error());
         }
         return std::string(kNullAnswer);
       }},
      {"check_game_update",
       false,
       {},
       [](App&, C context, Args) -> Result<std::string> {
         // The default argument supplies the build's game settings.
         return check_game_update(*context.native, *context.game_updates);
       }},
      {"uninstall_game",
       false,
       {{"confirmed", ArgType::boolean}},
       [](App&, C context, Args args) -> Result<std::string> {
         // The dispatcher has already checked that "confirmed" is a boolean, so bool_arg finds
         // one.
         return uninstall_game(*context.native, *context.game_updates, bool_arg(args, "confirmed"));
       }},
  };
}

}  // namespace torvi::launcher

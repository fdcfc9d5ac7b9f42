/*
 * Runs the launcher's own update through the update module: an adapter answers the module's
 * questions with service requests and exits through the shell, and the install shares the native
 * state's flags and service lock with the graceful exit. The command table wraps status, check and
 * install.
 */
#include "launcher/update_commands.h"

#include "common/json.h"
#include "launcher/context.h"
#include "launcher/service_bridge.h"
#include "update/check.h"

namespace torvi::launcher {
namespace {

// The service's answers and the application's exit, as the install asks for them.
class LauncherAdapter final : public update::LauncherSide {
 public:
  // Keeps references only, so the bridge and the App must outlive the adapter, which lives for one
  // install call.
  LauncherAdapter(ServiceBridge& service, App& app) : service_(service), app_(app) {}

  // An unanswered "status" request comes back as the error, not as false.
  Result<bool> no_game_runs() override {
    auto reply = send_service_request(service_, "status", nlohmann::json::object());
    if (!reply) return fail(reply.error());
    return launcher::no_game_runs(*reply);
  }

  // Sends the same "shutdown" request as the graceful exit; a failed exchange is an error, while a
  // missing, non-boolean or false can_close gives false.
  Result<bool> service_may_close() override {
    auto reply = send_service_request(service_, "shutdown", nlohmann::json::object());
    if (!reply) return fail(reply.error());
    // Only the JSON value true lets the update go on.
    const nlohmann::json* can_close = find_member(*reply, "can_close");
    return can_close != nullptr && can_close->is_boolean() && can_close->get<bool>();
  }

  void exit_application() override { app_.request_exit(0); }

 private:
  ServiceBridge& service_;
  App& app_;
};

}  // namespace

Status install_launcher_update(NativeState& state, update::Updates& updates, App& app,
                               const update::InstallUpdateOptions& options) {
  LauncherAdapter launcher(state.service, app);
  // Built from the same flags and mutex that run_graceful_exit checks and takes.
  const update::SharedFlags flags{state.operation_in_progress, state.exit_in_progress, state.service_lock};
  return update::install_launcher_update(launcher, flags, updates, options);
}

std::vector<CommandEntry> launcher_update_commands() {
  using Args = const nlohmann::json&;
  using C = const LauncherContext&;
  // The second field is true only for the status entry, which runs inline; the check and the
  // install run as tasks.
  return {
      {"launcher_update_status",
       true,
       {},
       [](App&, C context, Args) -> Result<std::string> { return update::launcher_update_status(*context.updates); }},
      {"check_launcher_update",
       false,
       {{"by_player", ArgType::boolean}},
       [](App&, C context, Args args) -> Result<std::string> {
         const auto start = bool_arg(args, "by_player") ? update::CheckStart::by_player : update::CheckStart::automatic;
         return update::check_launcher_update(*context.updates, update::launcher_update_settings_from_build(), start);
       }},
      {"install_launcher_update",
       false,
       {},
       [](App& app, C context, Args) -> Result<std::string> {
         // Uses the default install options; a success answers null although the application is by
         // then exiting.
         if (auto installed = install_launcher_update(*context.native, *context.updates, app); !installed) {
           return fail(installed.error());
         }
         return std::string(kNullAnswer);
       }},
  };
}

}  // namespace torvi::launcher

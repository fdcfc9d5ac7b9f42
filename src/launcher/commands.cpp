#include "launcher/commands.h"

#include <memory>

#include "common/task_pool.h"
#include "game/game_update_status.h"
#include "launcher/community_links.h"
#include "launcher/game_commands.h"
#include "launcher/launcher_status.h"
#include "launcher/self_update.h"
#include "launcher/startup.h"
#include "launcher/state.h"
#include "launcher/window_events.h"
#include "platform/opener.h"
#include "update/check.h"
#include "update/launcher_update_status.h"

namespace torvi::launcher {
namespace {

constexpr std::size_t kMinNameLength = 4;
constexpr std::size_t kMaxNameLength = 23;
constexpr const char* kNull = "null";

template <class T>
Result<std::shared_ptr<T>> managed(App& app, std::string_view command, std::string_view type_name) {
  auto object = app.state().get<T>();
  if (!object) {
    return fail("The command " + std::string(command) + " needs the state " + std::string(type_name) +
                ", which is not registered.");
  }
  return object;
}

std::string arg(const nlohmann::json& args, const char* key) { return args.at(key).get<std::string>(); }

// A command answered with the service's LauncherStatus.
template <class F>
CommandBody status_command(std::string_view name, F body) {
  return [name, body](App& app, const nlohmann::json& args) -> Result<std::string> {
    auto native = managed<NativeState>(app, name, "NativeState");
    if (!native) return fail(native.error());
    auto status = body(**native, args);
    if (!status) return fail(status.error());
    return serialize_launcher_status(*status);
  };
}

// A command that answers null once its body has run.
template <class F>
CommandBody null_command(F body) {
  return [body](App& app, const nlohmann::json&) -> Result<std::string> {
    body(app);
    return std::string(kNull);
  };
}

std::vector<CommandEntry> make_table() {
  using A = ArgType;
  std::vector<CommandEntry> t;
  t.push_back({"launcher_status", false, {},
               status_command("launcher_status", [](NativeState& n, const nlohmann::json&) { return launcher_status(n); })});
  t.push_back({"register", false, {{"username", A::string}, {"password", A::string}, {"confirmation", A::string}},
               status_command("register", [](NativeState& n, const nlohmann::json& a) {
                 return register_account(n, arg(a, "username"), arg(a, "password"), arg(a, "confirmation"));
               })});
  t.push_back({"sign_in", false, {{"username", A::string}, {"password", A::string}},
               status_command("sign_in", [](NativeState& n, const nlohmann::json& a) {
                 return sign_in(n, arg(a, "username"), arg(a, "password"));
               })});
  t.push_back({"sign_out", false, {},
               status_command("sign_out", [](NativeState& n, const nlohmann::json&) { return sign_out(n); })});
  t.push_back({"play", false, {}, status_command("play", [](NativeState& n, const nlohmann::json&) { return play(n); })});
  t.push_back({"stop_game", false, {},
               status_command("stop_game", [](NativeState& n, const nlohmann::json&) { return stop_game(n); })});
  t.push_back({"open_game_folder", false, {}, status_command("open_game_folder", [](NativeState& n, const nlohmann::json&) {
                 return open_game_folder(n);
               })});
  t.push_back({"open_security_check", false, {},
               status_command("open_security_check",
                              [](NativeState& n, const nlohmann::json&) { return open_security_check(n); })});
  t.push_back({"close_launcher", false, {}, null_command(close_launcher)});
  t.push_back({"exit_launcher", false, {}, null_command(exit_launcher)});
  t.push_back({"set_startup", true, {{"enabled", A::boolean}},
               [](App& app, const nlohmann::json& a) -> Result<std::string> {
                 auto desktop = managed<DesktopState>(app, "set_startup", "DesktopState");
                 if (!desktop) return fail(desktop.error());
                 auto status = set_startup(app, **desktop, a.at("enabled").get<bool>());
                 if (!status) return fail(status.error());
                 return serialize_startup_status(*status);
               }});
  t.push_back({"startup_status", true, {}, [](App& app, const nlohmann::json&) -> Result<std::string> {
                 auto desktop = managed<DesktopState>(app, "startup_status", "DesktopState");
                 if (!desktop) return fail(desktop.error());
                 auto status = read_startup_status(app, **desktop);
                 if (!status) return fail(status.error());
                 return serialize_startup_status(*status);
               }});
  t.push_back({"open_community_link", true, {{"link", A::string}},
               [](App&, const nlohmann::json& a) -> Result<std::string> {
                 if (auto opened = open_community_link(arg(a, "link"), platform::open_with_default_handler); !opened) {
                   return fail(opened.error());
                 }
                 return std::string(kNull);
               }});
  t.push_back({"game_update_status", true, {}, [](App& app, const nlohmann::json&) -> Result<std::string> {
                 auto updates = managed<game::GameUpdates>(app, "game_update_status", "GameUpdates");
                 if (!updates) return fail(updates.error());
                 return game::game_update_status(**updates);
               }});
  t.push_back({"cancel_game_install", true, {}, [](App& app, const nlohmann::json&) -> Result<std::string> {
                 auto updates = managed<game::GameUpdates>(app, "cancel_game_install", "GameUpdates");
                 if (!updates) return fail(updates.error());
                 game::cancel_game_install(**updates);
                 return std::string(kNull);
               }});
  t.push_back({"install_game", false, {}, [](App& app, const nlohmann::json&) -> Result<std::string> {
                 auto native = managed<NativeState>(app, "install_game", "NativeState");
                 if (!native) return fail(native.error());
                 auto updates = managed<game::GameUpdates>(app, "install_game", "GameUpdates");
                 if (!updates) return fail(updates.error());
                 if (auto installed = install_game(**native, **updates, app.tasks()); !installed) {
                   return fail(installed.error());
                 }
                 return std::string(kNull);
               }});
  t.push_back({"check_game_update", false, {}, [](App& app, const nlohmann::json&) -> Result<std::string> {
                 auto native = managed<NativeState>(app, "check_game_update", "NativeState");
                 if (!native) return fail(native.error());
                 auto updates = managed<game::GameUpdates>(app, "check_game_update", "GameUpdates");
                 if (!updates) return fail(updates.error());
                 return check_game_update(**native, **updates);
               }});
  t.push_back({"uninstall_game", false, {{"confirmed", A::boolean}},
               [](App& app, const nlohmann::json& a) -> Result<std::string> {
                 auto native = managed<NativeState>(app, "uninstall_game", "NativeState");
                 if (!native) return fail(native.error());
                 auto updates = managed<game::GameUpdates>(app, "uninstall_game", "GameUpdates");
                 if (!updates) return fail(updates.error());
                 return uninstall_game(**native, **updates, a.at("confirmed").get<bool>());
               }});
  t.push_back({"launcher_update_status", true, {},
               [](App& app, const nlohmann::json&) -> Result<std::string> {
                 auto updates = managed<update::Updates>(app, "launcher_update_status", "Updates");
                 if (!updates) return fail(updates.error());
                 return update::launcher_update_status(**updates);
               }});
  t.push_back({"check_launcher_update", false, {}, [](App& app, const nlohmann::json&) -> Result<std::string> {
                 auto updates = managed<update::Updates>(app, "check_launcher_update", "Updates");
                 if (!updates) return fail(updates.error());
                 return update::check_launcher_update(**updates);
               }});
  t.push_back({"install_launcher_update", false, {}, [](App& app, const nlohmann::json&) -> Result<std::string> {
                 auto native = managed<NativeState>(app, "install_launcher_update", "NativeState");
                 if (!native) return fail(native.error());
                 auto updates = managed<update::Updates>(app, "install_launcher_update", "Updates");
                 if (!updates) return fail(updates.error());
                 if (auto installed = install_launcher_update(**native, **updates, app); !installed) {
                   return fail(installed.error());
                 }
                 return std::string(kNull);
               }});
  return t;
}

const char* json_type_name(const nlohmann::json& value) {
  if (value.is_null()) return "null";
  if (value.is_boolean()) return "a boolean";
  if (value.is_number()) return "a number";
  if (value.is_string()) return "a string";
  if (value.is_array()) return "an array";
  return "an object";
}

void run(const CommandEntry& entry, App& app, const CommandCall& call) {
  if (auto checked = check_command_args(entry, call.args); !checked) {
    call.responder->reject(checked.error());
    return;
  }
  auto answer = entry.body(app, call.args);
  if (answer) {
    call.responder->resolve(std::move(*answer));
  } else {
    call.responder->reject(std::move(answer.error()));
  }
}

}  // namespace

const std::vector<CommandEntry>& command_table() {
  static const std::vector<CommandEntry> table = make_table();
  return table;
}

const CommandEntry* find_command(std::string_view name) {
  if (name.size() < kMinNameLength || name.size() > kMaxNameLength) return nullptr;
  for (const auto& entry : command_table()) {
    if (entry.name.size() == name.size() && entry.name == name) return &entry;
  }
  return nullptr;
}

Status check_command_args(const CommandEntry& entry, const nlohmann::json& args) {
  const std::string command(entry.name);
  if (!args.is_object()) return fail("The arguments of the command " + command + " are not a JSON object.");
  for (const auto& arg : entry.args) {
    const std::string key(arg.key);
    auto it = args.find(key);
    if (it == args.end()) return fail("The command " + command + " is missing its argument " + key + ".");
    bool ok = arg.type == ArgType::string ? it->is_string() : it->is_boolean();
    if (!ok) {
      return fail("The argument " + key + " of the command " + command + " must be " +
                  (arg.type == ArgType::string ? "a string" : "a boolean") + ", not " + json_type_name(*it) + ".");
    }
  }
  return {};
}

bool dispatch_command(App& app, CommandCall call) {
  const CommandEntry* entry = find_command(call.name);
  if (entry == nullptr) return false;
  if (entry->runs_inline) {
    run(*entry, app, call);
  } else {
    // Command tasks wait on the service lock and on their jobs, so they run where waiting is allowed.
    (void)app.tasks().spawn_blocking([entry, &app, call = std::move(call)]() { run(*entry, app, call); });
  }
  return true;
}

}  // namespace torvi::launcher

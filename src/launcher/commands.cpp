/*
 * Builds the single command table from each feature's entries and dispatches the page's calls
 * against it. dispatch_command looks the name up, then runs the entry on the calling thread or
 * hands a copy of the call to a blocking task. Either way, run checks the arguments against the
 * entry's rules before the body runs, and it answers the responder on each path with either the
 * body's JSON or a sentence. Unknown names make dispatch_command return false and answer nothing.
 */
#include "launcher/commands.h"

#include <initializer_list>
#include <memory>

#include "common/task_pool.h"
#include "launcher/account_commands.h"
#include "launcher/community_links.h"
#include "launcher/game_commands.h"
#include "launcher/startup.h"
#include "launcher/update_commands.h"
#include "launcher/window_events.h"

namespace torvi::launcher {
namespace {

// A quick bound before the scan: a name shorter than 4 or longer than 23 characters is refused
// without looking at the table.
constexpr std::size_t kMinNameLength = 4;
constexpr std::size_t kMaxNameLength = 23;

// The features' entries one after the other, each feature's in its own order.
std::vector<CommandEntry> joined(std::initializer_list<std::vector<CommandEntry>> parts) {
  std::vector<CommandEntry> table;
  // Copies each feature's entries in turn. find_command returns the first match, so a name
  // repeated across features would resolve to the earlier feature's entry.
  for (const auto& part : parts) table.insert(table.end(), part.begin(), part.end());
  return table;
}

// Names with their article, for sentences such as "must be a string, not a number."
const char* json_type_name(const nlohmann::json& value) {
  if (value.is_null()) return "null";
  if (value.is_boolean()) return "a boolean";
  if (value.is_number()) return "a number";
  if (value.is_string()) return "a string";
  if (value.is_array()) return "an array";
  return "an object";
}

void run(const CommandEntry& entry, App& app, const LauncherContext& context, const CommandCall& call) {
  if (auto checked = check_command_args(entry, call.args); !checked) {
    call.responder->reject(checked.error());
    return;
  }
  auto answer = entry.body(app, context, call.args);
  if (answer) {
    call.responder->resolve(std::move(*answer));
  } else {
    call.responder->reject(std::move(answer.error()));
  }
}

}  // namespace

const std::vector<CommandEntry>& command_table() {
  // A function-local static, initialised once even if several threads call this first. The
  // pointers find_command returns into it stay valid for the rest of the program.
  static const std::vector<CommandEntry> table =
      joined({account_commands(), window_commands(), startup_commands(), community_link_commands(), game_commands(),
              launcher_update_commands()});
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
    // Only the listed keys are checked; extra members in the argument object are allowed.
    bool ok = arg.type == ArgType::string ? it->is_string() : it->is_boolean();
    if (!ok) {
      return fail("The argument " + key + " of the command " + command + " must be " +
                  (arg.type == ArgType::string ? "a string" : "a boolean") + ", not " + json_type_name(*it) + ".");
    }
  }
  return {};
}

bool dispatch_command(App& app, const LauncherContext& context, CommandCall call) {
  const CommandEntry* entry = find_command(call.name);
  if (entry == nullptr) return false;
  if (entry->runs_inline) {
    run(*entry, app, context, call);
  } else {
    // Command tasks wait on the service lock and on their jobs, so they run where waiting is allowed.
    (void)app.tasks().spawn_blocking(
        [entry, &app, context, call = std::move(call)]() { run(*entry, app, context, call); });
  }
  return true;
}

}  // namespace torvi::launcher

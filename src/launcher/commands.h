// The command dispatcher: matches the page's command names, checks their arguments and runs
// each command inline or as a task on the runtime.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "launcher/app.h"

namespace torvi::launcher {

enum class ArgType { string, boolean };
struct ArgumentRule {
  std::string_view key;
  ArgType type;
};

// A command body: the checked arguments in, the JSON text of its answer or its sentence out.
using CommandBody = std::function<Result<std::string>(App&, const nlohmann::json& args)>;

struct CommandEntry {
  std::string_view name;
  bool runs_inline;
  std::vector<ArgumentRule> args;
  CommandBody body;
};

// The 21 commands.
const std::vector<CommandEntry>& command_table();
const CommandEntry* find_command(std::string_view name);

// Checks `args` against `entry`: the first missing or ill-typed argument is refused.
Status check_command_args(const CommandEntry& entry, const nlohmann::json& args);

// The handler the shell calls for every command of the page.
bool dispatch_command(App& app, CommandCall call);

}  // namespace torvi::launcher

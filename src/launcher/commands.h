// The command dispatcher: matches the page's command names, checks their arguments and runs
// each command inline or as a task on the task pool.
#pragma once

#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "launcher/app.h"
#include "launcher/command_entry.h"
#include "launcher/context.h"
#include "platform/result.h"

namespace torvi::launcher {

// The 21 commands, joined from the entries each feature contributes.
const std::vector<CommandEntry>& command_table();
const CommandEntry* find_command(std::string_view name);

// Checks `args` against `entry`: the first missing or ill-typed argument is refused.
Status check_command_args(const CommandEntry& entry, const nlohmann::json& args);

// The handler the shell calls for every command of the page, once the setup step has filled
// `context`. A task keeps its own copy of the context's pointers.
bool dispatch_command(App& app, const LauncherContext& context, CommandCall call);

}  // namespace torvi::launcher

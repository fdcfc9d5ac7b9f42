// One entry of the command table: the page's command name, whether it runs inline, the arguments
// it reads, and its body. Each feature contributes the entries of its own commands.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "launcher/app.h"
#include "platform/result.h"

namespace torvi::launcher {

struct LauncherContext;  // context.h

enum class ArgType { string, boolean };
struct ArgumentRule {
  std::string_view key;
  ArgType type;
};

// A command body: the checked arguments in, the JSON text of its answer or its sentence out.
using CommandBody = std::function<Result<std::string>(App&, const LauncherContext&, const nlohmann::json& args)>;

struct CommandEntry {
  std::string_view name;
  bool runs_inline;
  std::vector<ArgumentRule> args;
  CommandBody body;
};

// The answer of a command that answers nothing.
inline constexpr const char* kNullAnswer = "null";

// An argument the dispatcher has already checked to be there with its type.
inline std::string string_arg(const nlohmann::json& args, const char* key) { return args.at(key).get<std::string>(); }
inline bool bool_arg(const nlohmann::json& args, const char* key) { return args.at(key).get<bool>(); }

}  // namespace torvi::launcher

// Writes what the page may call, as the launcher sees it, for compare.mjs: every command of the
// table and every shell operation granted to the window "main", each with its argument keys and
// JSON types, as one JSON object {"name": {"key": "string" | "boolean"}}.
#include <iostream>

#include <nlohmann/json.hpp>

#include "config/app_config.h"
#include "launcher/commands.h"

int main() {
  using torvi::launcher::ArgType;
  nlohmann::json callable = nlohmann::json::object();
  for (const auto& entry : torvi::launcher::command_table()) {
    nlohmann::json args = nlohmann::json::object();
    for (const auto& arg : entry.args) args[std::string(arg.key)] = arg.type == ArgType::string ? "string" : "boolean";
    callable[std::string(entry.name)] = args;
  }
  // The shell's window operations take no arguments.
  const auto config = torvi::config::build_application_config();
  for (const auto& capability : config.capabilities) {
    for (const auto& op : capability.permissions) {
      if (torvi::config::capability_allows(config, "main", op)) callable[op] = nlohmann::json::object();
    }
  }
  std::cout << callable.dump() << "\n";
  return 0;
}

// The service's view of the player and the game (LauncherStatus), and the eight status, account
// and play commands that ask the service for it. Each command blocks while it waits for the
// service lock and for the exchange (at most 90 seconds once it holds the lock).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "launcher/command_entry.h"
#include "launcher/service_bridge.h"
#include "launcher/state.h"
#include "platform/result.h"

namespace torvi::launcher {

struct LauncherStatus {
  std::optional<std::string> username;  // null: nobody is signed in
  bool active_run = false;
  bool can_play = false;
  bool game_installed = false;
  bool game_files_present = false;
  std::optional<std::string> runtime_issue;
  std::string phase;
  std::string message;
  std::string server;
  bool security_check_required = false;
};

inline constexpr const char* kInvalidCredentialsMessage = "Enter a valid username and password.";
inline constexpr const char* kWaitForUpdateMessage = "Wait for the launcher update to finish.";
inline constexpr const char* kInvalidStateMessage = "The launcher returned an invalid state.";

// Reads the `data` of a service reply; unknown members are ignored. The error is
// kInvalidStateMessage.
Result<LauncherStatus> read_launcher_status(const nlohmann::json& data);
// Compact JSON, all ten members in declared order; absent texts as null.
std::string serialize_launcher_status(const LauncherStatus& status);

// Refuses an empty or over-long user name (after trimming Unicode white space) or password, and
// a NUL in either, with kInvalidCredentialsMessage. Lengths count code points.
Status validate_credentials(std::string_view username, std::string_view password);

// Holds the service lock from the flag checks through the exchange and the reading of the record.
Result<LauncherStatus> request_launcher_status(NativeState& state, std::string_view action, nlohmann::json data,
                                               const ServiceRequestOptions& options = {});

// The commands; arguments are the page's strings, already checked to be strings.
Result<LauncherStatus> launcher_status(NativeState& state);
Result<LauncherStatus> sign_in(NativeState& state, std::string_view username, std::string_view password);
Result<LauncherStatus> register_account(NativeState& state, std::string_view username, std::string_view password,
                                        std::string_view confirmation);
Result<LauncherStatus> sign_out(NativeState& state);
Result<LauncherStatus> play(NativeState& state);
Result<LauncherStatus> stop_game(NativeState& state);
Result<LauncherStatus> open_game_folder(NativeState& state);
Result<LauncherStatus> open_security_check(NativeState& state);

// The table entries of the eight commands, each a task answered with the LauncherStatus.
std::vector<CommandEntry> account_commands();

}  // namespace torvi::launcher

/*
 * Turns the page's account, status and play commands into service requests, and turns the
 * service's replies into LauncherStatus values. Each public command funnels into
 * request_launcher_status. That function takes the native state's service lock and refuses while
 * an exit is under way, or while an operation is under way unless the action is "status". It then
 * sends the action through send_service_request and reads the reply's data with
 * read_launcher_status. Sign-in and registration check the credentials locally first, and
 * account_commands wraps each command in a task entry that answers the status serialised back to
 * JSON text.
 */
#include "launcher/account_commands.h"

#include <mutex>

#include "common/json.h"
#include "common/text.h"
#include "launcher/context.h"

namespace torvi::launcher {
namespace {

using nlohmann::json;

// Both limits count code points, not bytes: a trimmed user name of 64 four-byte characters (256
// bytes) passes, while 65 single-byte letters fail.
constexpr std::size_t kMaxUsernameCodePoints = 64;
constexpr std::size_t kMaxPasswordCodePoints = 1024;

// A task command answered with the service's LauncherStatus.
template <class F>
CommandEntry status_command(std::string_view name, std::vector<ArgumentRule> args, F body) {
  // The body sees only the native state and the already checked arguments. A failure's sentence
  // passes through unchanged, and a status is answered as the compact JSON from
  // serialize_launcher_status.
  auto answer = [body](App&, const LauncherContext& context, const json& a) -> Result<std::string> {
    auto status = body(*context.native, a);
    if (!status) return fail(status.error());
    return serialize_launcher_status(*status);
  };
  // runs_inline is false, so the dispatcher hands each of these commands to a blocking task, where
  // waiting on the service lock is allowed.
  return {name, false, std::move(args), std::move(answer)};
}

// The user name is sent trimmed, as validate_credentials measured it. The password goes exactly as
// typed, so leading or trailing spaces in it count.
json credentials_data(std::string_view username, std::string_view password) {
  return json{{"password", std::string(password)}, {"username", std::string(trim_unicode_white_space(username))}};
}

}  // namespace

Result<LauncherStatus> read_launcher_status(const json& data) {
  // The record reader requires none of the ten members. Of the reads below, only the one for
  // game_files_present is skipped when that member is absent, which leaves the field at its
  // default false.
  auto record = read_record(data,
                            {"username", "active_run", "can_play", "game_installed", "game_files_present",
                             "runtime_issue", "phase", "message", "server", "security_check_required"},
                            RecordForm{UnknownMembers::ignore, /*all_required=*/false});
  // A shape the record reader refuses and a member of the wrong type give the same sentence, so
  // the page never learns which member was wrong.
  if (!record) return fail(kInvalidStateMessage);
  const Record& r = *record;
  LauncherStatus status;
  bool valid = r.read("username", status.username) && r.read("active_run", status.active_run) &&
               r.read("can_play", status.can_play) && r.read("game_installed", status.game_installed) &&
               (r.get("game_files_present") == nullptr || r.read("game_files_present", status.game_files_present)) &&
               r.read("runtime_issue", status.runtime_issue) && r.read("phase", status.phase) &&
               r.read("message", status.message) && r.read("server", status.server) &&
               r.read("security_check_required", status.security_check_required);
  if (!valid) return fail(kInvalidStateMessage);
  return status;
}

std::string serialize_launcher_status(const LauncherStatus& status) {
  auto text_or_null = [](const std::optional<std::string>& text) {
    return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
  };
  // ordered_json keeps insertion order, so the members come out in the order written below, which
  // is the struct's order.
  nlohmann::ordered_json record = nlohmann::ordered_json::object();
  record["username"] = text_or_null(status.username);
  record["active_run"] = status.active_run;
  record["can_play"] = status.can_play;
  record["game_installed"] = status.game_installed;
  record["game_files_present"] = status.game_files_present;
  record["runtime_issue"] = text_or_null(status.runtime_issue);
  record["phase"] = status.phase;
  record["message"] = status.message;
  record["server"] = status.server;
  record["security_check_required"] = status.security_check_required;
  return write_json_ordered(record);
}

Status validate_credentials(std::string_view username, std::string_view password) {
  // Emptiness and the user-name limit are judged on the trimmed name, so a name of only spaces is
  // refused as empty. The NUL check below still looks at the untrimmed text.
  const std::string_view trimmed = trim_unicode_white_space(username);
  if (trimmed.empty() || password.empty()) return fail(kInvalidCredentialsMessage);
  if (code_point_count(trimmed) > kMaxUsernameCodePoints) return fail(kInvalidCredentialsMessage);
  if (code_point_count(password) > kMaxPasswordCodePoints) return fail(kInvalidCredentialsMessage);
  if (username.find('\0') != std::string_view::npos || password.find('\0') != std::string_view::npos) {
    return fail(kInvalidCredentialsMessage);
  }
  return {};
}

Result<LauncherStatus> request_launcher_status(NativeState& state, std::string_view action, json data,
                                               const ServiceRequestOptions& options) {
  // Exchanges made under this lock cannot interleave their request and reply lines on the service
  // pipes. The lock is held through reading the reply.
  std::lock_guard lock(state.service_lock);
  // Read only once the lock is held: a request that queued behind an update's hand-off must see
  // the flag that hand-off raised.
  if (state.exit_in_progress.load()) return fail(kWaitForUpdateMessage);
  // While another operation holds the flag, only the plain status query goes through, so the page
  // can keep polling. Every other action is refused with the update sentence.
  if (state.operation_in_progress.load() && action != "status") return fail(kWaitForUpdateMessage);
  // A send failure or a refused reply passes its sentence on. A successful reply's data must still
  // read as a whole status.
  auto reply = send_service_request(state.service, action, std::move(data), options);
  if (!reply) return fail(reply.error());
  return read_launcher_status(*reply);
}

Result<LauncherStatus> launcher_status(NativeState& state) {
  return request_launcher_status(state, "status", json::object());
}

Result<LauncherStatus> sign_in(NativeState& state, std::string_view username, std::string_view password) {
  // Checked before any request, so an invalid pair never takes the service lock or reaches the
  // service.
  if (auto valid = validate_credentials(username, password); !valid) return fail(valid.error());
  return request_launcher_status(state, "login", credentials_data(username, password));
}

Result<LauncherStatus> register_account(NativeState& state, std::string_view username, std::string_view password,
                                        std::string_view confirmation) {
  if (auto valid = validate_credentials(username, password); !valid) return fail(valid.error());
  // Compared only after the shared checks pass, byte for byte, with neither string trimmed.
  if (password != confirmation) return fail("The passwords do not match.");
  return request_launcher_status(state, "register", credentials_data(username, password));
}

Result<LauncherStatus> sign_out(NativeState& state) { return request_launcher_status(state, "logout", json::object()); }
Result<LauncherStatus> play(NativeState& state) { return request_launcher_status(state, "play", json::object()); }
Result<LauncherStatus> stop_game(NativeState& state) { return request_launcher_status(state, "stop", json::object()); }
Result<LauncherStatus> open_game_folder(NativeState& state) {
  return request_launcher_status(state, "open_game_folder", json::object());
}
Result<LauncherStatus> open_security_check(NativeState& state) {
  return request_launcher_status(state, "open_security_check", json::object());
}

std::vector<CommandEntry> account_commands() {
  using A = ArgType;
  using S = NativeState;
  // Eight task entries. The argument rules listed here are what the dispatcher checks before these
  // lambdas call string_arg, so those lookups find strings.
  return {
      status_command("launcher_status", {}, [](S& n, const json&) { return launcher_status(n); }),
      status_command("register", {{"username", A::string}, {"password", A::string}, {"confirmation", A::string}},
                     [](S& n, const json& a) {
                       return register_account(n, string_arg(a, "username"), string_arg(a, "password"),
                                               string_arg(a, "confirmation"));
                     }),
      status_command(
          "sign_in", {{"username", A::string}, {"password", A::string}},
          [](S& n, const json& a) { return sign_in(n, string_arg(a, "username"), string_arg(a, "password")); }),
      status_command("sign_out", {}, [](S& n, const json&) { return sign_out(n); }),
      status_command("play", {}, [](S& n, const json&) { return play(n); }),
      status_command("stop_game", {}, [](S& n, const json&) { return stop_game(n); }),
      status_command("open_game_folder", {}, [](S& n, const json&) { return open_game_folder(n); }),
      status_command("open_security_check", {}, [](S& n, const json&) { return open_security_check(n); }),
  };
}

}  // namespace torvi::launcher

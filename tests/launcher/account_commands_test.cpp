/*
 * Exercises the account side of the launcher: credential validation, reading the service's status
 * JSON into a LauncherStatus, and the commands that send requests through NativeState's service
 * bridge. Each command test builds a ServiceWorld, creates a NativeState and attaches its service
 * to the world before any call. It then compares the JSON request lines the world recorded, in
 * order, with the expected exchange. The flags operation_in_progress and exit_in_progress on
 * NativeState, read under service_lock, decide whether a command reaches the service at all.
 */
#include "launcher/account_commands.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "support/service_world.h"

using nlohmann::json;
using namespace torvi::launcher;
using torvi::test_support::ServiceWorld;

namespace {

// A status object with every member the reader knows, in the order serialize_launcher_status
// writes them, so tests can erase or retype one member at a time against a single known-good
// baseline.
json full_status() {
  return json{{"username", "ana"},          {"active_run", false},
              {"can_play", true},           {"game_installed", true},
              {"game_files_present", true}, {"runtime_issue", nullptr},
              {"phase", "ready"},           {"message", "Ready."},
              {"server", "Online"},         {"security_check_required", false}};
}

// Builds long inputs from a multi-byte unit so the length limits can be probed at exact code-point
// counts; with times of zero or less it returns an empty string.
std::string repeat(const char* unit, int times) {
  std::string text;
  for (int i = 0; i < times; ++i) text += unit;
  return text;
}

// Folds a result into one string, the serialized status on success or the error sentence on
// failure, so a single EXPECT_EQ can check either branch.
std::string outcome(const torvi::Result<LauncherStatus>& result) {
  return result ? serialize_launcher_status(*result) : result.error();
}

}  // namespace

// The inputs straddle the limits: 64 copies of a two-byte code point (128 bytes) pass as a
// username, even with surrounding spaces, while 65 fail, so usernames are counted in code points
// after trimming; 1024 four-byte code points (4096 bytes) pass as a password while 1025 fail.
TEST(Credentials, AreCheckedByCodePointsAfterTrimming) {
  struct Case {
    std::string username;
    std::string password;
    bool valid;
  };
  // The last two cases are built with an explicit length so the embedded NUL byte survives; a NUL
  // in either field makes the pair invalid.
  const std::vector<Case> cases = {
      {"  bob  ", "pw", true},
      {" \t\xE3\x80\x80", "pw", false},  // spaces, a tab, an ideographic space
      {"", "pw", false},
      {"bob", "", false},
      {"bob", "   ", true},  // a password is never trimmed
      {repeat("\xC3\xA9", 64), "pw", true},
      {" " + repeat("\xC3\xA9", 64) + " ", "pw", true},
      {repeat("\xC3\xA9", 65), "pw", false},
      {"bob", repeat("\xF0\x9F\x98\x80", 1024), true},
      {"bob", repeat("\xF0\x9F\x98\x80", 1025), false},
      {std::string("b\0b", 3), "pw", false},
      {"bob", std::string("p\0", 2), false},
  };
  for (const auto& c : cases) {
    auto result = validate_credentials(c.username, c.password);
    // Streaming the username names the failing case in the test output.
    EXPECT_EQ(result.has_value(), c.valid) << c.username;
    if (!result) {
      EXPECT_EQ(result.error(), "Enter a valid username and password.");
    }
  }
}

// Three input shapes are accepted: an object read by member name, an object lacking the optional
// members, and a ten-element array read by position.
TEST(LauncherStatus, ReadsTheServiceDataByItsRules) {
  // The round trip through serialize_launcher_status must reproduce every member in this fixed
  // order, with runtime_issue as null.
  auto status = read_launcher_status(full_status()).value();
  EXPECT_EQ(serialize_launcher_status(status),
            R"({"username":"ana","active_run":false,"can_play":true,"game_installed":true,)"
            R"("game_files_present":true,"runtime_issue":null,"phase":"ready","message":"Ready.",)"
            R"("server":"Online","security_check_required":false})");

  // An absent username reads as empty and an absent game_files_present as false, and unknown
  // members such as extra are ignored.
  json lacking = full_status();
  lacking.erase("game_files_present");
  lacking.erase("username");
  lacking["extra"] = {1, 2};
  auto read = read_launcher_status(lacking).value();
  EXPECT_FALSE(read.game_files_present);
  EXPECT_FALSE(read.username);

  // Array positions follow the object's member order, so element 5 is runtime_issue and element 9
  // is security_check_required.
  auto array = read_launcher_status(json::array({nullptr, true, false, false, false, "issue", "p", "m", "s", true}));
  ASSERT_TRUE(array);
  EXPECT_EQ(array->runtime_issue, "issue");
  EXPECT_TRUE(array->security_check_required);

  // Rejected shapes: a bare string, a number, a nine-element array one short of the full form, and
  // null.
  std::vector<json> invalid = {"text", 5, json::array({nullptr, true, false, false, false, "i", "p", "m", "s"}),
                               nullptr};
  // These seven members are required, unlike username and game_files_present, so erasing any one
  // makes the state invalid.
  for (const char* member :
       {"active_run", "can_play", "game_installed", "phase", "message", "server", "security_check_required"}) {
    json missing = full_status();
    missing.erase(member);
    invalid.push_back(missing);
  }
  // Absent and null differ: game_files_present may be missing but not null, username must be a
  // string when present, and a boolean sent as text is refused.
  json nulled = full_status();
  nulled["game_files_present"] = nullptr;
  invalid.push_back(nulled);
  json typed = full_status();
  typed["username"] = 5;
  invalid.push_back(typed);
  json stringly = full_status();
  stringly["active_run"] = "false";
  invalid.push_back(stringly);
  // Every invalid input collapses into the one sentence; the dump identifies the failing case.
  for (const auto& data : invalid) {
    EXPECT_EQ(outcome(read_launcher_status(data)), "The launcher returned an invalid state.") << data.dump();
  }
}

// Validation runs before any connection is made; names are trimmed, while passwords are sent
// exactly as typed and the confirmation never appears in a request.
TEST(AccountCommands, SendTrimmedNamesAndNeverTheConfirmation) {
  ServiceWorld world;
  NativeState state;
  world.attach(state.service);

  // The confirmation is compared without trimming, so a trailing space makes it differ.
  EXPECT_EQ(outcome(register_account(state, "ana", "pw", "pw ")), "The passwords do not match.");
  EXPECT_EQ(outcome(register_account(state, "ana", "", "x")), "Enter a valid username and password.");
  // A null connection shows that neither refused call opened the service.
  EXPECT_EQ(state.service.connection, nullptr);  // bad input never reaches the service

  // Leading spaces, a tab and a trailing ideographic space are all trimmed, leaving ana.
  auto created = register_account(state, " \tana\xE3\x80\x80", " pw ", " pw ");
  ASSERT_TRUE(created) << created.error();
  EXPECT_EQ(created->username, "ana");
  // Position 1 is just after the opening brace, so username is the first member and is null after
  // signing out.
  EXPECT_EQ(outcome(sign_out(state)).find("\"username\":null"), 1u);
  EXPECT_EQ(outcome(sign_in(state, "ana", "wrong")), "Incorrect username or password.");
  EXPECT_EQ(sign_in(state, "  ana ", " pw ").value().username, "ana");
  // Request ids count up from 1 with one id per command that reached the service; the two refused
  // registrations used none.
  EXPECT_EQ(world.requests(), (std::vector<std::string>{
                                  R"({"action":"register","data":{"password":" pw ","username":"ana"},"id":1})",
                                  R"({"action":"logout","data":{},"id":2})",
                                  R"({"action":"login","data":{"password":"wrong","username":"ana"},"id":3})",
                                  R"({"action":"login","data":{"password":" pw ","username":"ana"},"id":4})",
                              }));
}

// As the world answers it, the first sign-in of checker requires a security check and yields no
// username; after open_security_check the same sign-in succeeds.
TEST(AccountCommands, TheSecurityCheckFlowAndThePlayActions) {
  ServiceWorld world;
  // An installed release record is written so the final status can report game_installed.
  torvi::test_support::write_text(world.root() / "GameFiles" / ".game-release.json", "{}");
  NativeState state;
  world.attach(state.service);

  auto asked = sign_in(state, "checker", "password123").value();
  EXPECT_TRUE(asked.security_check_required);
  EXPECT_FALSE(asked.username);
  EXPECT_FALSE(open_security_check(state).value().security_check_required);
  EXPECT_EQ(sign_in(state, "checker", "password123").value().username, "checker");
  EXPECT_TRUE(play(state).value().active_run);
  EXPECT_TRUE(open_game_folder(state).value().active_run);
  EXPECT_FALSE(stop_game(state).value().active_run);
  EXPECT_TRUE(launcher_status(state).value().game_installed);
  std::vector<std::string> actions;
  // Only the action names are compared, since each command sends exactly one request, in this
  // order.
  for (const auto& line : world.requests()) actions.push_back(json::parse(line)["action"]);
  EXPECT_EQ(actions, (std::vector<std::string>{"login", "open_security_check", "login", "play", "open_game_folder",
                                               "stop", "status"}));
}

// While operation_in_progress is set, only launcher_status still reaches the service; while
// exit_in_progress is set, even that is refused, yet credential validation is still answered
// first.
TEST(AccountCommands, TheFlagsAreReadUnderTheLock) {
  ServiceWorld world;
  NativeState state;
  world.attach(state.service);

  state.operation_in_progress = true;  // a game install runs
  EXPECT_TRUE(launcher_status(state));
  for (auto command : {play, sign_out, stop_game, open_game_folder, open_security_check}) {
    EXPECT_EQ(outcome(command(state)), "Wait for the launcher update to finish.");
  }
  state.operation_in_progress = false;
  state.exit_in_progress = true;
  EXPECT_EQ(outcome(launcher_status(state)), "Wait for the launcher update to finish.");
  EXPECT_EQ(outcome(sign_in(state, "", "pw")), "Enter a valid username and password.");  // input first
  // Only the first launcher_status call produced a request; every refused command sent nothing.
  EXPECT_EQ(world.requests().size(), 1u);

  // A request queued behind the lock sees the flag raised while it waited.
  state.exit_in_progress = false;
  // Holding service_lock makes the async call block on it, and the loop waits until the lock
  // reports a waiter, so the flag is raised strictly after the call queued; the refusal shows the
  // flag is read after the lock is taken.
  std::unique_lock held(state.service_lock);
  auto waiting = std::async(std::launch::async, [&] { return outcome(launcher_status(state)); });
  while (state.service_lock.waiting() == 0) std::this_thread::yield();
  state.exit_in_progress = true;
  held.unlock();
  EXPECT_EQ(waiting.get(), "Wait for the launcher update to finish.");
}

// The script answers request 1 with a string, request 2 with an array and request 3 with an error;
// data of the wrong shape becomes the invalid-state sentence, while the service's error text is
// passed through unchanged.
TEST(AccountCommands, GarbageFromTheServiceIsAnInvalidState) {
  ServiceWorld world;
  world.script("on 1 data \"a string\"\non 2 data [1,2,3]\non 3 error The servers are down.\n");
  NativeState state;
  world.attach(state.service);
  EXPECT_EQ(outcome(launcher_status(state)), "The launcher returned an invalid state.");
  EXPECT_EQ(outcome(play(state)), "The launcher returned an invalid state.");
  EXPECT_EQ(outcome(launcher_status(state)), "The servers are down.");
}

/*
 * Tests the command dispatcher: the fixed table of twenty-one names, argument checking before a
 * command's body runs, and which thread answers. Each call goes through dispatch_command with a
 * RecordingResponder. Dispatch returns false for a name it does not know; otherwise the answer
 * arrives through the responder, which the call helper waits on. made_context builds the native
 * state, game updates and launcher updates that every command reads.
 */
#include "launcher/commands.h"

#include <gtest/gtest.h>

#include <memory>

#include "game/game_update_status.h"
#include "support/fake_app.h"
#include "support/version.h"
#include "update/launcher_update_status.h"

using namespace torvi;
using namespace torvi::launcher;

namespace {

// handled is dispatch's return value, resolved is whether the responder received success, and text
// is the answer or the error sentence.
struct Answer {
  bool handled;
  bool resolved;
  std::string text;
};

// A context as the setup step leaves it, with no service to reach.
LauncherContext made_context() {
  LauncherContext context;
  context.native = std::make_shared<NativeState>();
  context.game_updates = std::make_shared<game::GameUpdates>();
  // The sentence given here becomes the idle message reported by launcher_update_status.
  context.updates = update::create_updates("Check for launcher updates.");
  return context;
}

// For an unhandled name no answer is awaited, so it returns at once with empty text instead of
// blocking in wait.
Answer call(launcher::App& app, const LauncherContext& context, const std::string& name, const std::string& args) {
  auto responder = std::make_shared<torvi::test_support::RecordingResponder>();
  bool handled = dispatch_command(app, context, {name, nlohmann::json::parse(args), responder});
  if (!handled) return {false, false, ""};
  auto [ok, text] = responder->wait();
  return {true, ok, text};
}

// find_command must return the table's own entry for each name; any change in case, spacing,
// length or separator finds nothing.
TEST(Dispatcher, MatchesTheTwentyOneNamesExactly) {
  EXPECT_EQ(command_table().size(), 21u);
  for (const auto& entry : command_table()) EXPECT_EQ(find_command(entry.name), &entry);
  for (const char* name : {"Play", "play ", " play", "plays", "sign_In", "", "pla", "install_launcher_update_",
                           "launcher.status", "window.minimize"}) {
    EXPECT_EQ(find_command(name), nullptr) << name;
  }
  torvi::test_support::FakeApp app;
  // Matching is case-sensitive at dispatch as well, so Launcher_status is not handled.
  EXPECT_FALSE(call(app, made_context(), "Launcher_status", "{}").handled);
}

// Each refusal is still handled but answered as a failure, with a sentence naming the command, the
// argument and the JSON type received; arguments that are not an object are refused as a whole.
TEST(Dispatcher, RefusesMissingAndIllTypedArgumentsBeforeTheBody) {
  struct Case {
    const char* command;
    const char* args;
    const char* sentence;
  };
  const Case cases[] = {
      {"sign_in", R"({"password":"x"})", "The command sign_in is missing its argument username."},
      {"sign_in", R"({"username":null,"password":"x"})",
       "The argument username of the command sign_in must be a string, not null."},
      {"sign_in", R"({"username":"a","password":7})",
       "The argument password of the command sign_in must be a string, not a number."},
      {"register", R"({"username":"a","password":"b"})", "The command register is missing its argument confirmation."},
      {"uninstall_game", R"({"confirmed":"true"})",
       "The argument confirmed of the command uninstall_game must be a boolean, not a string."},
      {"set_startup", R"({})", "The command set_startup is missing its argument enabled."},
      {"open_community_link", R"([])", "The arguments of the command open_community_link are not a JSON object."},
  };
  torvi::test_support::FakeApp app;
  const LauncherContext context = made_context();
  for (const auto& c : cases) {
    auto answer = call(app, context, c.command, c.args);
    EXPECT_TRUE(answer.handled);
    EXPECT_FALSE(answer.resolved) << c.command << " " << c.args;
    EXPECT_EQ(answer.text, c.sentence);
  }
}

TEST(Dispatcher, ExtraKeysAreIgnored) {
  auto entry = find_command("set_startup");
  // Only the declared arguments are checked, so an unknown key beside enabled passes.
  EXPECT_TRUE(check_command_args(*entry, nlohmann::json::parse(R"({"enabled":true,"other":1})")));
}

// Status commands answer from the in-memory records of a fresh context: idle phase, zero progress,
// null version fields, and the current version for the launcher.
TEST(Dispatcher, QuickCommandsAnswerFromTheStatusRecords) {
  torvi::test_support::FakeApp app;
  const LauncherContext context = made_context();
  auto status = call(app, context, "game_update_status", "{}");
  EXPECT_TRUE(status.resolved);
  EXPECT_EQ(
      status.text,
      R"({"phase":"idle","message":"Install game files from the Torvi Kalde CDN.","downloaded":0,"total":0,"version":null,"available":null})");
  EXPECT_EQ(
      call(app, context, "launcher_update_status", "{}").text,
      R"({"current_version":")" + test_support::kCurrentVersion +
          R"(","available_version":null,"notes":"","phase":"idle","message":"Check for launcher updates.","downloaded":0,"total":0})");
  // Cancelling answers null and only sets the shared cancel flag, which stays set afterwards.
  auto cancel = call(app, context, "cancel_game_install", "{}");
  EXPECT_TRUE(cancel.resolved);
  EXPECT_EQ(cancel.text, "null");
  EXPECT_TRUE(context.game_updates->cancel_requested->load());
}

// uninstall_game runs as a task, so its refusal arrives exactly once on another thread, while a
// quick command answers synchronously on the caller's thread.
TEST(Dispatcher, TaskCommandsAreAnsweredOffTheCallingThread) {
  torvi::test_support::FakeApp app;
  const LauncherContext context = made_context();
  auto responder = std::make_shared<torvi::test_support::RecordingResponder>();
  ASSERT_TRUE(dispatch_command(app, context, {"uninstall_game", nlohmann::json{{"confirmed", false}}, responder}));
  auto [ok, text] = responder->wait();
  EXPECT_EQ(text, "Confirm uninstalling the game first.");
  EXPECT_EQ(responder->answers, 1);
  EXPECT_NE(responder->answered_on, std::this_thread::get_id());

  // A quick command answers before dispatch returns, on the calling thread.
  auto quick = std::make_shared<torvi::test_support::RecordingResponder>();
  ASSERT_TRUE(dispatch_command(app, context, {"game_update_status", nlohmann::json::object(), quick}));
  EXPECT_TRUE(quick->answered());
  EXPECT_EQ(quick->answered_on, std::this_thread::get_id());
}

}  // namespace

/*
 * Drives the launcher's service bridge against a scripted fake service and checks, by the exact
 * text of each outcome, how requests are framed, how reply faults turn into sentences, and how the
 * start, time-out and exit states carry over to later requests. Each test builds a ServiceWorld
 * and a NativeState, then attaches the world to state.service before the first
 * send_service_request. The world records every start, every request line and the launch details,
 * which the tests read back afterwards. read_reply is also checked on its own against the rules
 * for reply lines.
 */
#include "launcher/service_bridge.h"

#include <signal.h>

#include <gtest/gtest.h>

#include "common/files.h"
#include "game/layout.h"
#include "game/runtime_folder.h"
#include "support/service_world.h"

using nlohmann::json;
using torvi::launcher::NativeState;
using torvi::launcher::read_reply;
using torvi::launcher::send_service_request;
using torvi::launcher::ServiceRequestOptions;
using torvi::test_support::ServiceWorld;
namespace fs = std::filesystem;

namespace {

// The tests compare whole outcome strings, so any change to the bridge's wording has to be copied
// into these constants.
constexpr const char* kLostSync = "The launcher service lost synchronization. Restart the launcher.";
constexpr const char* kBadLine = "The launcher service returned an invalid response. Restart the launcher.";
constexpr const char* kBadReply = "Invalid launcher response.";
constexpr const char* kStopped = "The launcher service stopped. Check config/remote-launcher.json and restart.";

// The outcome of one request as text: "ok <data>" or the sentence.
std::string outcome(const torvi::Result<json>& result) { return result ? "ok " + result->dump() : result.error(); }

// Sends "shutdown" with empty data, whatever the helper's name says; the fake service answers it
// with {"can_close":true}, which the cases below expect as their ok outcome.
std::string status_request(torvi::launcher::ServiceBridge& bridge) {
  return outcome(send_service_request(bridge, "shutdown", json::object()));
}

}  // namespace

// Two requests go through one bridge, so the world must record exactly one start.
TEST(ServiceBridge, StartsTheServiceOnceWithTheExactCommandLineAndLines) {
  ServiceWorld world;
  ::setenv("PYTHONPATH", "/nowhere", 1);
  ::setenv("PYTHONHOME", "/nowhere", 1);
  NativeState state;
  world.attach(state.service);

  // The service is started by this first request, so the Python variables are unset only after it
  // has been sent.
  auto status = send_service_request(state.service, "status", json::object());
  ::unsetenv("PYTHONPATH");
  ::unsetenv("PYTHONHOME");
  ASSERT_TRUE(status) << status.error();
  EXPECT_TRUE(status->contains("security_check_required"));
  json credentials;
  credentials["username"] = "player";
  // The quote and the backslash must come out escaped in the request line, while the two-byte
  // UTF-8 é must pass through as raw bytes.
  credentials["password"] = "pass\"word\\ \xC3\xA9";
  auto login = send_service_request(state.service, "login", credentials);
  EXPECT_EQ(login.error(), "Incorrect username or password.");

  auto layout = torvi::game::resolve_game_layout(world.root()).value();
  auto log = world.log();
  ASSERT_EQ(world.starts(), 1);
  const json& start = log.front();
  // The service receives the project root and the managed runtime folder of the resolved layout as
  // its arguments.
  EXPECT_EQ(start["argv"], json({"--project-root", world.root().string(), "--managed-runtime",
                                 (layout.runtime / "Runtime").string()}));
  EXPECT_EQ(start["program"], TORVI_FAKE_SERVICE_PATH);
  EXPECT_EQ(start["cwd"], world.root().string());
  // Both Python variables set above are expected as null here, so the child must not inherit them.
  EXPECT_EQ(start["environment"], json({{"PYTHONHOME", nullptr}, {"PYTHONPATH", nullptr}}));
  EXPECT_EQ(start["descriptors"], json({0, 1, 2}));  // the two pipes and the null device only
  EXPECT_EQ(start["stderr"], "/dev/null");
  // Ids count up from 1 for each bridge, and nlohmann's default object keeps keys sorted, so every
  // line reads action, data, id.
  EXPECT_EQ(world.requests(),
            (std::vector<std::string>{
                R"({"action":"status","data":{},"id":1})",
                "{\"action\":\"login\",\"data\":{\"password\":\"pass\\\"word\\\\ \xC3\xA9\",\"username\":\"player\"},"
                "\"id\":2}"}));
  // Preparing the runtime for a fresh user created nothing.
  EXPECT_FALSE(fs::exists(layout.runtime));
}

// Every case uses a fresh world and three requests, so the outcomes show whether a fault stays
// with its own request or throws the later ones out of step.
TEST(ServiceBridge, EveryReplyFaultHasItsSentenceAndTheBridgeGoesOn) {
  struct Case {
    const char* script;
    std::vector<std::string> outcomes;  // of three "shutdown" requests in a row
  };
  const std::string ok = "ok {\"can_close\":true}";
  // A {id} in a raw script stands for the id of the request being answered; id 99 matches no
  // request and reads as lost sync, and in "double" the extra reply is read by request 2 and does
  // not match its id.
  const std::vector<Case> cases = {
      {"on 1 wrong-id", {kLostSync, ok, ok}},
      {"on 1 malformed", {kBadReply, ok, ok}},
      {"on 1 repeated", {kBadReply, ok, ok}},
      {"on 1 oversized 65536", {ok, ok, ok}},
      // A line one byte too long is consumed whole, with its line feed.
      {"on 1 oversized 65537", {kBadLine, ok, ok}},
      // A longer one leaves its tail, which the next request reads; the line after that is then
      // out of step.
      {"on 1 oversized 70000", {kBadLine, kBadReply, kLostSync}},
      {"on 1 double", {ok, kLostSync, kLostSync}},
      {"on 1 empty-data", {"The launcher response was empty.", ok, ok}},
      {R"(on 1 raw "{\"id\":{id},\"ok\":true,\"data\":null}\n")", {"The launcher response was empty.", ok, ok}},
      {"on 1 error Nobody may pass.", {"Nobody may pass.", ok, ok}},
      {"on 1 error", {"The operation failed.", ok, ok}},
      {R"(on 1 raw "{\"id\":{id},\"ok\":true,\"data\":{\"a\":1}}\r\n")", {"ok {\"a\":1}", ok, ok}},
      {R"(on 1 raw "[{id},true,{\"a\":1},null]\n")", {"ok {\"a\":1}", ok, ok}},
      {R"(on 1 raw "{\"id\":{id},\"ok\":false,\"error\":\"x.\",\"more\":[1,{\"b\":2}],\"more\":0}\n")", {"x.", ok, ok}},
      {R"(on 1 raw "{\"id\":99,\"ok\":false,\"error\":\"x.\"}\n")", {kLostSync, ok, ok}},
      {R"(on 1 raw "{\"id\":{id},\"ok\":true,\"data\":{}} {}\n")", {kBadReply, ok, ok}},
      {R"(on 1 raw "\n")", {kBadReply, ok, ok}},  // a blank line is read, and is no JSON value
      {"on 1 exit", {kBadLine, kStopped, kStopped}},
  };
  // A fresh world and state for each case keeps one case's leftover bytes from reaching the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    ServiceWorld world;
    world.script(c.script);
    NativeState state;
    world.attach(state.service);
    std::vector<std::string> seen;
    for (int i = 0; i < 3; ++i) {
      if (i == 1 && std::string(c.script) == "on 1 exit") {
        // The service closed its output; let it finish ending before the next exit check.
        state.service.connection->child.wait_until(std::chrono::steady_clock::now() + std::chrono::seconds(10));
      }
      seen.push_back(status_request(state.service));
    }
    EXPECT_EQ(seen, c.outcomes);
    // No reply fault may be taken for a time-out, and none may cause a restart.
    EXPECT_FALSE(state.service.timed_out);
    EXPECT_EQ(world.starts(), 1);
  }
}

TEST(ServiceBridge, ATimeOutBlocksEveryLaterRequest) {
  ServiceWorld world;
  // The first request is answered after 200 ms; the second gets no answer at all.
  world.script("on 1 delay 200\non 2 silent\n");
  NativeState state;
  world.attach(state.service);
  ServiceRequestOptions options;
  options.exchange_limit = std::chrono::milliseconds(5000);
  // A slow reply within the limit is fine.
  EXPECT_TRUE(send_service_request(state.service, "status", json::object(), options));

  // With a 300 ms limit the silent second request times out, which sets timed_out on the bridge.
  options.exchange_limit = std::chrono::milliseconds(300);
  EXPECT_EQ(outcome(send_service_request(state.service, "status", json::object(), options)),
            torvi::launcher::kOperationTimedOutMessage);
  EXPECT_TRUE(state.service.timed_out);
  // Once timed_out is set, each later request fails with a different sentence and writes nothing
  // to the service.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(outcome(send_service_request(state.service, "status", json::object(), options)),
              torvi::launcher::kServiceTimedOutMessage);
  }
  EXPECT_EQ(world.requests().size(), 2u);  // nothing more reached the service
  int pid = state.service.connection->child.pid();
  EXPECT_EQ(::kill(pid, 0), 0);  // left running
}

// Every failure below leaves the bridge without a connection, so the next request tries the start
// again.
TEST(ServiceBridge, AFailedStartIsNotRememberedAndIsTriedAgain) {
  ServiceWorld world;
  NativeState state;
  auto& bridge = state.service;
  world.attach(bridge);

  // Places built from a failed root carry that failure, so any later use of the root or the layout
  // yields the same sentence.
  const auto no_root = std::make_shared<const torvi::game::InstallationPlaces>(
      torvi::game::resolve_installation_places(torvi::fail("Missing project-root path.")));
  bridge.service_executable = torvi::fail("The launcher service is missing. Run Build-Launcher.ps1.");
  bridge.places = no_root;
  // With both inputs failing, the missing executable is the sentence that is reported.
  EXPECT_EQ(status_request(bridge), "The launcher service is missing. Run Build-Launcher.ps1.");
  // Attaching again gives back the world's executable, so only the missing root remains to be
  // reported.
  world.attach(bridge);
  bridge.places = no_root;
  EXPECT_EQ(status_request(bridge), "Missing project-root path.");

  world.attach(bridge);
  // An empty regular file cannot be run, so the start fails and no connection is kept.
  bridge.service_executable = world.dir() / "service.log";  // not a program
  torvi::test_support::write_text(world.dir() / "service.log", "");
  EXPECT_EQ(status_request(bridge), "The launcher service could not start. Rebuild or restore the launcher files.");
  EXPECT_EQ(bridge.connection, nullptr);

  // A runtime folder without its record stops the preparation; removing it lets the next start go on.
  world.attach(bridge);
  auto layout = torvi::game::resolve_game_layout(world.root()).value();
  fs::create_directories(layout.runtime);
  // A runtime folder that exists without its ownership record stops the preparation before any
  // launch.
  EXPECT_EQ(status_request(bridge), "The runtime ownership record is missing.");
  EXPECT_EQ(bridge.connection, nullptr);
  fs::remove(layout.runtime);
  EXPECT_EQ(status_request(bridge), "ok {\"can_close\":true}");
  // Only the successful launch counts as a start; the failed attempts above do not.
  EXPECT_EQ(world.starts(), 1);
}

TEST(ServiceBridge, RefusedRequestsStillUseUpTheirId) {
  ServiceWorld world;
  NativeState state;
  world.attach(state.service);
  // The \xFF byte makes the action invalid UTF-8, so the request is refused without being sent,
  // yet it still takes id 1.
  EXPECT_EQ(outcome(send_service_request(state.service, "status\xFF", json::object())), "Invalid launcher request.");
  // 32767 bytes of JSON text are allowed, one more is not.
  const std::string frame = R"({"action":"status","data":{"p":""},"id":2})";
  // The frame is the exact request line with an empty value and the two-digit id 2, so padding of
  // 32767 minus its length makes the sent line exactly 32767 bytes.
  json fits{{"p", std::string(32767 - frame.size(), 'a')}};
  EXPECT_TRUE(send_service_request(state.service, "status", fits));
  json too_large{{"p", std::string(32767 - frame.size() + 1, 'a')}};
  EXPECT_EQ(outcome(send_service_request(state.service, "status", too_large)), "The launcher request is too large.");
  EXPECT_TRUE(send_service_request(state.service, "status", json::object()));
  auto lines = world.requests();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].size(), 32767u);
  // Id 4 shows that the refused requests took ids 1 and 3.
  EXPECT_EQ(lines[1], R"({"action":"status","data":{},"id":4})");
}

TEST(ServiceBridge, AServiceThatEndedAnswersStoppedAndDroppingEndsARunningOne) {
  ServiceWorld world;
  // The fake service answers request 1 and then exits.
  world.script("on 1 exit-after\n");
  NativeState state;
  world.attach(state.service);
  EXPECT_TRUE(send_service_request(state.service, "status", json::object()));
  // Waiting for the child to end makes the next request see a service that has exited.
  state.service.connection->child.wait_until(std::chrono::steady_clock::now() + std::chrono::seconds(10));
  EXPECT_EQ(status_request(state.service), kStopped);
  EXPECT_EQ(status_request(state.service), kStopped);
  EXPECT_EQ(world.starts(), 1);  // never started again in the run

  ServiceWorld second;
  NativeState other;
  second.attach(other.service);
  ASSERT_TRUE(send_service_request(other.service, "status", json::object()));
  int pid = other.service.connection->child.pid();
  // Dropping the connection ends the child, so signal 0 then finds no process with that pid.
  other.service.connection.reset();
  EXPECT_EQ(::kill(pid, 0), -1);  // terminated and reaped
}

TEST(ReplyLine, FollowsTheReadingRules) {
  struct Case {
    std::string line;
    bool valid;
  };
  // Builds an array nested levels deep, e.g. 2 gives "[[]]".
  auto nested = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  // Ids must be whole non-negative numbers that fit in 64 bits; id, ok and data may each appear
  // only once, other keys may repeat; error must be a string or null; the array form needs exactly
  // four elements.
  const std::vector<Case> cases = {
      {"{\"id\":1,\"ok\":true}\n", true},
      {" \t{\"id\":1,\"ok\":true} \r\n", true},
      {"{\"id\":18446744073709551615,\"ok\":true}\n", true},
      {"{\"id\":18446744073709551616,\"ok\":true}\n", false},
      {"{\"id\":-1,\"ok\":true}\n", false},
      {"{\"id\":1.0,\"ok\":true}\n", false},
      {"{\"id\":1e0,\"ok\":true}\n", false},
      {"{\"id\":\"1\",\"ok\":true}\n", false},
      {"{\"ok\":true}\n", false},
      {"{\"id\":1}\n", false},
      {"{\"id\":1,\"ok\":1}\n", false},
      {"{\"id\":1,\"ok\":true,\"ok\":true}\n", false},
      {"{\"id\":1,\"ok\":true,\"data\":1,\"data\":1}\n", false},
      {"{\"id\":1,\"ok\":false,\"error\":5}\n", false},
      {"{\"id\":1,\"ok\":false,\"error\":null}\n", true},
      {"{\"id\":1,\"ok\":true,\"x\":1,\"x\":2}\n", true},
      {"{\"id\":1,\"ok\":true,\"x\":[1,}\n", false},
      {"[1,true,null,null]\n", true},
      {"[1,true,null]\n", false},
      {"[1,true,null,null,null]\n", false},
      {"\"text\"\n", false},
      {"{\"id\":1,\"ok\":true,\"data\":\"\xFF\"}\n", false},
      {"{\"id\":1,\"ok\":true,\"data\":" + nested(127) + "}\n", true},   // 128 levels with the reply
      {"{\"id\":1,\"ok\":true,\"data\":" + nested(128) + "}\n", false},  // 129
  };
  for (const auto& c : cases) EXPECT_EQ(read_reply(c.line).has_value(), c.valid) << c.line;

  // Duplicate keys inside data are accepted, and the last value is the one kept.
  auto reply = read_reply("{\"id\":7,\"ok\":true,\"data\":{\"a\":1,\"a\":2}}\n").value();
  EXPECT_EQ(reply.id, 7u);
  EXPECT_EQ(*reply.data, json({{"a", 2}}));  // inside data the last value stands
}

/*
 * Tests how the launcher's window reacts to close requests, a tray appearing or vanishing, a
 * second start, and a graceful exit. FakeApp records each call made on the window in order, and
 * every test compares that list with an expected sequence such as kShown or kExited. ExitWorld
 * gives a NativeState a fake service whose replies a script sets, and shutdown_requests counts
 * what reached that service. Until connect runs, no service is started. Where the exit runs as a
 * task of its own, the test polls the recorded calls for up to 500 × 10 ms.
 */
#include "launcher/window_events.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include "launcher/account_commands.h"
#include "support/fake_app.h"
#include "support/fake_tray.h"
#include "support/service_world.h"

using nlohmann::json;
using namespace torvi::launcher;
using torvi::test_support::FakeApp;
using torvi::test_support::ServiceWorld;

namespace {

using Calls = std::vector<std::string>;
// The calls that bring the window back to the player; a plain second start and a refused exit both
// leave exactly this.
const Calls kShown = {"show", "unminimize", "focus"};
const Calls kExited = {"exit"};

// An application whose NativeState talks to the fake service.
struct ExitWorld {
  // The state is made first so that its service member exists for attach, and the context then
  // shares that same state with on_second_instance.
  ExitWorld() {
    state = std::make_shared<NativeState>();
    service.attach(state->service);
    context.native = state;
  }
  // Starts the service, as a first page request would.
  void connect() { ASSERT_TRUE(launcher_status(*state)); }

  // Members are destroyed in reverse order, so context and state go before the service they were
  // attached to.
  ServiceWorld service;
  FakeApp app;
  std::shared_ptr<NativeState> state;
  LauncherContext context;
};

// Each recorded request is parsed as JSON, so a line that is not JSON throws. A request counts
// only when its "action" equals "shutdown", since the comparison adds 0 or 1.
int shutdown_requests(const ServiceWorld& world) {
  int count = 0;
  for (const auto& line : world.requests()) count += json::parse(line)["action"] == "shutdown";
  return count;
}

}  // namespace

TEST(WindowEvents, ACloseRequestOnlyHidesTheWindow) {
  torvi::test_support::FakeTray tray;
  tray.shown = true;
  FakeApp app;
  app.set_tray(&tray);
  // Only the close request reports true, and focus or resize events record no call at all.
  EXPECT_TRUE(on_window_event(app, {"main", torvi::launcher::WindowEventKind::close_requested}));
  EXPECT_FALSE(on_window_event(app, {"main", torvi::launcher::WindowEventKind::focused}));
  EXPECT_FALSE(on_window_event(app, {"main", torvi::launcher::WindowEventKind::resized}));
  EXPECT_EQ(app.calls(), Calls{"hide"});
  close_launcher(app);
  // close_launcher takes the same path as the close request, so a second "hide" is added.
  EXPECT_EQ(app.calls(), (Calls{"hide", "hide"}));
}

TEST(WindowEvents, WithoutATrayOnTheDesktopACloseRequestMinimizes) {
  FakeApp app;  // its tray is shown nowhere
  // With no tray on the desktop, hiding would leave no way back, so the window is minimized
  // instead.
  EXPECT_TRUE(on_window_event(app, {"main", torvi::launcher::WindowEventKind::close_requested}));
  close_launcher(app);
  EXPECT_EQ(app.calls(), (Calls{"minimize", "minimize"}));
}

TEST(WindowEvents, AWindowMinimizedForWantOfATrayGoesToTheTrayOnceAHostShowsIt) {
  struct Case {
    const char* what;
    std::function<void(FakeApp&)> before;  // with no host on the desktop
    Calls then;                            // what a host that comes then asks of the window
  };
  const std::vector<Case> cases = {
      {"a background start", [](FakeApp& app) { keep_in_background(app); }, {"hide"}},
      {"a close request",
       [](FakeApp& app) {
         (void)on_window_event(app, {"main", WindowEventKind::close_requested});
       },
       {"hide"}},
      {"a background start, then shown by a second start",
       [](FakeApp& app) {
         // The later show overrides the background start, so a tray appearing afterwards asks
         // nothing of the window.
         keep_in_background(app);
         show_main_window(app);
       },
       {}},
      {"a window the player uses", [](FakeApp& app) { show_main_window(app); }, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeApp app;
    c.before(app);
    // Only the calls that on_tray_shown adds are compared; if the before step recorded 2 calls,
    // the slice starts at index 2.
    const auto before = app.calls().size();
    on_tray_shown(app, true);
    const Calls calls = app.calls();
    EXPECT_EQ(Calls(calls.begin() + static_cast<std::ptrdiff_t>(before), calls.end()), c.then);
  }
}

TEST(WindowEvents, WhenNoHostShowsTheTrayAnyMoreAHiddenWindowIsShownMinimized) {
  torvi::test_support::FakeTray tray;
  tray.shown = true;
  FakeApp app;
  app.set_tray(&tray);
  (void)on_window_event(app, {"main", WindowEventKind::close_requested});
  // The tray vanishes while the window is hidden, so the window must become reachable again.
  tray.shown = false;
  on_tray_shown(app, false);  // the shell leaves a window on the screen as it is
  EXPECT_EQ(app.calls(), (Calls{"hide", "show minimized"}));
  // The app remembers that this minimize stands for a hide, which is why the next tray hides it
  // again.
  EXPECT_TRUE(app.minimized_in_place_of_hidden());
  on_tray_shown(app, true);  // a host is back: the window goes back to it
  EXPECT_EQ(app.calls(), (Calls{"hide", "show minimized", "hide"}));
}

TEST(WindowEvents, ASecondStartShowsStaysOrQuits) {
  struct Case {
    std::vector<std::string> args;
    Calls calls;
  };
  const std::vector<Case> cases = {
      {{"Launcher.exe"}, kShown},
      {{"Launcher.exe", "--project-root", "/x"}, kShown},
      {{"Launcher.exe", "--background"}, {}},
      {{"Launcher.exe", "--Background"}, kShown},
      {{"Launcher.exe", "--background", "--quit"}, kExited},  // "--quit" wins
      {{"--quit"}, kExited},                                  // the program counts too
  };
  for (const auto& c : cases) {
    ExitWorld world;
    on_second_instance(world.app, world.context, c.args, "/somewhere");
    // Only exit cases poll, because the other calls are recorded before on_second_instance
    // returns.
    if (c.calls == kExited) {
      // The graceful exit runs as a task of its own.
      for (int i = 0; i < 500 && world.app.calls().empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Naming the last argument tells apart the cases that fail.
    EXPECT_EQ(world.app.calls(), c.calls) << c.args.back();
  }
}

TEST(GracefulExit, WithoutAServiceExitsAtOnceAndNeverStartsOne) {
  ExitWorld world;
  // No connect has run, so no service is running to ask, and the exit happens at once with code 0.
  exit_launcher(world.app, *world.state);
  EXPECT_EQ(world.app.calls(), kExited);
  EXPECT_EQ(world.app.exit_code.load(), 0);
  // The flag is set even on this fast path, so a later exit sees an exit already under way.
  EXPECT_TRUE(world.state->exit_in_progress.load());
  EXPECT_EQ(world.service.starts(), 0);
  run_graceful_exit(world.app, *world.state);  // a second exit does nothing
  EXPECT_EQ(world.app.calls(), kExited);
}

TEST(GracefulExit, ALongOperationOrAnExitUnderWayKeepsTheLauncher) {
  ExitWorld world;
  world.connect();
  world.state->operation_in_progress = true;
  run_graceful_exit(world.app, *world.state);
  // A running operation refuses the exit: the window is shown and the flag stays clear, so a later
  // exit may try again.
  EXPECT_EQ(world.app.calls(), kShown);
  EXPECT_FALSE(world.state->exit_in_progress.load());

  ExitWorld handing_off;
  handing_off.connect();
  // Another exit already under way: this call neither touches the window nor sends a second
  // shutdown request.
  handing_off.state->exit_in_progress = true;
  run_graceful_exit(handing_off.app, *handing_off.state);
  EXPECT_TRUE(handing_off.app.calls().empty());
  EXPECT_EQ(shutdown_requests(handing_off.service), 0);
}

TEST(GracefulExit, OnlyCanCloseFalseKeepsTheLauncherRunning) {
  struct Case {
    const char* script;
    Calls calls;
  };
  const std::vector<Case> cases = {
      {"on shutdown data {\"can_close\":false}", kShown},
      {"on shutdown data {\"can_close\":true}", kExited},
      {"on shutdown data {}", kExited},
      {"on shutdown data {\"can_close\":\"false\"}", kExited},
      {"on shutdown data {\"can_close\":null}", kExited},
      {"on shutdown data [false]", kExited},
      {"on shutdown error Not now.", kExited},
      {"on shutdown malformed", kExited},
      {"on shutdown exit", kExited},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    ExitWorld world;
    world.service.script(c.script);
    world.connect();
    run_graceful_exit(world.app, *world.state);
    EXPECT_EQ(world.app.calls(), c.calls);
    // Whatever the reply, exactly one shutdown request is sent.
    EXPECT_EQ(shutdown_requests(world.service), 1);
    EXPECT_EQ(world.state->exit_in_progress.load(), c.calls == kExited);
    if (c.calls == kShown) {
      // After a refusal the state still reaches the service, so the launcher stays usable.
      EXPECT_TRUE(launcher_status(*world.state));  // requests work again
    }
  }
}

TEST(GracefulExit, ATimedOutBridgeExitsWithoutAskingAndOnlyOneExitAsks) {
  ExitWorld world;
  world.connect();
  // A bridge marked timed out is not asked at all, so a service that does not answer cannot hold
  // up the exit.
  world.state->service.timed_out = true;
  run_graceful_exit(world.app, *world.state);
  EXPECT_EQ(world.app.calls(), kExited);
  EXPECT_EQ(shutdown_requests(world.service), 0);

  ExitWorld racing;
  // The 200 ms delay keeps the first shutdown request open while the second exit starts, so the
  // two calls truly overlap.
  racing.service.script("on shutdown delay 200");
  racing.connect();
  auto first = std::async(std::launch::async, [&] { run_graceful_exit(racing.app, *racing.state); });
  auto second = std::async(std::launch::async, [&] { run_graceful_exit(racing.app, *racing.state); });
  first.get();
  second.get();
  EXPECT_EQ(racing.app.calls(), kExited);
  // Only one racer sends the request and exits; the other sees the exit under way and does
  // nothing.
  EXPECT_EQ(shutdown_requests(racing.service), 1);
}

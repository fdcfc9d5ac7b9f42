// What the launcher hears of the tray hosts: a host at once, the last host's leaving only once
// none has come back within the grace period.
#include "shell/host_presence.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "support/wait.h"

namespace torvi::shell {
namespace {

using std::chrono::milliseconds;

class HostPresenceTest : public ::testing::Test {
 protected:
  // Runs the main loop until `told` has `count` entries (or the tests' deadline has passed).
  void run_until_told(std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + test_support::kWaitLimit;
    while (told_.size() < count && std::chrono::steady_clock::now() < deadline) {
      g_main_context_iteration(nullptr, TRUE);
    }
    ASSERT_EQ(told_.size(), count) << test_support::gave_up(test_support::kWaitLimit, "the launcher to be told");
  }
  // Runs what is due on the main loop now, without waiting.
  static void run_pending() {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
  }
  // Runs the main loop for several grace periods, long enough for a grace timer left armed to end.
  static void run_past_the_grace() {
    const auto until = std::chrono::steady_clock::now() + 5 * kGrace;
    while (std::chrono::steady_clock::now() < until) {
      run_pending();
      g_usleep(1000);
    }
  }

  static constexpr milliseconds kGrace{20};

  std::vector<bool> told_;
  HostPresence presence_{kGrace, [this](bool shown) { told_.push_back(shown); }};
};

TEST_F(HostPresenceTest, NothingIsToldBeforeTheFirstHost) {
  presence_.update(false);
  presence_.update(false);
  run_past_the_grace();
  EXPECT_TRUE(told_.empty());
  presence_.update(true);
  presence_.update(true);  // the same host again, or a second one
  EXPECT_EQ(told_, std::vector<bool>{true});
}

TEST_F(HostPresenceTest, AHostBackWithinTheGraceIsNoAbsence) {
  presence_.update(true);
  presence_.update(false);  // a panel restarts
  presence_.update(true);   // and is back before the grace is over
  run_past_the_grace();
  EXPECT_EQ(told_, std::vector<bool>{true});  // the grace ended with the host back
  presence_.update(false);
  EXPECT_EQ(told_, std::vector<bool>{true});  // nothing before the grace is over
  run_until_told(2);
  EXPECT_EQ(told_, (std::vector<bool>{true, false}));
  presence_.update(false);  // still none: told once
  presence_.update(true);
  run_pending();
  EXPECT_EQ(told_, (std::vector<bool>{true, false, true}));
}

}  // namespace
}  // namespace torvi::shell

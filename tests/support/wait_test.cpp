// The waits with a deadline: a hang has to come out as a failure that names what was awaited.
#include "support/wait.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace torvi::test_support {
namespace {

using std::chrono::milliseconds;

// Each limit is 20 ms, so the failure comes quickly. EXPECT_NONFATAL_FAILURE catches the recorded
// failure by a substring of its text, and EXPECT_FALSE checks the false given back after it.
TEST(Waits, GiveUpAtTheDeadlineWithAFailureNamingWhatWasAwaited) {
  EXPECT_NONFATAL_FAILURE(EXPECT_FALSE(wait_until([] { return false; }, "a flag never set", milliseconds(20))),
                          "waiting for a flag never set");
  std::promise<int> never;
  EXPECT_NONFATAL_FAILURE(EXPECT_FALSE(wait_ready(never.get_future(), "a value never given", milliseconds(20))),
                          "waiting for a value never given");
  Latch latch(3, "three arrivals", milliseconds(20));
  // One arrival out of three leaves the count at 2, which the message reports.
  EXPECT_NONFATAL_FAILURE(latch.arrive_and_wait(), "waiting for three arrivals (2 more to come)");
}

TEST(Waits, ReturnAsSoonAsWhatTheyAwaitHappens) {
  std::atomic<bool> flag{false};
  std::promise<int> value;
  Latch latch(2, "both threads");
  // The 10 ms sleep makes each wait below poll for a while. The latch of two then needs both
  // threads. The jthread joins when the test ends.
  std::jthread other([&] {
    std::this_thread::sleep_for(milliseconds(10));
    flag = true;
    value.set_value(5);
    latch.arrive_and_wait();
  });
  EXPECT_TRUE(wait_until([&] { return flag.load(); }, "the flag"));
  auto future = value.get_future();
  EXPECT_TRUE(wait_ready(future, "the value"));
  EXPECT_EQ(future.get(), 5);
  latch.arrive_and_wait();
}

}  // namespace
}  // namespace torvi::test_support

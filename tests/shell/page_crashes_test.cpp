// When the window loads a page whose web process ended, and when it gives up.
#include "shell/page_crashes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace torvi::shell {
namespace {

// Each case feeds a fresh tracker the times of successive web-process ends. allow_reload refuses
// an end when it and the two before it fall within less than 30 s. At exactly 30 s the oldest no
// longer counts, so ends spread 20 s apart reload for good.
TEST(PageCrashes, TheThirdEndWithinThirtySecondsGivesUp) {
  using std::chrono::milliseconds;
  const struct Case {
    const char* name;
    std::vector<milliseconds> ends;  // since the first
    std::vector<bool> reloads;
  } cases[] = {
      {"one end", {milliseconds(0)}, {true}},
      {"three at once", {milliseconds(0), milliseconds(0), milliseconds(0)}, {true, true, false}},
      {"three just within the span", {milliseconds(0), milliseconds(10000), milliseconds(29999)}, {true, true, false}},
      {"the first falls out at exactly the span",
       {milliseconds(0), milliseconds(10000), milliseconds(30000)},
       {true, true, true}},
      {"spread out, for good",
       {milliseconds(0), milliseconds(20000), milliseconds(40000), milliseconds(60000), milliseconds(80000)},
       {true, true, true, true, true}},
      {"a quiet spell, then a burst",
       {milliseconds(0), milliseconds(100000), milliseconds(100500), milliseconds(101000)},
       {true, true, true, false}},
  };
  for (const auto& c : cases) {
    PageCrashes crashes;
    // Times are fixed offsets from one point on the tracker's clock. No real time passes, so the
    // boundary cases are exact to the millisecond.
    const auto start = PageCrashes::Clock::time_point{} + std::chrono::hours(1);
    std::vector<bool> reloads;
    for (auto end : c.ends) reloads.push_back(crashes.allow_reload(start + end));
    EXPECT_EQ(reloads, c.reloads) << c.name;
  }
}

}  // namespace
}  // namespace torvi::shell

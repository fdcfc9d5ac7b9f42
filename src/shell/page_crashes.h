// How often the page's web process may end before the window gives up on the page: a page that
// ends again at every load would otherwise be loaded again for good.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>

namespace torvi::shell {

// The third end of the web process within 30 seconds ends the launcher's run.
inline constexpr std::size_t kMaxPageCrashes = 3;
inline constexpr std::chrono::seconds kPageCrashSpan{30};

class PageCrashes {
 public:
  using Clock = std::chrono::steady_clock;

  // Counts an end of the web process at `now`; true while the page may be loaded again, false
  // once kMaxPageCrashes ends lie less than kPageCrashSpan apart.
  bool allow_reload(Clock::time_point now);

 private:
  std::deque<Clock::time_point> recent_;  // the ends within the span before the last, oldest first
};

}  // namespace torvi::shell

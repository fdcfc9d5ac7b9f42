/*
 * Keeps the times of recent web-process ends and checks them against the crash limit.
 */
#include "shell/page_crashes.h"

namespace torvi::shell {

bool PageCrashes::allow_reload(Clock::time_point now) {
  while (!recent_.empty() && now - recent_.front() >= kPageCrashSpan) recent_.pop_front();
  recent_.push_back(now);
  return recent_.size() < kMaxPageCrashes;
}

}  // namespace torvi::shell

#include "common/background_worker.h"

#include <gtest/gtest.h>

#include <vector>

namespace torvi {
namespace {

// Items handed to the thread are taken in order while the caller waits for them; a stop wakes a
// body that is waiting for work and ends it, and a worker that never started stops at once.
TEST(BackgroundWorker, HandsWorkOverAndEndsAWaitingBodyOnStop) {
  std::vector<int> handed, taken;
  bool ended = false;
  BackgroundWorker worker;
  worker.start([&](BackgroundWorker::Lock& lock) {
    for (;;) {
      worker.wait(lock, [&] { return worker.stopping() || taken.size() < handed.size(); });
      if (worker.stopping()) break;
      const int item = handed[taken.size()];
      lock.unlock();  // the work itself runs without the lock
      lock.lock();
      taken.push_back(item * 10);
      worker.wake();
    }
    ended = true;
  });
  for (int item = 1; item <= 3; ++item) {
    {
      auto lock = worker.lock();
      handed.push_back(item);
    }
    worker.wake();
  }
  {
    auto lock = worker.lock();
    worker.wait(lock, [&] { return taken.size() == 3; });
  }
  worker.stop();
  EXPECT_TRUE(ended);
  EXPECT_EQ(taken, (std::vector<int>{10, 20, 30}));
  worker.stop();  // again: nothing left to end

  BackgroundWorker idle;
  idle.stop();
}

}  // namespace
}  // namespace torvi

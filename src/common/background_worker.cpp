/*
 * Sets the stop flag under the lock, then wakes and joins the thread.
 */
#include "common/background_worker.h"

namespace torvi {

void BackgroundWorker::stop() {
  {
    Lock lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

}  // namespace torvi

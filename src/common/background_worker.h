// One thread beside its caller for work that overlaps with the caller's own (reading ahead,
// hashing, writing out, flushing): its start, its lock and wake-ups, and its end on every path.
#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

namespace torvi {

// The caller and the thread share state guarded by the worker's lock: either side changes it
// under `lock()` and calls `wake()`, and waits for the other side's change with `wait`. The
// thread's body runs until it returns; `stop` (also run by the destructor) tells it to end through
// `stopping()`, wakes it and waits for it. An owner declares its worker as its last member, so
// that the thread has ended before the state it works on goes.
class BackgroundWorker {
 public:
  using Lock = std::unique_lock<std::mutex>;

  BackgroundWorker() = default;
  ~BackgroundWorker() { stop(); }
  BackgroundWorker(const BackgroundWorker&) = delete;
  BackgroundWorker& operator=(const BackgroundWorker&) = delete;

  // Starts the thread: `body(lock)` runs there with the lock held. It may unlock the lock around
  // its work; it holds it again whenever it waits or returns.
  template <class Body>
  void start(Body body) {
    thread_ = std::thread([this, body = std::move(body)]() mutable {
      Lock lock(mutex_);
      body(lock);
    });
  }

  Lock lock() { return Lock(mutex_); }
  // Wakes every side waiting in `wait`; call it after a change, the lock held or not.
  void wake() { changed_.notify_all(); }
  // Waits, `lock` held, until `ready()` holds.
  template <class Ready>
  void wait(Lock& lock, Ready ready) {
    changed_.wait(lock, std::move(ready));
  }
  // Whether the body is to end; read with the lock held.
  bool stopping() const { return stopping_; }
  // Tells the body to end, wakes it and waits until the thread has ended. A worker never
  // started, or already stopped, returns at once.
  void stop();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace torvi

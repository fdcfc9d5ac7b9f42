// The task pool: a worker pool for command tasks, a blocking pool for long
// jobs (downloads, installs, service exchanges), a loop over many items that
// blocks on disk or network, and a mutex that serves its waiters in the order
// they asked.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace torvi {

struct TaskPoolOptions {
  // Worker threads; 0 means one per processor (at least one).
  unsigned workers = 0;
  // Most blocking threads alive at once; further jobs wait in line.
  std::size_t max_blocking = 512;
  // How long an idle blocking thread waits for work before it ends.
  std::chrono::milliseconds blocking_keep_alive{10000};
};

class TaskPool {
 public:
  TaskPool() : TaskPool(TaskPoolOptions{}) {}
  explicit TaskPool(TaskPoolOptions options);
  ~TaskPool();  // shutdown()
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // Runs `task` on a worker. Tasks must not block for long: long work goes to
  // spawn_blocking. An exception escaping a task is dropped (the worker lives
  // on), so tasks report their own failures.
  void spawn(std::function<void()> task);

  // Runs `job` on a blocking thread; the future holds its value or exception.
  template <class F>
  auto spawn_blocking(F&& job) -> std::future<std::invoke_result_t<std::decay_t<F>>> {
    using R = std::invoke_result_t<std::decay_t<F>>;
    auto packaged = std::make_shared<std::packaged_task<R()>>(std::forward<F>(job));
    auto future = packaged->get_future();
    enqueue_blocking([packaged] { (*packaged)(); });
    return future;
  }

  // Stops both pools and joins their threads. Work already queued, and work
  // that running tasks queue while the pools drain, still runs; work handed
  // over after the threads have ended is dropped without running (a dropped
  // blocking job's future reports a broken promise). Idempotent; must not be
  // called from one of the pool's own threads.
  void shutdown();

  unsigned worker_count() const { return static_cast<unsigned>(workers_.size()); }
  // Blocking threads alive now (busy or idle).
  std::size_t blocking_thread_count() const;

 private:
  void enqueue_blocking(std::function<void()> job);
  void worker_loop();
  void blocking_loop(std::list<std::thread>::iterator self);
  void reap_finished_locked(std::vector<std::thread>& out);

  const TaskPoolOptions options_;

  std::mutex worker_mutex_;
  std::condition_variable worker_cv_;
  std::deque<std::function<void()>> worker_queue_;
  bool workers_stopping_ = false;
  bool workers_stopped_ = false;
  std::vector<std::thread> workers_;

  mutable std::mutex blocking_mutex_;
  std::condition_variable blocking_cv_;
  std::condition_variable blocking_exit_cv_;
  std::deque<std::function<void()>> blocking_queue_;
  bool blocking_stopping_ = false;
  bool blocking_stopped_ = false;
  std::size_t blocking_idle_ = 0;
  std::list<std::thread> blocking_threads_;
  std::vector<std::thread> blocking_finished_;  // ended threads not yet joined

  std::mutex shutdown_mutex_;
};

// Processors of this machine (at least one).
unsigned processor_count();

// Runs `body(k, worker)` once for every k in 0..count-1, taking the next k as a
// thread frees up, on at most `threads` threads: the calling one, which is
// worker 0, and blocking threads of `pool`, numbered from 1 as they start.
// Returns once every started body has ended. A helper the blocking pool has not
// started by the time the calling thread runs out of items is not waited for,
// so a full or stopping pool slows the loop but never stalls it. An exception
// ends the loop of its thread only and is raised again here (the first one).
void parallel_for(TaskPool& pool, std::size_t count, unsigned threads,
                  const std::function<void(std::size_t k, unsigned worker)>& body);

// A mutex whose waiters are served strictly in the order they called lock().
// Usable with std::lock_guard and std::unique_lock.
class FifoMutex {
 public:
  FifoMutex() = default;
  FifoMutex(const FifoMutex&) = delete;
  FifoMutex& operator=(const FifoMutex&) = delete;

  void lock();
  void unlock();
  // Succeeds only when nobody holds the mutex and nobody is waiting.
  bool try_lock();

  // Threads waiting inside lock() now (not the holder).
  std::size_t waiting() const;

 private:
  struct Waiter {
    std::condition_variable cv;
    bool granted = false;
  };
  mutable std::mutex mutex_;
  bool held_ = false;
  std::deque<Waiter*> waiters_;  // in the order they called lock()
};

}  // namespace torvi

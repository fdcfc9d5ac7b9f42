// The task pool (see task_pool.h).
#include "common/task_pool.h"

#include <algorithm>
#include <atomic>
#include <exception>

namespace torvi {

TaskPool::TaskPool(TaskPoolOptions options) : options_(options) {
  const unsigned count = options_.workers != 0 ? options_.workers : processor_count();
  workers_.reserve(count);
  for (unsigned i = 0; i < count; ++i) workers_.emplace_back([this] { worker_loop(); });
}

TaskPool::~TaskPool() { shutdown(); }

void TaskPool::spawn(std::function<void()> task) {
  {
    std::lock_guard lock(worker_mutex_);
    if (workers_stopped_) return;
    worker_queue_.push_back(std::move(task));
  }
  worker_cv_.notify_one();
}

void TaskPool::worker_loop() {
  std::unique_lock lock(worker_mutex_);
  for (;;) {
    worker_cv_.wait(lock, [this] { return workers_stopping_ || !worker_queue_.empty(); });
    if (worker_queue_.empty()) return;  // stopping and drained
    auto task = std::move(worker_queue_.front());
    worker_queue_.pop_front();
    lock.unlock();
    try {
      task();
    } catch (...) {
    }
    task = nullptr;  // release captures outside the lock
    lock.lock();
  }
}

void TaskPool::enqueue_blocking(std::function<void()> job) {
  std::vector<std::thread> finished;
  {
    std::lock_guard lock(blocking_mutex_);
    if (blocking_stopped_) return;  // dropping the job breaks its promise
    blocking_queue_.push_back(std::move(job));
    reap_finished_locked(finished);
    if (blocking_idle_ >= blocking_queue_.size()) {
      blocking_cv_.notify_one();
    } else if (blocking_threads_.size() < options_.max_blocking) {
      auto self = blocking_threads_.emplace(blocking_threads_.end());
      *self = std::thread([this, self] { blocking_loop(self); });
    }
    // Otherwise every thread is busy and the job waits for the first free one.
  }
  for (auto& thread : finished) thread.join();
}

void TaskPool::blocking_loop(std::list<std::thread>::iterator self) {
  std::unique_lock lock(blocking_mutex_);
  for (;;) {
    if (blocking_queue_.empty()) {
      if (blocking_stopping_) break;
      ++blocking_idle_;
      const bool woke = blocking_cv_.wait_for(lock, options_.blocking_keep_alive,
                                              [this] { return blocking_stopping_ || !blocking_queue_.empty(); });
      --blocking_idle_;
      if (!woke) break;  // idle for the keep-alive time
      continue;
    }
    auto job = std::move(blocking_queue_.front());
    blocking_queue_.pop_front();
    lock.unlock();
    job();  // a packaged task: it stores its own exceptions
    job = nullptr;
    lock.lock();
  }
  // Hand our own thread object to whoever joins next. The thread may still be
  // running its last instructions; join waits for that.
  blocking_finished_.push_back(std::move(*self));
  blocking_threads_.erase(self);
  blocking_exit_cv_.notify_all();
}

void TaskPool::reap_finished_locked(std::vector<std::thread>& out) {
  for (auto& thread : blocking_finished_) out.push_back(std::move(thread));
  blocking_finished_.clear();
}

std::size_t TaskPool::blocking_thread_count() const {
  std::lock_guard lock(blocking_mutex_);
  return blocking_threads_.size();
}

void TaskPool::shutdown() {
  std::lock_guard once(shutdown_mutex_);
  {
    std::lock_guard lock(worker_mutex_);
    workers_stopping_ = true;
  }
  worker_cv_.notify_all();
  {
    std::lock_guard lock(blocking_mutex_);
    blocking_stopping_ = true;
  }
  blocking_cv_.notify_all();

  // Workers first: while they drain, their tasks may still hand jobs to the
  // blocking pool, which keeps accepting them.
  for (auto& worker : workers_) {
    if (worker.joinable()) worker.join();
  }
  std::deque<std::function<void()>> dropped_tasks;
  {
    std::lock_guard lock(worker_mutex_);
    workers_stopped_ = true;
    dropped_tasks.swap(worker_queue_);
  }

  // Blocking threads end once the queue is empty; join until none is left.
  for (;;) {
    std::vector<std::thread> joinable;
    {
      std::unique_lock lock(blocking_mutex_);
      blocking_exit_cv_.wait(lock, [this] { return !blocking_finished_.empty() || blocking_threads_.empty(); });
      reap_finished_locked(joinable);
      if (joinable.empty()) {
        blocking_stopped_ = true;
        break;
      }
    }
    for (auto& thread : joinable) thread.join();
  }
  std::deque<std::function<void()>> dropped_jobs;
  {
    std::lock_guard lock(blocking_mutex_);
    dropped_jobs.swap(blocking_queue_);
  }
  // Destroyed here, outside the locks.
}

unsigned processor_count() { return std::max(std::thread::hardware_concurrency(), 1u); }

namespace {

// What the threads of one parallel_for share. Helpers that start after the
// loop was closed touch only this, never the caller's stack, so it outlives the
// call.
struct ParallelLoop {
  std::mutex mutex;
  std::condition_variable ended;
  bool closed = false;
  unsigned started = 1;  // worker 0 is the caller
  unsigned running = 0;  // helpers inside the body loop
  std::exception_ptr raised;
  std::atomic<std::size_t> next{0};
};

void run_items(ParallelLoop& loop, std::size_t count, unsigned worker,
               const std::function<void(std::size_t, unsigned)>& body) {
  try {
    for (std::size_t k; (k = loop.next.fetch_add(1)) < count;) body(k, worker);
  } catch (...) {
    std::lock_guard lock(loop.mutex);
    if (!loop.raised) loop.raised = std::current_exception();
  }
}

}  // namespace

void parallel_for(TaskPool& pool, std::size_t count, unsigned threads,
                  const std::function<void(std::size_t, unsigned)>& body) {
  if (count == 0) return;
  const auto loop = std::make_shared<ParallelLoop>();
  const std::size_t helpers = std::min<std::size_t>(std::max(threads, 1u), count) - 1;
  for (std::size_t i = 0; i < helpers; ++i) {
    (void)pool.spawn_blocking([loop, count, &body] {
      unsigned worker;
      {
        std::lock_guard lock(loop->mutex);
        if (loop->closed) return;
        worker = loop->started++;
        ++loop->running;
      }
      run_items(*loop, count, worker, body);
      std::lock_guard lock(loop->mutex);
      if (--loop->running == 0) loop->ended.notify_all();
    });
  }
  run_items(*loop, count, 0, body);
  std::unique_lock lock(loop->mutex);
  loop->closed = true;
  loop->ended.wait(lock, [&] { return loop->running == 0; });
  if (loop->raised) std::rethrow_exception(loop->raised);
}

void FifoMutex::lock() {
  std::unique_lock lock(mutex_);
  if (!held_ && waiters_.empty()) {
    held_ = true;
    return;
  }
  // Wait in line; unlock() hands the mutex straight to the first waiter, so
  // nobody can overtake it.
  Waiter self;
  waiters_.push_back(&self);
  self.cv.wait(lock, [&] { return self.granted; });
}

void FifoMutex::unlock() {
  std::lock_guard lock(mutex_);
  if (waiters_.empty()) {
    held_ = false;
    return;
  }
  Waiter* next = waiters_.front();
  waiters_.pop_front();
  next->granted = true;
  // Under the lock: the waiter's node lives on its stack until it sees
  // `granted`, which it can only read once we release the lock.
  next->cv.notify_one();
}

bool FifoMutex::try_lock() {
  std::lock_guard lock(mutex_);
  if (held_ || !waiters_.empty()) return false;
  held_ = true;
  return true;
}

std::size_t FifoMutex::waiting() const {
  std::lock_guard lock(mutex_);
  return waiters_.size();
}

}  // namespace torvi

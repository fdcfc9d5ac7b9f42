/*
 * Exercises the FIFO mutex, the task pool's worker and blocking sides, and parallel_for. Threads
 * are coordinated with latches, promises and wait_until polls from the test support header.
 * Several tests pin the pool to one worker or a small blocking limit so that queueing and fallback
 * paths can be seen. Shutdown is tested as draining queued work, including work spawned during the
 * drain, and then dropping later submissions.
 */
#include "common/task_pool.h"

#include <atomic>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/wait.h"

namespace torvi {
namespace {

using test_support::Latch;
using test_support::wait_ready;
using test_support::wait_until;

TEST(FifoMutex, ServesWaitersInTheOrderTheyAsked) {
  constexpr int kThreads = 24;
  FifoMutex mutex;
  std::vector<int> order;
  std::vector<std::thread> threads;
  // The main thread holds the mutex, so every spawned thread must queue; waiting() counts the
  // threads in line.
  mutex.lock();
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      std::lock_guard guard(mutex);
      order.push_back(i);
    });
    // Thread i has taken its place in line before thread i + 1 starts.
    if (!wait_until([&] { return mutex.waiting() == static_cast<std::size_t>(i + 1); }, "a waiter to queue")) break;
  }
  // The mutex is released only after all 24 threads are queued, so order records the hand-off
  // order, which must be 0 to 23. If a wait fails the loop breaks early and the final comparison
  // fails instead of hanging.
  mutex.unlock();
  for (auto& t : threads) t.join();
  std::vector<int> expected(kThreads);
  for (int i = 0; i < kThreads; ++i) expected[i] = i;
  EXPECT_EQ(order, expected);
  // After every hand-off the line is empty again.
  EXPECT_EQ(mutex.waiting(), 0u);
}

TEST(FifoMutex, TryLockAndUniqueLock) {
  FifoMutex mutex;
  {
    std::unique_lock lock(mutex, std::try_to_lock);
    ASSERT_TRUE(lock.owns_lock());
    // The mutex is not recursive: the owner's own try_lock fails, and so does another thread's.
    EXPECT_FALSE(mutex.try_lock());
    std::thread other([&] { EXPECT_FALSE(mutex.try_lock()); });
    other.join();
    lock.unlock();
    EXPECT_TRUE(mutex.try_lock());
    mutex.unlock();
  }
  // A waiter in line blocks try_lock even before it holds the mutex.
  mutex.lock();
  std::promise<void> release;
  std::thread waiter([&] {
    std::unique_lock lock(mutex);
    release.get_future().wait();
  });
  wait_until([&] { return mutex.waiting() == 1; }, "the waiter to queue");
  mutex.unlock();
  // The waiter holds the lock while parked on the promise, so try_lock fails until set_value lets
  // it finish and its unique_lock releases.
  EXPECT_FALSE(mutex.try_lock());
  release.set_value();
  waiter.join();
  EXPECT_TRUE(mutex.try_lock());
  mutex.unlock();
}

TEST(TaskPool, SpawnRunsEveryTask) {
  TaskPool pool;
  // The default worker count is the hardware concurrency, or 1 when the library reports 0.
  EXPECT_EQ(pool.worker_count(), std::max(1u, std::thread::hardware_concurrency()));
  constexpr int kTasks = 500;
  std::atomic<int> ran{0};
  // done.wait returns only after all 500 tasks counted down, so ran is read after every task
  // finished.
  Latch done(kTasks, "every task to run");
  for (int i = 0; i < kTasks; ++i) {
    pool.spawn([&] {
      ran.fetch_add(1);
      done.count_down();
    });
  }
  done.wait();
  EXPECT_EQ(ran.load(), kTasks);
}

TEST(TaskPool, ATaskThatThrowsDoesNotStopTheWorker) {
  // With one worker both tasks run in turn on the same thread, so the second runs only if the
  // throw did not end that worker.
  TaskPool pool(TaskPoolOptions{.workers = 1});
  EXPECT_EQ(pool.worker_count(), 1u);
  std::promise<void> after;
  pool.spawn([] { throw std::runtime_error("task failed"); });
  pool.spawn([&] { after.set_value(); });
  EXPECT_TRUE(wait_ready(after.get_future(), "the task after the one that threw"));
}

TEST(TaskPool, BlockingPoolRunsMoreJobsThanProcessorsAtOnce) {
  TaskPool pool;
  // Four times the processors plus three is always more jobs than processors; for example, 8
  // processors give 35 jobs.
  const unsigned jobs = 4 * std::max(1u, std::thread::hardware_concurrency()) + 3;
  // Every job waits until all have started: this finishes only when all run
  // at the same time.
  Latch all_started(jobs, "every job to run at once");
  std::vector<std::future<unsigned>> results;
  for (unsigned i = 0; i < jobs; ++i) {
    results.push_back(pool.spawn_blocking([&, i] {
      // Each job blocks until every job has arrived, so the blocking side must grow past the
      // processor count or the latch never opens.
      all_started.arrive_and_wait();
      return i;
    }));
  }
  // Each future yields its own index, which ties every result to its job.
  for (unsigned i = 0; i < jobs; ++i) EXPECT_EQ(results[i].get(), i);
  EXPECT_GE(pool.blocking_thread_count(), 1u);
}

TEST(TaskPool, BlockingPoolKeepsToItsLimitAndQueuesTheRest) {
  // max_blocking 2 caps the blocking threads, so four of the six jobs must wait in a queue.
  TaskPool pool(TaskPoolOptions{.workers = 1, .max_blocking = 2});
  std::promise<void> gate;
  std::shared_future<void> open = gate.get_future().share();
  std::atomic<int> started{0};
  std::vector<std::future<void>> results;
  for (int i = 0; i < 6; ++i) {
    results.push_back(pool.spawn_blocking([&, open] {
      started.fetch_add(1);
      open.wait();
    }));
  }
  // Checked right after submission, before any job can end.
  EXPECT_LE(pool.blocking_thread_count(), 2u);
  wait_until([&] { return started.load() == 2; }, "two jobs to start");
  // The gate opens only after two jobs are seen running, so the other four can start only once
  // those two free their places.
  gate.set_value();
  for (auto& r : results) {
    if (wait_ready(r, "a queued job")) r.get();
  }
  // All six eventually ran.
  EXPECT_EQ(started.load(), 6);
}

TEST(TaskPool, BlockingJobsCarryValuesAndExceptions) {
  TaskPool pool;
  // A value, an exception and a void result all travel through the returned futures.
  auto text = pool.spawn_blocking([] { return std::string("done"); });
  auto broken = pool.spawn_blocking([]() -> int { throw std::runtime_error("job failed"); });
  auto nothing = pool.spawn_blocking([] {});
  ASSERT_TRUE(wait_ready(text, "a job's value") && wait_ready(broken, "a job's exception") &&
              wait_ready(nothing, "a job without a value"));
  EXPECT_EQ(text.get(), "done");
  // The job's exception surfaces from get() on the caller's side.
  EXPECT_THROW(broken.get(), std::runtime_error);
  nothing.get();
}

TEST(TaskPool, IdleBlockingThreadsEndAndNewOnesStart) {
  // A 1 ms keep-alive lets an idle blocking thread end almost at once.
  TaskPool pool(TaskPoolOptions{.blocking_keep_alive = std::chrono::milliseconds(1)});
  ASSERT_TRUE(wait_ready(pool.spawn_blocking([] {}), "a first job"));
  wait_until([&] { return pool.blocking_thread_count() == 0; }, "the idle thread to end");
  // With no blocking thread left, this job must start a new one.
  auto five = pool.spawn_blocking([] { return 5; });
  ASSERT_TRUE(wait_ready(five, "a job on a new thread"));
  EXPECT_EQ(five.get(), 5);
}

TEST(TaskPool, ShutdownRunsQueuedWorkThenDropsLaterWork) {
  std::atomic<int> tasks{0};
  std::atomic<int> jobs{0};
  std::promise<void> gate;
  std::shared_future<void> open = gate.get_future().share();
  // One worker and one blocking thread force all later work to queue behind the gated first task.
  TaskPool pool(TaskPoolOptions{.workers = 1, .max_blocking = 1});
  pool.spawn([&, open] {
    open.wait();
    tasks.fetch_add(1);
  });
  for (int i = 0; i < 10; ++i) {
    pool.spawn([&] {
      tasks.fetch_add(1);
      // Work handed over while the pools drain still runs.
      pool.spawn_blocking([&] { jobs.fetch_add(1); });
    });
  }
  std::atomic<bool> closed{false};
  // shutdown runs on its own thread because it waits for the drain, and the drain can finish only
  // after the gate opens below.
  std::jthread closer([&] {
    pool.shutdown();
    closed = true;
  });
  gate.set_value();
  ASSERT_TRUE(wait_until([&] { return closed.load(); }, "the shutdown to end"));
  closer.join();
  // Eleven tasks means the gated one plus ten, and all ten blocking jobs those tasks spawned
  // during the drain also ran.
  EXPECT_EQ(tasks.load(), 11);
  EXPECT_EQ(jobs.load(), 10);

  std::atomic<bool> ran{false};
  // After shutdown, spawn drops the task, and spawn_blocking returns a future that throws
  // future_error instead of running the job.
  pool.spawn([&] { ran = true; });
  auto late = pool.spawn_blocking([&] { ran = true; });
  EXPECT_THROW(late.get(), std::future_error);
  EXPECT_FALSE(ran.load());
  pool.shutdown();  // again: nothing happens
}

TEST(ParallelFor, RunsEveryItemOnceOnSeveralThreadsAtOnce) {
  // With a single worker, four threads at once means the caller takes part as worker 0 and the
  // helpers come from the blocking side.
  TaskPool pool(TaskPoolOptions{.workers = 1});
  constexpr std::size_t kItems = 1000;
  std::vector<std::atomic<int>> runs(kItems);
  std::mutex mutex;
  std::set<unsigned> workers;
  // The first four items meet before any of them ends: four threads at once, the caller among them.
  Latch together(4, "four items at once");
  // The third argument caps the thread count, and the worker ids run from 0 to that cap minus one.
  parallel_for(pool, kItems, 4, [&](std::size_t k, unsigned worker) {
    if (k < 4) together.arrive_and_wait();
    runs[k].fetch_add(1);
    std::lock_guard lock(mutex);
    workers.insert(worker);
  });
  // Every one of the 1000 items ran exactly once.
  for (const auto& count : runs) EXPECT_EQ(count.load(), 1);
  EXPECT_EQ(workers, (std::set<unsigned>{0, 1, 2, 3}));

  // Never more threads than items; nothing at all for none.
  workers.clear();
  // One item with a cap of 64 yields only the caller, as id 0.
  parallel_for(pool, 1, 64, [&](std::size_t, unsigned worker) { workers.insert(worker); });
  EXPECT_EQ(workers, std::set<unsigned>{0});
  parallel_for(pool, 0, 4, [](std::size_t, unsigned) { FAIL() << "no item to run"; });
}

TEST(ParallelFor, AFullOrStoppedPoolLeavesTheWorkToTheCaller) {
  TaskPool pool(TaskPoolOptions{.workers = 1, .max_blocking = 1});
  std::promise<void> gate;
  // This job takes the only blocking slot and waits on the gate, so no helper for the loop can
  // start yet.
  auto busy = pool.spawn_blocking([open = gate.get_future().share()] { open.wait(); });
  std::set<unsigned> workers;
  std::size_t items = 0;
  // parallel_for does not wait for helpers: the caller runs all 100 items itself as worker 0.
  parallel_for(pool, 100, 8, [&](std::size_t, unsigned worker) {
    workers.insert(worker);
    ++items;
  });
  EXPECT_EQ(items, 100u);
  EXPECT_EQ(workers, std::set<unsigned>{0});
  gate.set_value();  // the helpers queued behind the busy job now start, find the loop closed and end
  busy.get();
  // After shutdown no helper can be spawned, yet the caller still runs all ten items.
  pool.shutdown();

  items = 0;
  parallel_for(pool, 10, 8, [&](std::size_t, unsigned) { ++items; });
  EXPECT_EQ(items, 10u);
}

TEST(ParallelFor, AnExceptionEndsItsThreadOnlyAndIsRaisedAgain) {
  TaskPool pool(TaskPoolOptions{.workers = 1});
  std::atomic<std::size_t> items{0};
  Latch together(2, "two items at once");
  // The two threads meet on the latch so both are running when item 0 throws; the throw ends only
  // the thread that ran it.
  EXPECT_THROW(parallel_for(pool, 100, 2,
                            [&](std::size_t k, unsigned) {
                              if (k < 2) together.arrive_and_wait();
                              if (k == 0) throw std::runtime_error("item failed");
                              items.fetch_add(1);
                            }),
               std::runtime_error);
  // The other thread ran every item but the failed one.
  EXPECT_EQ(items.load(), 99u);
}

}  // namespace
}  // namespace torvi

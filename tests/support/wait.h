// Waits with a deadline, so that a hang fails the test with a message rather than running into
// CTest's time-out. The deadline only detects a hang: it is generous and times nothing.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <future>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace torvi::test_support {

inline constexpr std::chrono::seconds kWaitLimit{30};

// The failure's text: "gave up after 30 s waiting for <what>".
inline std::string gave_up(std::chrono::milliseconds limit, std::string_view what) {
  const auto count = limit.count();
  const std::string after = count % 1000 == 0 ? std::to_string(count / 1000) + " s" : std::to_string(count) + " ms";
  return "gave up after " + after + " waiting for " + std::string(what);
}

// Polls `done` until it holds; past `limit` records a failure naming `what` and gives false.
template <class Predicate>
bool wait_until(Predicate done, std::string_view what, std::chrono::milliseconds limit = kWaitLimit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ADD_FAILURE() << gave_up(limit, what);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Waits until `future` holds its value or exception; past `limit` records a failure naming
// `what` and gives false.
template <class Future>
bool wait_ready(const Future& future, std::string_view what, std::chrono::milliseconds limit = kWaitLimit) {
  if (future.wait_for(limit) == std::future_status::ready) return true;
  ADD_FAILURE() << gave_up(limit, what);
  return false;
}

// std::latch with a deadline, fixed when it is made: a wait past it records a failure naming
// `what` and returns, so that the threads held at the latch end.
class Latch {
 public:
  explicit Latch(std::ptrdiff_t count, std::string what, std::chrono::milliseconds limit = kWaitLimit)
      : count_(count), what_(std::move(what)), limit_(limit), deadline_(std::chrono::steady_clock::now() + limit) {}
  Latch(const Latch&) = delete;
  Latch& operator=(const Latch&) = delete;

  void count_down(std::ptrdiff_t n = 1) {
    std::lock_guard lock(mutex_);
    count_ -= n;
    if (count_ <= 0) reached_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex_);
    if (!reached_.wait_until(lock, deadline_, [&] { return count_ <= 0; })) {
      ADD_FAILURE() << gave_up(limit_, what_) << " (" << count_ << " more to come)";
    }
  }
  void arrive_and_wait() {
    count_down();
    wait();
  }

 private:
  std::mutex mutex_;
  std::condition_variable reached_;
  std::ptrdiff_t count_;
  const std::string what_;
  const std::chrono::milliseconds limit_;
  const std::chrono::steady_clock::time_point deadline_;
};

}  // namespace torvi::test_support

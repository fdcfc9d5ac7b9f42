// The flag a long operation raises for as long as it runs, so a second one is refused.
#pragma once

#include <atomic>

namespace torvi {

// Holds the operation flag from a successful take until it goes out of scope, so every way out
// of a long operation lowers it.
class OperationGuard {
 public:
  explicit OperationGuard(std::atomic<bool>& flag) : flag_(flag), held_(!flag.exchange(true)) {}
  ~OperationGuard() {
    if (held_) flag_.store(false);
  }
  OperationGuard(const OperationGuard&) = delete;
  OperationGuard& operator=(const OperationGuard&) = delete;
  // False when another operation held the flag already.
  bool held() const { return held_; }

 private:
  std::atomic<bool>& flag_;
  const bool held_;
};

}  // namespace torvi

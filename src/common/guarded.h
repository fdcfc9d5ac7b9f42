// A value behind an ordinary mutex whose holders only copy or replace members: readers take a
// whole copy, writers change it in one critical section.
#pragma once

#include <mutex>
#include <utility>

namespace torvi {

template <class T>
class Guarded {
 public:
  explicit Guarded(T initial = {}) : value_(std::move(initial)) {}

  T snapshot() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  template <class F>
  void update(F&& change) {
    std::lock_guard lock(mutex_);
    change(value_);
  }

 private:
  mutable std::mutex mutex_;
  T value_;
};

}  // namespace torvi

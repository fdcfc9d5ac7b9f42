// Result<T>: a value or the sentence that explains why there is none.
#pragma once

#include <exception>
#include <expected>
#include <string>
#include <utility>

namespace torvi {

template <class T>
using Result = std::expected<T, std::string>;
using Status = Result<void>;

inline std::unexpected<std::string> fail(std::string sentence) {
  return std::unexpected<std::string>(std::move(sentence));
}

// Runs `job`, which gives a Result; an exception it lets out becomes the failure with the
// exception's text, so a command answers with a sentence instead of ending the task.
template <class F>
auto catch_as_failure(F&& job) -> decltype(std::forward<F>(job)()) {
  try {
    return std::forward<F>(job)();
  } catch (const std::exception& error) {
    return fail(error.what());
  }
}

}  // namespace torvi

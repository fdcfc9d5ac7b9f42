// Result<T>: a value or the sentence that explains why there is none.
#pragma once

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

}  // namespace torvi

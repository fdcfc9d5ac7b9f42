// A thread with a stack of a chosen size, which the standard library's threads cannot have.
#pragma once

#include <cstddef>
#include <functional>

#include "platform/result.h"

namespace torvi::platform {

// Runs `job` on a new thread with a stack of `stack_bytes` and returns once it has ended. `job`
// must not throw. The error is the system's reason when the thread could not be created; callers
// answer with their own sentence.
Status run_on_thread_with_stack(std::size_t stack_bytes, const std::function<void()>& job);

}  // namespace torvi::platform

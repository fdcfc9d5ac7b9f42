/*
 * Checks that run_on_thread_with_stack runs its job to the end on another thread with at least the
 * asked stack, and that it refuses a stack it cannot get with an error before the job starts.
 */
#include "platform/thread.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <thread>

namespace torvi::platform {
namespace {

TEST(ThreadWithStack, RunsTheJobToItsEndOnAThreadWithThatStack) {
  // 8 MiB; the size reported inside the job is only checked as a lower bound.
  constexpr std::size_t kStack = std::size_t{8} << 20;
  std::size_t stack = 0;
  std::thread::id ran_on;
  ASSERT_TRUE(run_on_thread_with_stack(kStack, [&] {
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
    ran_on = std::this_thread::get_id();
  }));
  EXPECT_GE(stack, kStack);
  EXPECT_NE(ran_on, std::thread::id());
  EXPECT_NE(ran_on, std::this_thread::get_id());
}

TEST(ThreadWithStack, AStackTheSystemCannotGiveIsAnErrorAndTheJobNeverRuns) {
  bool ran = false;
  // 2^62 bytes, more than a 64-bit process can address.
  auto result = run_on_thread_with_stack(std::size_t{1} << 62, [&] { ran = true; });
  ASSERT_FALSE(result);
  EXPECT_FALSE(result.error().empty());
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace torvi::platform

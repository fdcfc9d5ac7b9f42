#include "platform/process.h"

#include <gtest/gtest.h>

#include <chrono>

namespace torvi::platform {
namespace {

using namespace std::chrono_literals;

TEST(WatchedProcessTest, SeesAnEndedProcessEvenBeforeItIsReapedAndTimesOutOnARunningOne) {
  SpawnOptions options;
  options.program = "/bin/sh";
  options.arguments = {"-c", "exec sleep 0.3"};
  options.streams = ChildStreams::inherited;
  auto child = ChildProcess::spawn(options);
  ASSERT_TRUE(child) << child.error();
  EXPECT_FALSE(child->take_stdin());

  auto watched = WatchedProcess::open(static_cast<std::uint32_t>(child->pid()));
  ASSERT_TRUE(watched) << watched.error();
  auto early = watched->wait_until(std::chrono::steady_clock::now() + 50ms);
  ASSERT_TRUE(early);
  EXPECT_FALSE(*early);

  child->release();  // no longer watched by its handle; not reaped by anyone yet
  auto ended = watched->wait_until(std::chrono::steady_clock::now() + 10s);
  ASSERT_TRUE(ended);
  EXPECT_TRUE(*ended);
}

TEST(WatchedProcessTest, IdsThatNameNoProcessAreRefused) {
  for (std::uint32_t pid : {0u, 4294967295u, 2147483648u}) {
    EXPECT_FALSE(WatchedProcess::open(pid)) << pid;
  }
}

}  // namespace
}  // namespace torvi::platform

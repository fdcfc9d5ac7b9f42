#include "platform/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "support/temp_folder.h"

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

// The descriptors 3 to 9 that the child has open, then what its descriptor 3 is.
std::string descriptors_of_child(int passed) {
  SpawnOptions options;
  options.program = "/bin/sh";
  options.arguments = {"-c",
                       "for n in 3 4 5 6 7 8 9; do [ -e /proc/$$/fd/$n ] && echo $n; done; "
                       "readlink /proc/$$/fd/3; :"};
  options.passed_descriptor = passed;
  auto child = ChildProcess::spawn(options);
  if (!child) return child.error();
  auto out = child->take_stdout();
  std::string text;
  char buffer[4096];
  for (;;) {
    auto read = out->read_some(buffer, std::chrono::steady_clock::now() + 30s);
    if (read.status != IoStatus::ok || read.bytes == 0) break;
    text.append(buffer, read.bytes);
  }
  return text;
}

TEST(ChildProcessTest, PassedDescriptorIsTheChildsThirdAndNoOtherIsInherited) {
  torvi::test_support::TempFolder temp;
  const std::filesystem::path file = temp / "passed";
  UniqueFd opened(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  ASSERT_TRUE(opened);
  UniqueFd fd(::fcntl(opened.get(), F_DUPFD_CLOEXEC, 20));  // not at the child's number
  UniqueFd other(::open(file.c_str(), O_RDONLY));           // without close-on-exec: still not inherited
  ASSERT_TRUE(fd && other);
  EXPECT_EQ(descriptors_of_child(-1), "");
  EXPECT_EQ(descriptors_of_child(fd.get()), "3\n" + file.string() + "\n");

  // A close-on-exec descriptor that already has the number is handed on all the same.
  const int saved_flags = ::fcntl(kPassedDescriptor, F_GETFD);  // whatever this process has there
  UniqueFd saved(saved_flags < 0 ? -1 : ::fcntl(kPassedDescriptor, F_DUPFD_CLOEXEC, 20));
  ASSERT_EQ(::dup3(fd.get(), kPassedDescriptor, O_CLOEXEC), kPassedDescriptor);
  const std::string seen = descriptors_of_child(kPassedDescriptor);
  if (saved) {
    ::dup2(saved.get(), kPassedDescriptor);
    ::fcntl(kPassedDescriptor, F_SETFD, saved_flags);
  } else {
    ::close(kPassedDescriptor);
  }
  EXPECT_EQ(seen, "3\n" + file.string() + "\n");
}

// The child ends without reading: writing to it fails as a broken pipe and raises no signal that
// would end this process.
TEST(PipeWriterTest, AReaderThatWentAwayIsABrokenPipe) {
  SpawnOptions options;
  options.program = "/bin/sh";
  options.arguments = {"-c", ":"};
  auto child = ChildProcess::spawn(options);
  ASSERT_TRUE(child) << child.error();
  auto input = child->take_stdin();
  ASSERT_TRUE(input);
  auto ended = child->wait_until(std::chrono::steady_clock::now() + 30s);
  ASSERT_TRUE(ended) << ended.error();
  ASSERT_TRUE(*ended);
  const IoResult written = input->write_all("line\n", std::chrono::steady_clock::now() + 30s);
  EXPECT_EQ(written.status, IoStatus::failed);
  EXPECT_EQ(written.error, ErrorKind::broken_pipe);
  EXPECT_EQ(written.bytes, 0u);
}

TEST(WatchedProcessTest, IdsThatNameNoProcessAreRefused) {
  for (std::uint32_t pid : {0u, 4294967295u, 2147483648u}) {
    EXPECT_FALSE(WatchedProcess::open(pid)) << pid;
  }
}

}  // namespace
}  // namespace torvi::platform

/*
 * Tests the single-instance guard. claim_single_instance either returns a guard for the first
 * instance, or hands a SecondStart (arguments and working folder) over a Unix socket to the
 * running guard and returns without one. Once start() is given a sink, the guard delivers starts
 * on its own thread, and Inbox collects them. Starts sent before start() is called are kept and
 * delivered in order. Raw socket helpers build framed messages so malformed, oversize, foreign and
 * slow peers can be tried. Further tests check how single_instance_folder picks a private folder
 * and that only a private folder is accepted.
 */
#include "platform/single_instance.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/scoped_env.h"
#include "support/temp_folder.h"

namespace torvi::platform {
namespace {

namespace fs = std::filesystem;
// Expected file names are built from this id: "<id>.sock" for the socket and "<id>.lock" for the
// lock.
constexpr const char* kId = "com.torvikalde.launcher";
using test_support::TempFolder;

// Collects what the guard delivers on its own thread.
class Inbox {
 public:
  // The sink captures this, so the Inbox must outlive any delivery. Each start is appended under
  // the mutex and wakes every waiter.
  std::function<void(SecondStart)> sink() {
    return [this](SecondStart start) {
      std::lock_guard lock(mutex_);
      starts_.push_back(std::move(start));
      changed_.notify_all();
    };
  }
  // Returns false when fewer than count starts arrived before the timeout. Tests that expect no
  // delivery use this with a short timeout.
  bool wait_for(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return starts_.size() >= count; });
  }
  // Returns a copy, so the caller reads it without holding the lock while the guard may still
  // append.
  std::vector<SecondStart> starts() {
    std::lock_guard lock(mutex_);
    return starts_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<SecondStart> starts_;
};

// Most tests do not care about the folder, so a fixed absolute one is the default.
SecondStart start_of(std::vector<std::string> args, std::string cwd = "/work/folder") {
  return SecondStart{std::move(args), std::move(cwd)};
}

// Opens a connection to the guard's socket and leaves it to the caller.
int connect_to(const fs::path& socket_path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // address is zero-filled and at most sun_path minus one bytes are copied, so the path stays
  // terminated.
  std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
  // On failure the socket is closed and -1 returned, so callers only need to check for a negative
  // value.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Connects to the guard's socket and sends raw bytes; true when the guard acknowledged them.
bool send_raw(const fs::path& socket_path, const std::string& bytes) {
  int fd = connect_to(socket_path);
  if (fd < 0) return false;
  // A guard that never answers makes recv fail after 5 s instead of blocking the test.
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_WR);  // no more bytes follow: a short message fails at once
  char answer = 0;
  // Exactly one byte received is the acknowledgement. 0 means the guard closed the connection, and
  // -1 means the timeout passed.
  bool acked = ::recv(fd, &answer, 1, 0) == 1;
  ::close(fd);
  return acked;
}

// The message is the four magic letters, then the length as four bytes with the lowest byte first,
// then the payload. For length 10 the bytes are 0x0A 0 0 0. Length is a separate argument, so
// tests can declare a length the payload does not have.
std::string framed(const std::string& payload, std::uint32_t length) {
  std::string message = "TKSI";
  for (int shift = 0; shift < 32; shift += 8) message.push_back(static_cast<char>((length >> shift) & 0xFF));
  return message + payload;
}

TEST(SingleInstance, SecondStartDeliversItsArgumentsAndFolderToTheFirst) {
  TempFolder folder;
  auto first = claim_single_instance(folder.path(), kId, start_of({"/opt/Launcher.exe"}));
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(first->guard);
  Inbox inbox;
  first->guard->start(inbox.sink());

  // An empty argument and a non-ASCII one with a space must arrive unchanged.
  auto second =
      claim_single_instance(folder.path(), kId, start_of({"/other/Launcher.exe", "--quit", "", "ä b"}, "/home/player"));
  ASSERT_TRUE(second) << second.error();
  EXPECT_FALSE(second->guard);
  ASSERT_TRUE(inbox.wait_for(1));
  auto got = inbox.starts().at(0);
  EXPECT_EQ(got.args, (std::vector<std::string>{"/other/Launcher.exe", "--quit", "", "ä b"}));
  EXPECT_EQ(got.cwd, "/home/player");
  // The socket lies directly in the folder that was claimed.
  EXPECT_EQ(first->guard->socket_path(), folder.path() / "com.torvikalde.launcher.sock");
}

TEST(SingleInstance, StartsBeforeDeliveryBeginsAreKeptInOrder) {
  TempFolder folder;
  auto first = claim_single_instance(folder.path(), kId, start_of({"a"}));
  ASSERT_TRUE(first && first->guard);
  // Both second starts are sent before start() is called. They must wait in the guard and come out
  // in the order sent.
  ASSERT_TRUE(claim_single_instance(folder.path(), kId, start_of({"b", "1"})));
  ASSERT_TRUE(claim_single_instance(folder.path(), kId, start_of({"b", "2"})));
  Inbox inbox;
  first->guard->start(inbox.sink());
  ASSERT_TRUE(inbox.wait_for(2));
  auto starts = inbox.starts();
  EXPECT_EQ(starts[0].args.at(1), "1");
  EXPECT_EQ(starts[1].args.at(1), "2");
}

TEST(SingleInstance, SecondProcessEndsAfterDelivery) {
  TempFolder folder;
  auto first = claim_single_instance(folder.path(), kId, start_of({"a"}));
  ASSERT_TRUE(first && first->guard);
  Inbox inbox;
  first->guard->start(inbox.sink());

  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child makes a second claim and exits 0 only when it got a result without a guard. The
  // parent then expects the start in its inbox.
  if (child == 0) {
    auto claim = claim_single_instance(folder.path(), kId, start_of({"child", "--background"}, "/child"));
    ::_exit(claim && !claim->guard ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  ASSERT_TRUE(inbox.wait_for(1));
  EXPECT_EQ(inbox.starts().at(0).args, (std::vector<std::string>{"child", "--background"}));
}

TEST(SingleInstance, LeftoverSocketWithoutListenerIsTakenOver) {
  TempFolder folder;
  auto socket_path = folder.path() / "com.torvikalde.launcher.sock";
  {  // what a crashed launcher leaves: a bound socket file nobody listens on
    // The socket is bound and closed without listen, so a connect to the file fails while the file
    // stays.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
  }
  ASSERT_TRUE(fs::exists(socket_path));
  // The new first instance takes the leftover path over, gets a guard and then serves a second
  // start.
  auto first = claim_single_instance(folder.path(), kId, start_of({"a"}));
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(first->guard);
  Inbox inbox;
  first->guard->start(inbox.sink());
  auto second = claim_single_instance(folder.path(), kId, start_of({"b"}));
  ASSERT_TRUE(second && !second->guard);
  EXPECT_TRUE(inbox.wait_for(1));
}

TEST(SingleInstance, EndedFirstInstanceLeavesTheWayFree) {
  TempFolder folder;
  {
    auto first = claim_single_instance(folder.path(), kId, start_of({"a"}));
    ASSERT_TRUE(first && first->guard);
  }
  // Ending the guard removed its socket file, so the next claim becomes first again.
  EXPECT_FALSE(fs::exists(folder.path() / "com.torvikalde.launcher.sock"));
  auto again = claim_single_instance(folder.path(), kId, start_of({"a"}));
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->guard);
}

TEST(SingleInstance, MalformedAndOversizeMessagesAreRefused) {
  TempFolder folder;
  auto first = claim_single_instance(folder.path(), kId, start_of({"a"}));
  ASSERT_TRUE(first && first->guard);
  Inbox inbox;
  first->guard->start(inbox.sink());
  const auto& path = first->guard->socket_path();

  // The payload is one byte over kMaxSecondStartBytes. The trailing NUL makes it well-formed text,
  // so only its size is wrong.
  std::string big(kMaxSecondStartBytes + 1, 'x');
  big.back() = '\0';
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"oversize length", framed(big, static_cast<std::uint32_t>(big.size()))},
      {"huge declared length", framed("", 0xFFFFFFFFu)},
      {"wrong magic", "XXXX" + framed(std::string("/\0p\0", 4), 4).substr(4)},
      {"no program", framed(std::string("/cwd\0", 5), 5)},
      {"unterminated text", framed(std::string("/\0prog", 6), 6)},
      {"empty payload", framed("", 0)},
      {"short payload", framed(std::string("/\0p\0", 4), 40)},
  };
  // Each bad message must go unacknowledged. send_raw shuts down its writing side, so a declared
  // length longer than the payload ends at once instead of waiting.
  for (const auto& c : cases) EXPECT_FALSE(send_raw(path, c.bytes)) << c.what;
  EXPECT_TRUE(inbox.starts().empty());

  // The guard still serves a well-formed start afterwards.
  EXPECT_TRUE(send_raw(path, framed(std::string("/cwd\0prog\0", 10), 10)));
  ASSERT_TRUE(inbox.wait_for(1));
  EXPECT_EQ(inbox.starts().at(0).args, std::vector<std::string>{"prog"});
  EXPECT_EQ(inbox.starts().at(0).cwd, "/cwd");
}

TEST(SingleInstance, TooLongArgumentListIsNotSent) {
  TempFolder folder;
  auto first = claim_single_instance(folder.path(), kId, start_of({"a"}));
  ASSERT_TRUE(first && first->guard);
  Inbox inbox;
  first->guard->start(inbox.sink());
  // One argument of kMaxSecondStartBytes is already too much once the other text is added. The
  // claim fails before anything reaches the guard.
  auto second = claim_single_instance(folder.path(), kId, start_of({"b", std::string(kMaxSecondStartBytes, 'y')}));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "The arguments are too long to hand to the running launcher.");
  EXPECT_TRUE(inbox.starts().empty());
}

TEST(SingleInstance, AnotherUsersStartIsRefused) {
  // Switching to another user needs root.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  TempFolder folder;
  auto first = claim_single_instance(folder.path(), kId, start_of({"a"}));
  ASSERT_TRUE(first && first->guard);
  Inbox inbox;
  first->guard->start(inbox.sink());
  // Let the other user reach the peer check itself.
  ::chmod(folder.path().c_str(), 0755);
  ::chmod(first->guard->socket_path().c_str(), 0666);

  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child drops to another group and user id, then sends a well-formed start. It exits 0
    // only when the guard gave no acknowledgement.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    bool acked = send_raw(first->guard->socket_path(), framed(std::string("/\0intruder\0", 11), 11));
    ::_exit(acked ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // Nothing is delivered within 200 ms, so the foreign start was dropped, not just left
  // unacknowledged.
  EXPECT_FALSE(inbox.wait_for(1, std::chrono::milliseconds(200)));
}

TEST(SingleInstance, FirstInstanceThatNeverListensMakesTheSecondFail) {
  TempFolder folder;
  // Hold the lock as a first instance would, without ever opening the socket.
  int lock = ::open((folder.path() / "com.torvikalde.launcher.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  // The lock is held, so the claim cannot become first, and there is no socket to hand the start
  // to.
  ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
  auto claim = claim_single_instance(folder.path(), kId, start_of({"b"}));
  ::close(lock);
  ASSERT_FALSE(claim);
  EXPECT_EQ(claim.error(), "The running launcher did not take the start request.");
}

using torvi::test_support::ScopedEnv;

TEST(SingleInstance, FolderIsThePrivateRuntimeFolderOrAPrivateOneInTheHomeFolder) {
  TempFolder runtime, home;
  ::chmod(runtime.path().c_str(), 0700);
  ScopedEnv home_env("HOME", home.path().string());
  ScopedEnv state_env("XDG_STATE_HOME", std::nullopt);
  {
    // The runtime folder is used as it is while it is absolute, exists and has mode 0700.
    ScopedEnv env("XDG_RUNTIME_DIR", runtime.path().c_str());
    auto folder = single_instance_folder(kId);
    ASSERT_TRUE(folder) << folder.error();
    EXPECT_EQ(*folder, runtime.path());
  }
  // Another user may have made /tmp/torvi-<uid> or any other name in a shared folder: never used.
  const fs::path fallback = home.path() / ".local/state" / kId;
  // Unset, relative and missing runtime folders all lead to the private folder under the home
  // folder.
  for (std::optional<std::string> value : {std::optional<std::string>(), std::optional<std::string>("relative/dir"),
                                           std::optional<std::string>("/nonexistent-torvi-runtime")}) {
    ScopedEnv env("XDG_RUNTIME_DIR", value);
    auto folder = single_instance_folder(kId);
    ASSERT_TRUE(folder) << folder.error();
    EXPECT_EQ(*folder, fallback);
  }
  ::chmod(runtime.path().c_str(), 0777);  // shared with others: not used
  ScopedEnv env("XDG_RUNTIME_DIR", runtime.path().c_str());
  // The runtime folder is now writable by all, so it is passed over for the fallback.
  auto folder = single_instance_folder(kId);
  ASSERT_TRUE(folder);
  EXPECT_EQ(*folder, fallback);
  // Every level on the way to the fallback was created with mode 0700.
  for (const fs::path& level : {fs::path(".local"), fs::path(".local/state"), fs::path(".local/state") / kId}) {
    struct stat info {};
    ASSERT_EQ(::lstat((home.path() / level).c_str(), &info), 0) << level;
    EXPECT_EQ(info.st_mode & 0777, 0700u) << level;
  }
  // The state folder of the XDG rules, when one is named.
  ScopedEnv state("XDG_STATE_HOME", (home.path() / "state").string());
  // A set XDG_STATE_HOME replaces HOME/.local/state as the parent of the id folder.
  EXPECT_EQ(single_instance_folder(kId).value(), home.path() / "state" / kId);
  // The guard works there.
  auto first = claim_single_instance(*folder, kId, start_of({"a"}));
  ASSERT_TRUE(first && first->guard) << (first ? "" : first.error());
}

// A folder below `base` whose whole path is `length` characters long.
fs::path folder_of_length(const fs::path& base, std::size_t length) {
  // The extra 1 is for the separator. With a base of 20 characters and a length of 100, the name
  // is 79 'h's. length must exceed the base length plus one.
  fs::path folder = base / std::string(length - base.string().size() - 1, 'h');
  fs::create_directory(folder);
  ::chmod(folder.c_str(), 0700);
  return folder;
}

TEST(SingleInstance, FolderPathLengthDoesNotMatter) {
  constexpr std::size_t kSocketPathMax = sizeof(sockaddr_un::sun_path) - 1;
  TempFolder base;
  const fs::path home = folder_of_length(base.path(), 100);
  const fs::path runtime = folder_of_length(base.path(), 160);
  ScopedEnv home_env("HOME", home.string());
  ScopedEnv state_env("XDG_STATE_HOME", std::nullopt);
  struct Case {
    const char* what;
    std::optional<std::string> runtime;
    fs::path expected;
  } cases[] = {
      {"home folder of 100 characters, no runtime folder", std::nullopt, home / ".local/state" / kId},
      {"runtime folder of 160 characters", runtime.string(), runtime},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedEnv runtime_env("XDG_RUNTIME_DIR", c.runtime);
    auto folder = single_instance_folder(kId);
    ASSERT_TRUE(folder) << folder.error();
    ASSERT_EQ(*folder, c.expected);

    auto first = claim_single_instance(*folder, kId, start_of({"first"}));
    ASSERT_TRUE(first) << first.error();
    ASSERT_TRUE(first->guard);
    Inbox inbox;
    first->guard->start(inbox.sink());
    EXPECT_EQ(first->guard->socket_path(), c.expected / "com.torvikalde.launcher.sock");
    // The socket path is longer than sun_path can hold, yet binding, connecting and delivery still
    // work.
    EXPECT_GT(first->guard->socket_path().string().size(), kSocketPathMax);
    struct stat info {};
    ASSERT_EQ(::lstat(first->guard->socket_path().c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    // The socket itself is private to the owner.
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    auto second = claim_single_instance(*folder, kId, start_of({"second", "--background"}, "/there"));
    ASSERT_TRUE(second) << second.error();
    EXPECT_FALSE(second->guard);
    ASSERT_TRUE(inbox.wait_for(1));
    EXPECT_EQ(inbox.starts().at(0).args, (std::vector<std::string>{"second", "--background"}));
    EXPECT_EQ(inbox.starts().at(0).cwd, "/there");
  }
}

TEST(SingleInstance, OnlyAPrivateFolderHoldsTheSocket) {
  TempFolder base;
  const fs::path target = base.path() / "private";
  fs::create_directory(target);
  ::chmod(target.c_str(), 0700);
  // Makes a folder factory for one mode, so each case only names the mode it wants.
  auto folder_with_mode = [](::mode_t mode) {
    return [mode](const fs::path& path) {
      fs::create_directory(path);
      ::chmod(path.c_str(), mode);
    };
  };
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make;
  };
  std::vector<Case> cases = {
      {"readable by all", folder_with_mode(0755)},
      {"open to the group", folder_with_mode(0770)},
      {"a link to a private folder", [&](const fs::path& path) { fs::create_directory_symlink(target, path); }},
      {"a file", [](const fs::path& path) { std::fclose(std::fopen(path.c_str(), "w")); }},
  };
  // Only root can give a folder to another owner, so that case is added only when running as root.
  if (::geteuid() == 0) {
    cases.push_back({"another user's", [&](const fs::path& path) {
                       folder_with_mode(0700)(path);
                       ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
                     }});
  }
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path folder = base.path() / ("case-" + std::to_string(index++));
    c.make(folder);
    auto claim = claim_single_instance(folder, kId, start_of({"a"}));
    ASSERT_FALSE(claim);
    EXPECT_EQ(claim.error(), "The folder " + folder.string() + " is not private to this user.");
    // A refused folder is left empty: no lock or socket was made in it.
    if (fs::is_directory(folder)) {
      EXPECT_TRUE(fs::is_empty(folder));
    }
  }
  // The link case created nothing in the private folder the link names.
  EXPECT_TRUE(fs::is_empty(target));  // nothing was made through the link

  // The folder in the home folder is refused in the same way once it is no longer private.
  ScopedEnv home_env("HOME", base.path().string());
  ScopedEnv state_env("XDG_STATE_HOME", std::nullopt);
  ScopedEnv runtime_env("XDG_RUNTIME_DIR", std::nullopt);
  const fs::path fallback = base.path() / ".local/state" / kId;
  // The first call creates the fallback privately. Widening its mode to 0755 then makes the next
  // lookup refuse it.
  ASSERT_TRUE(single_instance_folder(kId));
  ::chmod(fallback.c_str(), 0755);
  auto folder = single_instance_folder(kId);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error(), "The folder " + fallback.string() + " is not private to this user.");
  fs::remove(fallback);
  // A link at the fallback path is refused too, even though its target is private.
  fs::create_directory_symlink(target, fallback);
  folder = single_instance_folder(kId);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error(), "The folder " + fallback.string() + " is not private to this user.");
}

TEST(SingleInstance, SlowAndIdlePeersDelayNoSecondStart) {
  TempFolder folder;
  auto first = claim_single_instance(folder.path(), kId, start_of({"a"}));
  ASSERT_TRUE(first && first->guard);
  Inbox inbox;
  first->guard->start(inbox.sink());
  const auto& path = first->guard->socket_path();

  std::vector<int> idle;
  // Twenty connections that never send anything must not hold up the guard.
  for (int i = 0; i < 20; ++i) {
    int fd = connect_to(path);
    ASSERT_GE(fd, 0);
    idle.push_back(fd);
  }
  // A peer that keeps sending one byte of a well-formed message every 1.5 s.
  const std::string slow_message = framed(std::string("/\0slow\0", 7), 7);
  int slow = connect_to(path);
  ASSERT_GE(slow, 0);
  // Asked to stop and joined however the test ends.
  std::jthread dripper([&](std::stop_token stop) {
    for (std::size_t i = 0; i < slow_message.size() && !stop.stop_requested(); ++i) {
      if (::send(slow, &slow_message[i], 1, MSG_NOSIGNAL) != 1) return;  // cut off
      // 150 waits of 10 ms make 1.5 s per byte. Checking the stop request each time lets the
      // thread end within 10 ms.
      for (int wait = 0; wait < 150 && !stop.stop_requested(); ++wait) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
  });

  // The idle and slow peers get time to reach the guard before the timed claim starts.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto begin = std::chrono::steady_clock::now();
  auto second = claim_single_instance(folder.path(), kId, start_of({"b", "--background"}));
  const auto took = std::chrono::steady_clock::now() - begin;
  ASSERT_TRUE(second) << second.error();
  EXPECT_FALSE(second->guard);
  // A second start must not wait behind the idle and slow peers, so it has to finish within a
  // second.
  EXPECT_LT(took, std::chrono::seconds(1));
  ASSERT_TRUE(inbox.wait_for(1));
  EXPECT_EQ(inbox.starts().at(0).args, (std::vector<std::string>{"b", "--background"}));

  // Past the whole-message deadline the guard has closed the idle peers and the slow one,
  // which never got its message through.
  timeval tv{5, 0};
  for (int fd : idle) {
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char byte = 0;
    // recv returning 0 means the guard closed this connection. The 5 s timeout keeps a guard that
    // did not close it from blocking the test.
    EXPECT_EQ(::recv(fd, &byte, 1, 0), 0);
    ::close(fd);
  }
  setsockopt(slow, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char byte = 0;
  EXPECT_EQ(::recv(slow, &byte, 1, 0), 0);
  dripper.request_stop();
  dripper.join();
  ::close(slow);
  // The slow peer's start never arrived, so the one delivered start is the second claim's.
  EXPECT_EQ(inbox.starts().size(), 1u);
}

}  // namespace
}  // namespace torvi::platform

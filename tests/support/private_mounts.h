// Mounts private to one test: the test runs again in a child process with a mount namespace of
// its own (`unshare -m --propagation private`), where it may bind-mount folders; its mounts end
// with the child and are never seen by the rest of the machine.
//
//   TEST_F(Suite, Name) {
//     TORVI_WITH_PRIVATE_MOUNTS();  // here: runs the child, checks its outcome and returns
//     BindMount mount(canary, target);  // in the child
//     ...
//   }
#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

namespace torvi::test_support {

inline constexpr const char* kPrivateMountsVariable = "TORVI_TEST_PRIVATE_MOUNTS";

inline bool in_private_mounts() { return std::getenv(kPrivateMountsVariable) != nullptr; }

struct PrivateMountsRun {
  bool passed = false;
  // Set when the test could not run with mounts of its own here, with the reason.
  std::string skipped;
  std::string output;
};

// Runs the current test again under `unshare -m --propagation private`, with its output.
inline PrivateMountsRun run_with_private_mounts() {
  PrivateMountsRun run;
  if (std::system("unshare -m --propagation private true >/dev/null 2>&1") != 0) {
    run.skipped = "mounts cannot be made private to the test here (unshare -m --propagation private failed)";
    return run;
  }
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string command = std::string(kPrivateMountsVariable) + "=1 unshare -m --propagation private '" + self +
                              "' --gtest_filter='" + test->test_suite_name() + "." + test->name() + "' 2>&1";
  FILE* child = ::popen(command.c_str(), "r");
  if (child == nullptr) {
    run.output = "popen failed: " + std::string(std::strerror(errno));
    return run;
  }
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, child)) > 0;) run.output.append(buffer, n);
  const int status = ::pclose(child);
  const bool exited_zero = status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (exited_zero && run.output.find("[  SKIPPED ]") != std::string::npos) {
    run.skipped = "the test skipped inside its mount namespace:\n" + run.output;
  } else {
    run.passed = exited_zero && run.output.find("[  PASSED  ] 1 test") != std::string::npos;
  }
  return run;
}

// In the test process: runs the test in its own mount namespace, reports its outcome and returns.
// In that namespace: goes on with the test.
#define TORVI_WITH_PRIVATE_MOUNTS()                                                        \
  do {                                                                                     \
    if (!::torvi::test_support::in_private_mounts()) {                                     \
      const auto run_ = ::torvi::test_support::run_with_private_mounts();                  \
      if (!run_.skipped.empty()) GTEST_SKIP() << run_.skipped;                             \
      EXPECT_TRUE(run_.passed) << "the test in its own mount namespace:\n" << run_.output; \
      return;                                                                              \
    }                                                                                      \
  } while (false)

// A bind mount of `source` over `target`, undone with the object (before the test's temporary
// folders go, so that their removal never reaches into `source`). Only inside
// TORVI_WITH_PRIVATE_MOUNTS.
class BindMount {
 public:
  BindMount(const std::filesystem::path& source, const std::filesystem::path& target) : target_(target) {
    if (!in_private_mounts()) {
      error_ = "a bind mount outside a private mount namespace";
    } else if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      error_ = std::strerror(errno);
    }
  }
  ~BindMount() { undo(); }
  BindMount(const BindMount&) = delete;
  BindMount& operator=(const BindMount&) = delete;

  // Empty when the mount is in place, else why not.
  const std::string& error() const { return error_; }
  void undo() {
    if (error_.empty() && !undone_) ::umount2(target_.c_str(), MNT_DETACH);
    undone_ = true;
  }

 private:
  std::filesystem::path target_;
  std::string error_;
  bool undone_ = false;
};

}  // namespace torvi::test_support

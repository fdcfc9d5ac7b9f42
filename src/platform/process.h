// Child processes with piped standard input and output, and deadline-bounded pipe I/O.
//
// A child inherits no descriptor but its two pipes (standard error goes to the null device),
// starts in the given working folder with the launcher's environment minus the names asked to be
// removed, and is terminated and reaped when its handle is dropped while it still runs.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"

namespace torvi::platform {

using Deadline = std::chrono::steady_clock::time_point;

enum class IoStatus { ok, timed_out, failed };
struct IoResult {
  IoStatus status = IoStatus::ok;
  std::size_t bytes = 0;  // bytes moved; for a read 0 with `ok` means the end of the stream
  int error = 0;          // errno when `failed`
};

// The launcher's write end of a child's standard input.
class PipeWriter {
 public:
  PipeWriter() = default;
  explicit PipeWriter(int fd) : fd_(fd) {}
  PipeWriter(PipeWriter&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  PipeWriter& operator=(PipeWriter&& other) noexcept;
  ~PipeWriter();
  // Writes every byte before the deadline. A reader that went away is a failure (EPIPE), never a
  // signal. `bytes` tells how much was written when it stops early.
  IoResult write_all(std::string_view bytes, Deadline deadline);
  bool valid() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// The launcher's read end of a child's standard output.
class PipeReader {
 public:
  PipeReader() = default;
  explicit PipeReader(int fd) : fd_(fd) {}
  PipeReader(PipeReader&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  PipeReader& operator=(PipeReader&& other) noexcept;
  ~PipeReader();
  // Waits until some bytes are there (or the end of the stream) and reads what is available, at
  // most `into.size()` bytes.
  IoResult read_some(std::span<char> into, Deadline deadline);
  bool valid() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

struct SpawnOptions {
  std::filesystem::path program;        // run as given; no search of PATH
  std::vector<std::string> arguments;   // after the program name
  std::filesystem::path working_folder;
  std::vector<std::string> removed_environment;  // names dropped from the launcher's environment
};

class ChildProcess {
 public:
  // Gives the system's error text when the pipes or the process cannot be created (a program
  // that does not exist or cannot be run is such a failure).
  static Result<ChildProcess> spawn(const SpawnOptions& options);

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&&) = delete;
  ChildProcess(const ChildProcess&) = delete;
  ~ChildProcess();  // terminates a child that still runs, then reaps it

  // The pipe ends, each handed out once.
  std::optional<PipeWriter> take_stdin();
  std::optional<PipeReader> take_stdout();

  // Whether the child has ended, without waiting. The first time it is seen ended it is reaped
  // and its status kept, so later calls give the same answer. The error is the system's text.
  Result<bool> has_exited();
  // Waits until the child ends or the deadline passes; gives its exit code (128 + signal when a
  // signal ended it), or nothing when the deadline passed first.
  Result<std::optional<int>> wait_until(Deadline deadline);
  // Ends the child at once (SIGKILL) and reaps it; nothing when it already ended.
  void terminate();

  int pid() const { return pid_; }

 private:
  ChildProcess() = default;
  Result<bool> reap(bool block);

  int pid_ = -1;
  int pidfd_ = -1;
  bool exited_ = false;
  int exit_code_ = 0;
  std::optional<PipeWriter> stdin_;
  std::optional<PipeReader> stdout_;
};

}  // namespace torvi::platform

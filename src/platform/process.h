// Child processes with piped standard input and output, and deadline-bounded pipe I/O; the
// watch of a process this one did not start.
//
// A piped child inherits no descriptor but its two pipes (standard error goes to the null
// device); an inheriting child gets this process's three standard streams and nothing else;
// either may be handed one descriptor more, as its descriptor kPassedDescriptor. A
// child starts in the given working folder (or this process's own) with the launcher's
// environment minus the names asked to be removed, plus the entries asked to be added, and is
// terminated and reaped when its handle
// is dropped while it still runs, unless it was released.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/file.h"
#include "platform/result.h"

namespace torvi::platform {

using Deadline = std::chrono::steady_clock::time_point;

enum class IoStatus { ok, timed_out, failed };
struct IoResult {
  IoStatus status = IoStatus::ok;
  std::size_t bytes = 0;               // bytes moved; for a read 0 with `ok` means the end of the stream
  ErrorKind error = ErrorKind::other;  // why, when `failed`
};

// The launcher's write end of a child's standard input.
class PipeWriter {
 public:
  PipeWriter() = default;
  explicit PipeWriter(UniqueFd fd) : fd_(std::move(fd)) {}
  // Writes every byte before the deadline. A reader that went away is a failure (`broken_pipe`),
  // never a signal. `bytes` tells how much was written when it stops early.
  IoResult write_all(std::string_view bytes, Deadline deadline);
  bool valid() const { return fd_.valid(); }

 private:
  UniqueFd fd_;
};

// The launcher's read end of a child's standard output.
class PipeReader {
 public:
  PipeReader() = default;
  explicit PipeReader(UniqueFd fd) : fd_(std::move(fd)) {}
  // Waits until some bytes are there (or the end of the stream) and reads what is available, at
  // most `into.size()` bytes.
  IoResult read_some(std::span<char> into, Deadline deadline);
  bool valid() const { return fd_.valid(); }

 private:
  UniqueFd fd_;
};

enum class ChildStreams { piped, inherited };

// The number under which a child gets the descriptor that SpawnOptions::passed_descriptor names.
inline constexpr int kPassedDescriptor = 3;

struct SpawnOptions {
  std::filesystem::path program;                 // run as given; no search of PATH
  std::vector<std::string> arguments;            // after the program name
  std::filesystem::path working_folder;          // empty: this process's current folder
  std::vector<std::string> removed_environment;  // names dropped from the launcher's environment
  std::vector<std::string> added_environment;    // "NAME=value" entries set in the child's
  ChildStreams streams = ChildStreams::piped;
  // A descriptor of this process that the child gets as kPassedDescriptor: the same open file,
  // so a lock held on it is the child's too. -1 for none.
  int passed_descriptor = -1;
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
  // Gives the child up without ending it: it keeps running on its own and this handle no longer
  // refers to it.
  void release();

  int pid() const { return pid_; }

 private:
  ChildProcess() = default;
  Result<bool> reap(bool block);

  int pid_ = -1;
  UniqueFd pidfd_;
  bool exited_ = false;
  int exit_code_ = 0;
  std::optional<PipeWriter> stdin_;
  std::optional<PipeReader> stdout_;
};

// A process that this one did not start, watched through a descriptor that keeps naming it even
// if its id is reused after it ends.
class WatchedProcess {
 public:
  // Gives the system's error text when no process has that id or it cannot be watched.
  static Result<WatchedProcess> open(std::uint32_t pid);

  WatchedProcess(WatchedProcess&&) noexcept = default;
  WatchedProcess& operator=(WatchedProcess&&) = delete;

  // True once the process has ended, false when the deadline passed first.
  Result<bool> wait_until(Deadline deadline);

 private:
  explicit WatchedProcess(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

// This process's id.
std::uint32_t current_process_id();

// Ends this process at once with SIGKILL, as a crash or a forced stop would.
[[noreturn]] void kill_current_process();

}  // namespace torvi::platform

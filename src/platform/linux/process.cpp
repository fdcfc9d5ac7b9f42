#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <thread>

#include "platform/file.h"

extern char** environ;

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

namespace torvi::platform {
namespace {

int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

int pidfd_send_signal(int pidfd, int signal) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0));
}

// Milliseconds left until the deadline, rounded up so a poll never wakes early; 0 once passed.
int remaining_ms(Deadline deadline) {
  auto left = deadline - std::chrono::steady_clock::now();
  if (left <= std::chrono::steady_clock::duration::zero()) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<long long>(ms, INT_MAX));
}

// Waits for `events` on `fd`; 1 ready, 0 deadline passed, -1 failure (errno set).
int wait_ready(int fd, short events, Deadline deadline) {
  for (;;) {
    pollfd entry{fd, events, 0};
    int n = ::poll(&entry, 1, remaining_ms(deadline));
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

bool set_nonblocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// Blocks SIGPIPE on this thread for the life of the guard, so a write to a pipe whose reader
// has gone fails with EPIPE instead of ending the launcher; a SIGPIPE raised meanwhile is taken
// off the thread before the mask is restored.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set_, &old_);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
  }
  ~SigpipeGuard() {
    if (raised_ && !was_pending_) {
      timespec zero{0, 0};
      while (sigtimedwait(&set_, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  void note_epipe() { raised_ = true; }

 private:
  sigset_t set_{};
  sigset_t old_{};
  bool was_pending_ = false;
  bool raised_ = false;
};

// The two ends of a pipe: [0] reads, [1] writes.
struct Pipe {
  UniqueFd ends[2];
};

bool make_pipe(Pipe& pipe) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  pipe.ends[0].reset(fds[0]);
  pipe.ends[1].reset(fds[1]);
  return true;
}

// What the child does with its descriptors before it runs the program. Only the two pipe ends
// (or the three standard streams) and the passed descriptor become descriptors of the child;
// everything else of ours is close-on-exec, and closefrom covers anything opened without it by a
// library.
class SpawnActions {
 public:
  SpawnActions(const SpawnOptions& options, const Pipe& input, const Pipe& output) {
    posix_spawn_file_actions_init(&actions_);
    if (options.streams == ChildStreams::piped) {
      posix_spawn_file_actions_adddup2(&actions_, input.ends[0].get(), 0);
      posix_spawn_file_actions_adddup2(&actions_, output.ends[1].get(), 1);
      posix_spawn_file_actions_addopen(&actions_, 2, "/dev/null", O_WRONLY, 0);
    }
    // A descriptor that already has the number is kept too: dup2 onto itself clears its
    // close-on-exec flag.
    int first_closed = 3;
    if (options.passed_descriptor >= 0) {
      posix_spawn_file_actions_adddup2(&actions_, options.passed_descriptor, kPassedDescriptor);
      first_closed = kPassedDescriptor + 1;
    }
    if (!options.working_folder.empty()) {
      posix_spawn_file_actions_addchdir_np(&actions_, options.working_folder.c_str());
    }
    posix_spawn_file_actions_addclosefrom_np(&actions_, first_closed);
  }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&actions_); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  const posix_spawn_file_actions_t* get() const { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

// A clean signal state for the child: nothing blocked, nothing ignored (the launcher ignores
// SIGPIPE).
class SpawnAttributes {
 public:
  SpawnAttributes() {
    posix_spawnattr_init(&attributes_);
    sigset_t none;
    sigemptyset(&none);
    sigset_t all;
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes_, &none);
    posix_spawnattr_setsigdefault(&attributes_, &all);
    posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attributes_); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  const posix_spawnattr_t* get() const { return &attributes_; }

 private:
  posix_spawnattr_t attributes_;
};

// The program and its arguments as the null-ended pointer list that exec takes; the pointers
// point into `texts_`, so the list is never copied or moved.
class ArgumentVector {
 public:
  explicit ArgumentVector(const SpawnOptions& options) {
    texts_.reserve(options.arguments.size() + 1);
    texts_.push_back(options.program.string());
    for (const auto& argument : options.arguments) texts_.push_back(argument);
    for (auto& text : texts_) pointers_.push_back(text.data());
    pointers_.push_back(nullptr);
  }
  ArgumentVector(const ArgumentVector&) = delete;
  ArgumentVector& operator=(const ArgumentVector&) = delete;
  char* const* get() const { return pointers_.data(); }

 private:
  std::vector<std::string> texts_;
  std::vector<char*> pointers_;
};

std::string_view variable_name(std::string_view entry) { return entry.substr(0, entry.find('=')); }

// This process's environment without the `removed` names and with the `added` entries (which
// replace any of the same name), null-ended; the pointers point into `environ` and `added`.
std::vector<char*> child_environment(const std::vector<std::string>& removed, std::vector<std::string>& added) {
  std::vector<char*> envp;
  for (char** entry = environ; entry && *entry; ++entry) {
    const std::string_view name = variable_name(*entry);
    auto named = [&](std::string_view other) { return name == variable_name(other); };
    bool dropped = std::any_of(removed.begin(), removed.end(), [&](const std::string& drop) { return name == drop; }) ||
                   std::any_of(added.begin(), added.end(), named);
    if (!dropped) envp.push_back(*entry);
  }
  for (auto& entry : added) envp.push_back(entry.data());
  envp.push_back(nullptr);
  return envp;
}

// A program written just before (the update worker's copy) can still be open for writing in a
// child that another thread of ours forked meanwhile, until that child execs: exec then fails
// with ETXTBSY for a moment. Try again briefly instead of failing the start. Gives 0 or the error.
int spawn_while_busy(pid_t& pid, const std::filesystem::path& program, const SpawnActions& actions,
                     const SpawnAttributes& attributes, const ArgumentVector& argv, const std::vector<char*>& envp) {
  int error = ETXTBSY;
  for (int attempt = 0; attempt < 100 && error == ETXTBSY; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    error = ::posix_spawn(&pid, program.c_str(), actions.get(), attributes.get(), argv.get(), envp.data());
  }
  return error;
}

}  // namespace

IoResult PipeWriter::write_all(std::string_view bytes, Deadline deadline) {
  IoResult result;
  SigpipeGuard guard;
  while (result.bytes < bytes.size()) {
    ssize_t n = ::write(fd_.get(), bytes.data() + result.bytes, bytes.size() - result.bytes);
    if (n > 0) {
      result.bytes += static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) return {IoStatus::failed, result.bytes, error_kind(EIO)};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      int ready = wait_ready(fd_.get(), POLLOUT, deadline);
      if (ready == 0) return {IoStatus::timed_out, result.bytes};
      if (ready < 0) return {IoStatus::failed, result.bytes, error_kind(errno)};
      continue;
    }
    if (errno == EPIPE) guard.note_epipe();
    return {IoStatus::failed, result.bytes, error_kind(errno)};
  }
  return result;
}

IoResult PipeReader::read_some(std::span<char> into, Deadline deadline) {
  if (into.empty()) return {};
  for (;;) {
    ssize_t n = ::read(fd_.get(), into.data(), into.size());
    if (n >= 0) return {IoStatus::ok, static_cast<std::size_t>(n)};
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return {IoStatus::failed, 0, error_kind(errno)};
    int ready = wait_ready(fd_.get(), POLLIN, deadline);
    if (ready == 0) return {IoStatus::timed_out, 0};
    if (ready < 0) return {IoStatus::failed, 0, error_kind(errno)};
  }
}

Result<ChildProcess> ChildProcess::spawn(const SpawnOptions& options) {
  const bool piped = options.streams == ChildStreams::piped;
  Pipe input, output;
  if (piped && (!make_pipe(input) || !make_pipe(output))) return fail(last_system_error_text());
  pid_t pid = -1;
  int error = 0;
  {
    SpawnActions actions(options, input, output);
    SpawnAttributes attributes;
    const ArgumentVector argv(options);
    std::vector<std::string> added = options.added_environment;
    const auto envp = child_environment(options.removed_environment, added);
    error = spawn_while_busy(pid, options.program, actions, attributes, argv, envp);
  }
  input.ends[0].reset();
  output.ends[1].reset();
  if (error != 0) return fail(system_error_text(error));

  ChildProcess child;
  child.pid_ = pid;
  child.pidfd_.reset(pidfd_open(pid));  // the pid stays ours until we reap it, so it cannot be reused
  if (!piped) return child;
  if (!set_nonblocking(input.ends[1].get()) || !set_nonblocking(output.ends[0].get())) {
    return fail(last_system_error_text());  // `child` terminates and reaps the process
  }
  child.stdin_.emplace(std::move(input.ends[1]));
  child.stdout_.emplace(std::move(output.ends[0]));
  return child;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::move(other.pidfd_)),
      exited_(other.exited_),
      exit_code_(other.exit_code_),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)) {
  other.stdin_.reset();
  other.stdout_.reset();
}

ChildProcess::~ChildProcess() {
  terminate();
  pidfd_.reset();
  stdin_.reset();
  stdout_.reset();
}

std::optional<PipeWriter> ChildProcess::take_stdin() { return std::exchange(stdin_, std::nullopt); }
std::optional<PipeReader> ChildProcess::take_stdout() { return std::exchange(stdout_, std::nullopt); }

Result<bool> ChildProcess::reap(bool block) {
  if (exited_ || pid_ < 0) return true;
  siginfo_t info{};
  int flags = WEXITED | (block ? 0 : WNOHANG);
  int rc;
  do {
    rc = pidfd_ ? ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_.get()), &info, flags)
                : ::waitid(P_PID, static_cast<id_t>(pid_), &info, flags);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return fail(last_system_error_text());
  if (info.si_pid == 0) return false;  // still running
  exited_ = true;
  exit_code_ = info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status;
  return true;
}

Result<bool> ChildProcess::has_exited() { return reap(false); }

Result<std::optional<int>> ChildProcess::wait_until(Deadline deadline) {
  for (;;) {
    auto done = reap(false);
    if (!done) return fail(done.error());
    if (*done) return std::optional<int>(exit_code_);
    if (!pidfd_) {
      if (std::chrono::steady_clock::now() >= deadline) return std::optional<int>();
      ::usleep(5000);
      continue;
    }
    int ready = wait_ready(pidfd_.get(), POLLIN, deadline);
    if (ready < 0) return fail(last_system_error_text());
    if (ready == 0) {
      auto last = reap(false);
      if (!last) return fail(last.error());
      if (*last) return std::optional<int>(exit_code_);
      return std::optional<int>();
    }
  }
}

void ChildProcess::terminate() {
  if (pid_ < 0 || exited_) return;
  auto done = reap(false);
  if (done && *done) return;
  if (pidfd_) {
    pidfd_send_signal(pidfd_.get(), SIGKILL);
  } else {
    ::kill(pid_, SIGKILL);
  }
  (void)reap(true);
}

void ChildProcess::release() {
  pidfd_.reset();
  pid_ = -1;
  stdin_.reset();
  stdout_.reset();
}

Result<WatchedProcess> WatchedProcess::open(std::uint32_t pid) {
  if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) return fail(system_error_text(ESRCH));
  UniqueFd fd(pidfd_open(static_cast<pid_t>(pid)));
  if (!fd) return fail(last_system_error_text());
  return WatchedProcess(std::move(fd));
}

Result<bool> WatchedProcess::wait_until(Deadline deadline) {
  // The descriptor turns readable when the process ends, whether or not its parent reaped it.
  int ready = wait_ready(fd_.get(), POLLIN, deadline);
  if (ready < 0) return fail(last_system_error_text());
  return ready > 0;
}

std::uint32_t current_process_id() { return static_cast<std::uint32_t>(::getpid()); }

void kill_current_process() {
  ::kill(::getpid(), SIGKILL);
  for (;;) ::pause();
}

}  // namespace torvi::platform

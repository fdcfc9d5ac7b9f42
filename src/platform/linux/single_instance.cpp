// Single-instance guard over a Unix stream socket. Whoever holds an exclusive lock on the
// identifier's lock file is the first instance and listens on the identifier's socket; the lock
// dies with its process, so a socket left behind by a crashed launcher is simply replaced.
//
// Second-start message: "TKSI", the payload length (4 bytes, little endian, at most
// kMaxSecondStartBytes), then the working folder and each argument, every text ended by a NUL. The
// first instance answers one byte once it has taken the message.
//
// The first instance serves every connected peer at once from one poll loop, each with its own
// buffer and a deadline for its whole message, so a peer that sends slowly or not at all never
// delays another start.
//
// The folder is opened once and checked private on that descriptor; the lock and the socket are
// reached through it, the socket by the short name /proc/self/fd/<n>/<identifier>.sock. A socket
// address holds only 107 bytes, so a folder named in full would refuse long home folders; the
// descriptor also pins the checked folder against a swap of its path. (An abstract socket name
// would be shorter still, but any user could take it first and block the launcher.)
#include "platform/single_instance.h"

#include "platform/file.h"
#include "platform/paths.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace torvi::platform {
namespace {

using Clock = std::chrono::steady_clock;

constexpr char kMagic[4] = {'T', 'K', 'S', 'I'};
constexpr unsigned char kAck = 0x06;
// How long a second start keeps trying to reach a first instance that is still coming up.
constexpr auto kDeliveryDeadline = std::chrono::seconds(5);
// How long the first instance gives one connected peer for its whole message.
constexpr auto kMessageDeadline = std::chrono::seconds(2);
// Peers served at once; when more connect, the one that has waited longest is dropped.
constexpr std::size_t kMaxPeers = 64;

std::string errno_text() { return std::strerror(errno); }

// The address of `name` in the folder open as `folder_fd`, independent of the folder's length.
bool fill_address(int folder_fd, const std::string& name, sockaddr_un& address) {
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  const std::string text = "/proc/self/fd/" + std::to_string(folder_fd) + "/" + name;
  if (text.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, text.data(), text.size());
  return true;
}

bool peer_is_same_user(int fd) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return false;
  return credentials.uid == geteuid();
}

void set_timeouts(int fd, std::chrono::milliseconds timeout) {
  long ms = std::max<long>(1, static_cast<long>(timeout.count()));
  timeval tv{ms / 1000, (ms % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t written = ::send(fd, data, size, MSG_NOSIGNAL);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

std::string encode(const SecondStart& start) {
  std::string payload;
  payload.append(start.cwd).push_back('\0');
  for (const auto& arg : start.args) payload.append(arg).push_back('\0');
  std::string message(kMagic, sizeof kMagic);
  auto length = static_cast<std::uint32_t>(payload.size());
  for (int shift = 0; shift < 32; shift += 8) message.push_back(static_cast<char>((length >> shift) & 0xFF));
  return message + payload;
}

std::optional<SecondStart> decode(const std::string& payload) {
  if (payload.empty() || payload.back() != '\0') return std::nullopt;
  std::vector<std::string> texts;
  std::size_t begin = 0;
  while (begin < payload.size()) {
    std::size_t end = payload.find('\0', begin);
    texts.emplace_back(payload, begin, end - begin);
    begin = end + 1;
  }
  if (texts.size() < 2) return std::nullopt;  // the working folder and at least the program
  SecondStart start;
  start.cwd = std::move(texts.front());
  start.args.assign(std::make_move_iterator(texts.begin() + 1), std::make_move_iterator(texts.end()));
  return start;
}

// One connected peer and what it has sent so far.
struct Peer {
  UniqueFd fd;
  Clock::time_point deadline;
  std::string received;
};

enum class Progress { waiting, complete, broken };

// Takes what the peer has sent; the message is complete once its header and its whole payload
// are in, broken when it breaks the format, ends early or would grow past the cap.
Progress receive(Peer& peer) {
  char block[4096];
  for (;;) {
    std::size_t wanted = sizeof block;
    if (peer.received.size() >= 8) {
      std::uint32_t length = 0;
      for (int i = 0; i < 4; ++i) {
        length |= static_cast<std::uint32_t>(static_cast<unsigned char>(peer.received[4 + i])) << (8 * i);
      }
      if (length == 0 || length > kMaxSecondStartBytes) return Progress::broken;
      const std::size_t total = 8 + static_cast<std::size_t>(length);
      if (peer.received.size() == total) return Progress::complete;
      wanted = std::min(wanted, total - peer.received.size());
    } else {
      wanted = 8 - peer.received.size();
    }
    const ssize_t got = ::recv(peer.fd.get(), block, wanted, MSG_DONTWAIT);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Progress::waiting;
    if (got <= 0) return Progress::broken;
    peer.received.append(block, static_cast<std::size_t>(got));
    if (peer.received.size() >= sizeof kMagic && std::memcmp(peer.received.data(), kMagic, sizeof kMagic) != 0) {
      return Progress::broken;
    }
  }
}

class LinuxGuard final : public SingleInstanceGuard {
 public:
  LinuxGuard(UniqueFd folder, UniqueFd lock, UniqueFd listener, UniqueFd wake_read, UniqueFd wake_write,
             std::string socket_name, std::filesystem::path socket_path)
      : folder_(std::move(folder)),
        lock_(std::move(lock)),
        listener_(std::move(listener)),
        wake_read_(std::move(wake_read)),
        wake_write_(std::move(wake_write)),
        socket_name_(std::move(socket_name)),
        socket_path_(std::move(socket_path)) {
    thread_ = std::thread([this] { serve(); });
  }

  ~LinuxGuard() override {
    char byte = 1;
    while (::write(wake_write_.get(), &byte, 1) < 0 && errno == EINTR) {
    }
    thread_.join();
    listener_.reset();
    ::unlinkat(folder_.get(), socket_name_.c_str(), 0);  // still ours: the lock is held until below
    lock_.reset();
  }

  void start(std::function<void(SecondStart)> deliver) override {
    std::lock_guard lock(mutex_);
    deliver_ = std::move(deliver);
    while (!queued_.empty()) {
      deliver_(std::move(queued_.front()));
      queued_.pop_front();
    }
  }

  const std::filesystem::path& socket_path() const override { return socket_path_; }

 private:
  void serve() {
    std::vector<Peer> peers;
    std::vector<pollfd> fds;
    for (;;) {
      const auto now = Clock::now();
      std::erase_if(peers, [&](const Peer& peer) { return peer.deadline <= now; });
      int timeout_ms = -1;
      for (const auto& peer : peers) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(peer.deadline - now).count();
        timeout_ms = timeout_ms < 0 ? static_cast<int>(left) : std::min(timeout_ms, static_cast<int>(left));
      }
      fds.assign({{listener_.get(), POLLIN, 0}, {wake_read_.get(), POLLIN, 0}});
      for (const auto& peer : peers) fds.push_back({peer.fd.get(), POLLIN, 0});
      if (::poll(fds.data(), fds.size(), timeout_ms) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;

      // Peers first, by their index in `fds`, before new ones change the list.
      std::vector<bool> finished(peers.size(), false);
      for (std::size_t i = 0; i < peers.size(); ++i) {
        if (fds[2 + i].revents == 0) continue;
        const Progress progress = receive(peers[i]);
        if (progress == Progress::waiting) continue;
        finished[i] = true;
        if (progress == Progress::complete) take(peers[i]);
      }
      std::size_t index = 0;
      std::erase_if(peers, [&](const Peer&) { return finished[index++]; });

      if ((fds[0].revents & POLLIN) != 0) accept_peers(peers);
    }
  }

  // Accepts every waiting connection of this user.
  void accept_peers(std::vector<Peer>& peers) {
    for (;;) {
      UniqueFd peer(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (!peer) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;  // EAGAIN: none left; anything else: the next poll tries again
      }
      if (!peer_is_same_user(peer.get())) continue;
      if (peers.size() >= kMaxPeers) {
        auto oldest = std::min_element(peers.begin(), peers.end(),
                                       [](const Peer& a, const Peer& b) { return a.deadline < b.deadline; });
        peers.erase(oldest);
      }
      peers.push_back(Peer{std::move(peer), Clock::now() + kMessageDeadline, {}});
    }
  }

  void take(Peer& peer) {
    auto message = decode(peer.received.substr(8));
    if (!message) return;
    deliver_or_queue(std::move(*message));
    ::send(peer.fd.get(), &kAck, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
  }

  void deliver_or_queue(SecondStart start) {
    std::lock_guard lock(mutex_);
    if (deliver_) {
      deliver_(std::move(start));
    } else {
      queued_.push_back(std::move(start));
    }
  }

  UniqueFd folder_, lock_, listener_, wake_read_, wake_write_;
  std::string socket_name_;
  std::filesystem::path socket_path_;
  std::mutex mutex_;
  std::function<void(SecondStart)> deliver_;
  std::deque<SecondStart> queued_;
  std::thread thread_;
};

// The socket's folder, open and checked private to this user.
struct SocketFolder {
  std::filesystem::path path;
  UniqueFd fd;
};

Result<std::unique_ptr<SingleInstanceGuard>> listen_as_first(SocketFolder folder, UniqueFd lock,
                                                             const std::string& name, const sockaddr_un& address) {
  // A socket file left by an earlier launcher has no listener: ours replaces it.
  if (::unlinkat(folder.fd.get(), name.c_str(), 0) != 0 && errno != ENOENT) {
    return fail("The single-instance socket could not be replaced: " + errno_text() + ".");
  }
  UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!listener) return fail("The single-instance socket could not be created: " + errno_text() + ".");
  if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return fail("The single-instance socket could not be bound: " + errno_text() + ".");
  }
  ::fchmodat(folder.fd.get(), name.c_str(), 0600, 0);
  if (::listen(listener.get(), SOMAXCONN) != 0) {
    return fail("The single-instance socket could not listen: " + errno_text() + ".");
  }
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC) != 0) return fail("The single-instance guard could not start: " + errno_text() + ".");
  auto socket_path = folder.path / name;
  return std::make_unique<LinuxGuard>(std::move(folder.fd), std::move(lock), std::move(listener), UniqueFd(wake[0]),
                                      UniqueFd(wake[1]), name, std::move(socket_path));
}

bool read_all(int fd, char* data, std::size_t size) {
  while (size > 0) {
    ssize_t got = ::recv(fd, data, size, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    data += got;
    size -= static_cast<std::size_t>(got);
  }
  return true;
}

enum class Delivery { done, retry };

// One attempt to deliver `message` to the first instance.
Delivery try_delivery(const sockaddr_un& address, const std::string& message, Clock::time_point deadline) {
  UniqueFd peer(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!peer) return Delivery::retry;
  if (::connect(peer.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return Delivery::retry;
  // Only a launcher of the same user gets our arguments.
  if (!peer_is_same_user(peer.get())) return Delivery::retry;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  set_timeouts(peer.get(), left);
  if (!write_all(peer.get(), message.data(), message.size())) return Delivery::retry;
  unsigned char answer = 0;
  if (!read_all(peer.get(), reinterpret_cast<char*>(&answer), 1) || answer != kAck) return Delivery::retry;
  return Delivery::done;
}

bool is_private(const struct stat& info) {
  return S_ISDIR(info.st_mode) && info.st_uid == geteuid() && (info.st_mode & 0077) == 0;
}

bool is_private_folder(const std::filesystem::path& folder) {
  struct stat info {};
  return ::lstat(folder.c_str(), &info) == 0 && is_private(info);
}

std::string not_private(const std::filesystem::path& folder) {
  return "The folder " + folder.string() + " is not private to this user.";
}

// Opens `folder` itself (a link there is refused) and checks what was opened.
Result<SocketFolder> open_socket_folder(const std::filesystem::path& folder) {
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    if (errno == ELOOP || errno == ENOTDIR) return fail(not_private(folder));
    return fail("The single-instance folder " + folder.string() + " could not be opened: " + errno_text() + ".");
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || !is_private(info)) return fail(not_private(folder));
  return SocketFolder{folder, std::move(fd)};
}

}  // namespace

Result<std::filesystem::path> single_instance_folder(const std::string& identifier) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/' && is_private_folder(runtime)) return std::filesystem::path(runtime);
  // Without a private runtime folder, one inside the home folder: no other user can create or
  // claim a name there first, as they could in a shared folder such as /tmp.
  auto home = home_folder();
  if (!home) return fail(home.error());
  std::filesystem::path state;
  if (const char* xdg_state = std::getenv("XDG_STATE_HOME"); xdg_state != nullptr && xdg_state[0] == '/') {
    state = xdg_state;
  } else {
    state = *home / ".local" / "state";
  }
  const std::filesystem::path fallback = state / identifier;
  if (auto created = create_private_folders(fallback); !created) return fail(created.error());
  if (!is_private_folder(fallback)) return fail(not_private(fallback));
  return fallback;
}

Result<InstanceClaim> claim_single_instance(const std::filesystem::path& folder, const std::string& identifier,
                                            const SecondStart& self) {
  auto opened = open_socket_folder(folder);
  if (!opened) return fail(opened.error());
  const std::string socket_name = identifier + ".sock";
  const std::string lock_name = identifier + ".lock";
  sockaddr_un address{};
  if (!fill_address(opened->fd.get(), socket_name, address))
    return fail("The single-instance socket path is too long.");

  std::optional<std::string> message;
  const auto deadline = Clock::now() + kDeliveryDeadline;
  for (;;) {
    UniqueFd lock(::openat(opened->fd.get(), lock_name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!lock) return fail("The single-instance lock could not be opened: " + errno_text() + ".");
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) {
      auto guard = listen_as_first(std::move(*opened), std::move(lock), socket_name, address);
      if (!guard) return fail(guard.error());
      return InstanceClaim{std::move(*guard)};
    }
    if (errno != EWOULDBLOCK) return fail("The single-instance lock could not be taken: " + errno_text() + ".");
    lock.reset();

    if (!message) {
      message = encode(self);
      if (message->size() - 8 > kMaxSecondStartBytes) {
        return fail("The arguments are too long to hand to the running launcher.");
      }
    }
    if (try_delivery(address, *message, deadline) == Delivery::done) return InstanceClaim{};
    if (Clock::now() >= deadline) return fail("The running launcher did not take the start request.");
    // The first instance is still coming up or just went away: look again shortly.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace torvi::platform

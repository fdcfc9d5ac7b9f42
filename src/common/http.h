// The blocking HTTPS client shared by the catalog and manifest fetches and the downloads.
//
// HTTPS only, redirects never followed, connect time-out 15 s, a response head that has not
// ended 180 s after the request went out fails, and so does a body read that waits 180 s for a
// byte (never a whole-transfer time-out), TLS servers checked against a root set compiled into
// the program (the system's store and proxy settings are never read). Bodies are pulled by the
// caller in blocks, so a 4 GiB file streams to disk in constant memory. One client serves several
// responses at once, from different threads, each on a connection of its own; a connection whose
// response was dropped is kept open for the client's next request, and one that the server has
// closed meanwhile is replaced by a new one without failing the request.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/result.h"

namespace torvi::http {

inline constexpr const char* kClientInitFailed = "The update connection could not be initialized.";

struct ClientSettings {
  // PEM roots the server's chain must reach.
  std::string root_certificates;
  // Milliseconds, so that tests can scale the deadlines down. The connection, its TLS handshake
  // included.
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(15)};
  // The longest a request may wait, once sent, for the end of its response's head (however its
  // bytes trickle in), and each read of a body for its first byte.
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(180)};
  std::string user_agent;
  // Asked at least every 100 ms while a request or a body read waits, from the waiting thread:
  // once it holds, the wait ends at once and fails, and no new request is sent. None: only the
  // time-outs end a wait.
  std::function<bool()> stop_requested;

  // The built-in public roots only.
  static ClientSettings built_in_roots(std::string user_agent);
  // Adds the PEM roots `pem` (none when empty) beside those already trusted.
  ClientSettings& trust_also(std::string_view pem);
};

// The public roots compiled into the program (PEM).
std::string_view built_in_root_certificates();

using Headers = std::vector<std::pair<std::string, std::string>>;

// Adds "Cache-Control: no-cache"; for the signed-document requests only.
Headers& with_no_cache(Headers& headers);

class Client;
struct Transfer;

// One response, its body pulled block by block, by one thread at a time. Dropping it ends the
// transfer and gives its connection back to the client. Every response must be dropped before
// its client.
class Response {
 public:
  ~Response();
  Response(const Response&) = delete;
  Response& operator=(const Response&) = delete;

  int status() const;
  // The first header of that name (compared without regard to case), its value without the
  // surrounding blanks; none when absent.
  std::optional<std::string> header(std::string_view name) const;
  // The body length the response announces, when it announces an exact one.
  std::optional<std::uint64_t> exact_length() const;
  // Up to `buffer.size()` bytes of the body; 0 at its end. A broken or stalled transfer fails.
  Result<std::size_t> read(std::span<char> buffer);
  // The whole rest of the body, but at most `limit` bytes (a longer body is cut there).
  Result<std::string> read_all(std::size_t limit);

 private:
  friend class Client;
  Response(Client& client, std::unique_ptr<Transfer> transfer);
  Client* client_;
  std::unique_ptr<Transfer> transfer_;
};

class Client {
 public:
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends a GET and waits for the response's head. Fails (with libcurl's reason, which callers
  // replace by their sentence) when no response arrives: connection, TLS, time-out, a scheme
  // other than https. Safe to call from several threads at once: a request takes an idle
  // connection of the client, or opens a new one while all are busy.
  Result<std::unique_ptr<Response>> get(const std::string& url, const Headers& headers = {});

  struct State;

 private:
  friend class Response;
  friend Result<std::unique_ptr<Client>> build_http_client(const ClientSettings&);
  Client() = default;
  std::unique_ptr<State> state_;
};

// A new client; its own connection pool, dropped with it. Failure: kClientInitFailed.
Result<std::unique_ptr<Client>> build_http_client(const ClientSettings& settings);

}  // namespace torvi::http

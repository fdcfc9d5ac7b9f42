// Development update service and content network on loopback HTTPS.
//
// Serves the signed game catalog at "/desktop-updates/game.json" (documents port) and the blobs
// it names at "/windows/game/blobs/{sha256}" (content port), whole or by "Range: bytes=a-b"; and
// from a published folder (see torvi_sign_envelope publish-launcher) the signed launcher manifest
// at "/desktop-updates/launcher.json" and its files at
// "/windows/launcher/releases/{version}/{sha256}/{name}".
// Faults chosen on the command line let tests see every way a content network can misbehave,
// and a request log (one line per request, written as it is read, before its response, with its
// Range and the bytes the response carries) lets them check what was fetched. Some faults are the content port's
// connections' own: a TLS handshake that is never answered, a connection that serves one response only, kept
// connections closed once idle.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../sign_envelope/publish.h"

namespace fs = std::filesystem;

namespace {

// Command-line settings, filled in main before any thread starts and only read by the connection
// threads afterwards.
struct Options {
  fs::path state;
  fs::path files;
  fs::path published;
  fs::path seed_file;
  fs::path cert;
  fs::path key;
  // Catalog version given to publish_folder in --files mode.
  std::uint64_t version = 1;
  // Port 0 asks the system for a free port; main reports the real ports on stderr and in the port
  // file.
  int docs_port = 8444;
  int cdn_port = 8445;
  fs::path port_file;
  fs::path log_file;
  // One fault name. take_fault applies it to blob and release responses; no-handshake and
  // one-per-connection are checked directly on content connections.
  std::string fault;
  long fault_count = -1;   // every applicable request
  std::string fault_blob;  // only requests for this digest, when set
  // Faults of their own for some digests, on every request for them (--blob-fault SHA256=FAULT).
  std::map<std::string, std::string> blob_faults;
  // Negative picks the default: half the response body for truncate, drop and stall, and 64
  // padding bytes for trickle_head.
  long long fault_offset = -1;
  // The delay used by the slow, drip, stall and trickle-head faults.
  int slow_ms = 20;
  // Content connections idle this long after a response are closed by the server (-1: never).
  int close_idle_ms = -1;
  // Every content connection accepted gets a log line of its own.
  bool log_connections = false;
  // Any other status replaces the catalog with an empty body; a 3xx status also gets a Location
  // header.
  int catalog_status = 200;
  // A fault of the game catalog's responses: silent or trickle-head.
  std::string catalog_fault;
  // Used only for /desktop-updates/launcher.json, and only when that file exists in the published
  // folder.
  int manifest_status = 200;
};

Options options;
// log_mutex guards log_stream, because every connection thread may log at once.
std::mutex log_mutex;
std::ofstream log_stream;
// Shared by all threads: the number of requests that asked for the global fault, compared with
// fault_count.
std::atomic<long> faults_applied{0};
// The game catalog body, set once at startup and served from memory.
std::string catalog_envelope;
std::map<std::string, fs::path> blobs;  // sha256 -> file

// Each line is flushed at once so a test reading the log sees it as soon as it is written. Without
// --log, nothing is written.
void log_line(const std::string& line) {
  std::lock_guard lock(log_mutex);
  if (log_stream.is_open()) {
    log_stream << line << '\n';
    log_stream.flush();
  }
}

// Ends the whole service with status 2, the same as a usage error.
[[noreturn]] void die(const std::string& message) {
  std::cerr << "dev_update_service: " << message << '\n';
  std::exit(2);
}

// A file that cannot be opened ends the whole service through die, whether read at startup or for
// a request.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) die("cannot read " + path.string());
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

struct Request {
  std::string target;
  std::string path;
  std::string query;
  std::map<std::string, std::string> headers;  // lower-case names
  // True when the Connection header is "close" in any letter case; the connection then ends after
  // this response.
  bool close = false;
};

// Lower-cases ASCII letters only; header names are compared in this form.
std::string lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return text;
}

// Removes trailing spaces, tabs and CR, but only leading spaces and tabs.
std::string trim(std::string text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.pop_back();
  std::size_t start = 0;
  while (start < text.size() && (text[start] == ' ' || text[start] == '\t')) ++start;
  return text.substr(start);
}

// Owns the TLS session and the socket, and frees both on destruction, so every return from
// serve_connection releases them.
class Connection {
 public:
  Connection(SSL* ssl, int fd) : ssl_(ssl), fd_(fd) {}
  ~Connection() {
    SSL_free(ssl_);
    ::close(fd_);
  }

  // Writes at most 1 MiB per SSL_write so the length fits the int it takes; any failed write gives
  // false.
  bool send(const char* data, std::size_t size) {
    while (size > 0) {
      int n = SSL_write(ssl_, data, static_cast<int>(std::min<std::size_t>(size, 1 << 20)));
      if (n <= 0) return false;
      data += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  }
  bool send(const std::string& text) { return send(text.data(), text.size()); }

  // Reads until a full head ending in an empty line is buffered. Bytes after it stay in pending_,
  // so pipelined requests are returned by later calls. More than 64 KiB with no end, a closed peer
  // or a read error give nullopt. Request bodies are never read.
  std::optional<Request> read_request() {
    while (true) {
      auto end = pending_.find("\r\n\r\n");
      if (end != std::string::npos) {
        std::string head = pending_.substr(0, end);
        pending_.erase(0, end + 4);
        return parse(head);
      }
      if (pending_.size() > 65536) return std::nullopt;
      char buffer[16384];
      int n = SSL_read(ssl_, buffer, sizeof buffer);
      if (n <= 0) return std::nullopt;
      pending_.append(buffer, static_cast<std::size_t>(n));
    }
  }

  void drop() {
    // An abrupt end of the stream: everything sent so far arrives, then the connection ends
    // without TLS's close_notify.
    ::shutdown(fd_, SHUT_WR);
  }

  // Whether a request's bytes arrive within `ms` milliseconds.
  bool request_arrives_within(int ms) {
    // OpenSSL may already hold decrypted bytes that polling the socket would not show, so those
    // are checked first.
    if (!pending_.empty() || SSL_pending(ssl_) > 0) return true;
    pollfd readable{fd_, POLLIN, 0};
    return ::poll(&readable, 1, ms) > 0;
  }

  // Reads and drops whatever comes until the peer closes the connection.
  void wait_for_peer_close() {
    char buffer[4096];
    while (SSL_read(ssl_, buffer, sizeof buffer) > 0) {
    }
  }

 private:
  // Only GET with a non-empty target is accepted; anything else gives nullopt, which ends the
  // connection. The version is not checked. Header lines without a colon are skipped, and a
  // repeated header keeps its last value.
  static std::optional<Request> parse(const std::string& head) {
    std::istringstream lines(head);
    std::string line;
    std::getline(lines, line);
    std::istringstream request_line(trim(line));
    std::string method, target, version;
    request_line >> method >> target >> version;
    if (method != "GET" || target.empty()) return std::nullopt;
    Request request;
    request.target = target;
    // Path and query are split at the first '?', and routing uses the path only.
    auto question = target.find('?');
    request.path = target.substr(0, question);
    if (question != std::string::npos) request.query = target.substr(question + 1);
    while (std::getline(lines, line)) {
      auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      request.headers[lower(trim(line.substr(0, colon)))] = trim(line.substr(colon + 1));
    }
    auto connection = request.headers.find("connection");
    request.close = connection != request.headers.end() && lower(connection->second) == "close";
    return request;
  }

  SSL* ssl_;
  int fd_;
  std::string pending_;
};

// Log lines use "-" for an absent header.
std::string header_or_dash(const Request& request, const std::string& name) {
  auto it = request.headers.find(name);
  return it == request.headers.end() ? "-" : it->second;
}

// The head of a response sent one byte every `options.slow_ms`, with short padding header lines
// of `options.fault_offset` bytes in all (64 when not given) so that it takes as long as a test
// needs while a header line still completes every few bytes.
bool trickle_head(Connection& connection, const std::string& head) {
  // Padding lines are 16 bytes each and are added while the count is below the padding. So 64
  // gives four lines, and 20 gives two (32 bytes).
  const std::size_t padding = options.fault_offset >= 0 ? static_cast<std::size_t>(options.fault_offset) : 64;
  // The pads go right after the status line, so the head becomes complete only at its very last
  // byte.
  const std::size_t status_end = head.find("\r\n") + 2;
  std::string slow = head.substr(0, status_end);
  for (std::size_t added = 0; added < padding; added += 16) slow += "X-Pad: aaaaaaa\r\n";
  slow += head.substr(status_end);
  // One byte per send, with TCP_NODELAY on the socket, so each byte leaves on its own after a
  // slow_ms pause.
  for (char c : slow) {
    if (!connection.send(&c, 1)) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(options.slow_ms));
  }
  return true;
}

// Always sends a JSON content type and Content-Length. `extra` must be whole header lines ending
// in CRLF.
bool simple_response(Connection& connection, int status, const std::string& reason, const std::string& body,
                     const std::string& extra = "", bool trickle = false) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason +
                     "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nContent-Type: application/json\r\n" +
                     extra + "\r\n";
  return (trickle ? trickle_head(connection, head) : connection.send(head)) && connection.send(body);
}

// The digest being served on this thread. It is thread_local because each connection runs on its
// own thread, and handle sets it before each serve_blob call.
thread_local std::string current_blob;

// A per-digest fault from --blob-fault decides alone for that digest, ignoring --fault,
// --fault-blob and the count. Otherwise, with fault_count 2, the first two matching requests get
// the fault; the third sees fetch_add return 2 and is served normally, though the counter still
// grows.
bool take_fault(const std::string& name) {
  if (auto own = options.blob_faults.find(current_blob); own != options.blob_faults.end()) return own->second == name;
  if (options.fault != name) return false;
  if (!options.fault_blob.empty() && options.fault_blob != current_blob) return false;
  if (options.fault_count >= 0) {
    long already = faults_applied.fetch_add(1);
    if (already >= options.fault_count) return false;
  } else {
    faults_applied.fetch_add(1);
  }
  return true;
}

// Parses "bytes=a-b" exactly.
bool parse_range(const std::string& value, std::uint64_t& first, std::uint64_t& last) {
  if (value.rfind("bytes=", 0) != 0) return false;
  auto dash = value.find('-', 6);
  if (dash == std::string::npos) return false;
  try {
    std::size_t used = 0;
    // The used-length checks refuse trailing junk such as "bytes=1x-5". An empty side makes stoull
    // throw, so "bytes=-500" and "bytes=500-" are refused and become 416.
    first = std::stoull(value.substr(6, dash - 6), &used);
    if (used != dash - 6) return false;
    std::string tail = value.substr(dash + 1);
    last = std::stoull(tail, &used);
    if (used != tail.size()) return false;
  } catch (...) {
    return false;
  }
  // A reversed range such as "bytes=9-3" is refused as well.
  return first <= last;
}

// Sends bytes [first, last] of the file; `corrupt` flips the file's first byte when it is sent.
// Stops after `limit` bytes. Gives the bytes sent, or -1 when the peer went away.
long long send_file_range(Connection& connection, const fs::path& file, std::uint64_t first, std::uint64_t last,
                          std::uint64_t limit, bool corrupt, bool chunked, int pause_ms, std::size_t block,
                          std::uint64_t stall_at, int stall_ms) {
  // Failing to open the file is reported as -1, the same as a peer that went away.
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  std::vector<char> buffer(block);
  std::uint64_t offset = first;
  std::uint64_t sent = 0;
  bool stalled = false;
  while (offset <= last && sent < limit) {
    // Each read is capped by the buffer, the rest of the range and the rest of `limit`.
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), last - offset + 1));
    want = static_cast<std::size_t>(std::min<std::uint64_t>(want, limit - sent));
    // Until the stall has happened, reads stop exactly at stall_at, so the pause comes after
    // exactly that many body bytes.
    if (!stalled && stall_ms > 0 && sent < stall_at) {
      want = static_cast<std::size_t>(std::min<std::uint64_t>(want, stall_at - sent));
    }
    ssize_t n = ::pread(fd, buffer.data(), want, static_cast<off_t>(offset));
    // A file shorter than the range ends the loop, and the bytes sent so far are returned.
    if (n <= 0) break;
    // Only a range that starts at byte 0 is altered; a range starting later is sent unchanged.
    if (corrupt && offset == 0) buffer[0] = static_cast<char>(buffer[0] ^ 0x5a);
    bool ok = true;
    if (chunked) {
      char size_line[32];
      // Each block read becomes one chunk, its size in hex: a full 256 KiB block gets "40000".
      std::snprintf(size_line, sizeof size_line, "%zx\r\n", static_cast<std::size_t>(n));
      ok = connection.send(size_line) && connection.send(buffer.data(), static_cast<std::size_t>(n)) &&
           connection.send("\r\n");
    } else {
      ok = connection.send(buffer.data(), static_cast<std::size_t>(n));
    }
    if (!ok) {
      ::close(fd);
      return -1;
    }
    offset += static_cast<std::uint64_t>(n);
    sent += static_cast<std::uint64_t>(n);
    if (pause_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
    // The stall happens once. With stall_at 0, it comes after the first block.
    if (!stalled && stall_ms > 0 && sent >= stall_at) {
      stalled = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(stall_ms));
    }
  }
  ::close(fd);
  return static_cast<long long>(sent);
}

// Gives false when the connection must end.
bool serve_blob(Connection& connection, const Request& request, const fs::path& file) {
  const std::uint64_t size = fs::file_size(file);
  auto range_header = request.headers.find("range");
  const bool ranged = range_header != request.headers.end();
  // For an empty file, last is 0 but length below is 0, so no body bytes are sent.
  std::uint64_t first = 0, last = size == 0 ? 0 : size - 1;
  // With a 100-byte file, "bytes=100-120" starts past the end and gets 416 with an empty body.
  // Every range on an empty file does too.
  if (ranged && (!parse_range(range_header->second, first, last) || first >= size)) {
    log_line("GET " + request.path + " range=" + range_header->second + " status=416 sent=0");
    return simple_response(connection, 416, "Range Not Satisfiable", "");
  }
  // With a 100-byte file, "bytes=90-200" is clamped to 90-99: length 10, "Content-Range: bytes
  // 90-99/100".
  if (ranged && last >= size) last = size - 1;
  std::uint64_t length = size == 0 ? 0 : last - first + 1;

  int status = ranged ? 206 : 200;
  std::string content_range;
  if (ranged)
    content_range = "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(size);
  bool chunked = false;
  std::uint64_t limit = length;
  std::string applied = "-";
  bool drop = false;
  bool corrupt = false;
  int pause_ms = 0;
  std::size_t block = 262144;
  std::uint64_t stall_at = 0;
  int stall_ms = 0;
  // `announced` goes in Content-Length, and `limit` caps the body bytes actually sent. Most faults
  // set them apart.
  std::uint64_t announced = length;
  // With the default and a 10-byte range, the fault point is 5.
  const std::uint64_t fault_offset =
      options.fault_offset >= 0 ? static_cast<std::uint64_t>(options.fault_offset) : length / 2;

  if (take_fault("silent")) {
    // Logged as it arrives: no response ever follows.
    log_line("GET " + request.path + " range=" + (ranged ? range_header->second : std::string("-")) +
             " status=- sent=0 fault=silent");
    // The request gets no answer; the thread just waits for the client to give up.
    connection.wait_for_peer_close();
    return false;
  }
  if (take_fault("unavailable")) {
    log_line("GET " + request.path + " range=" + (ranged ? range_header->second : std::string("-")) +
             " status=503 sent=0 fault=unavailable");
    return simple_response(connection, 503, "Service Unavailable", "");
  }
  // The first entry that take_fault grants wins. Only a ranged request can get wrong-content-range
  // or ok-to-range, and only a plain one can get partial-to-plain.
  if (ranged && take_fault("wrong-content-range")) {
    // The total size is given as "*" in place of the file's size.
    content_range = "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/*";
    applied = "wrong-content-range";
  } else if (ranged && take_fault("ok-to-range")) {
    status = 200;
    content_range.clear();
    first = 0;
    last = size == 0 ? 0 : size - 1;
    length = announced = limit = size;
    applied = "ok-to-range";
  } else if (!ranged && take_fault("partial-to-plain")) {
    status = 206;
    content_range = "bytes 0-" + std::to_string(last) + "/" + std::to_string(size);
    applied = "partial-to-plain";
  } else if (take_fault("short-length")) {
    announced = limit = length > 0 ? length - 1 : 0;
    applied = "short-length";
  } else if (take_fault("extra-byte")) {
    chunked = true;
    applied = "extra-byte";
  } else if (take_fault("truncate")) {
    chunked = true;
    limit = fault_offset;
    applied = "truncate";
  } else if (take_fault("drop")) {
    drop = true;
    limit = std::min(fault_offset, length);
    applied = "drop";
  } else if (take_fault("wrong-digest")) {
    corrupt = true;
    applied = "wrong-digest";
  } else if (take_fault("slow")) {
    pause_ms = options.slow_ms;
    block = 16384;
    applied = "slow";
  } else if (take_fault("drip")) {
    pause_ms = options.slow_ms;
    block = 1;
    applied = "drip";
  } else if (take_fault("stall")) {
    stall_at = fault_offset;
    stall_ms = options.slow_ms;
    applied = "stall";
  } else if (take_fault("trickle-head")) {
    applied = "trickle-head";
  }

  // A chunked response carries no Content-Length.
  std::string head = "HTTP/1.1 " + std::to_string(status) + (status == 206 ? " Partial Content" : " OK") + "\r\n";
  head += "Content-Type: application/octet-stream\r\nAccept-Ranges: bytes\r\n";
  if (!content_range.empty()) head += "Content-Range: " + content_range + "\r\n";
  if (chunked) {
    head += "Transfer-Encoding: chunked\r\n";
  } else {
    head += "Content-Length: " + std::to_string(announced) + "\r\n";
  }
  head += "\r\n";
  // Logged before the first byte of the response: a client that has its answer, or gave up
  // waiting for it, finds the line already there. "sent" is the body's bytes the response
  // carries (up to where a fault breaks it off), unless the client leaves earlier.
  const std::uint64_t body = length > 0 ? std::min(limit, length) : 0;
  log_line("GET " + request.path + " range=" + (ranged ? range_header->second : std::string("-")) +
           " status=" + std::to_string(status) + " sent=" + std::to_string(body) + " fault=" + applied +
           " cache-control=" + header_or_dash(request, "cache-control"));
  bool alive = applied == "trickle-head" ? trickle_head(connection, head) : connection.send(head);
  if (alive && length > 0) {
    alive = send_file_range(connection, file, first, last, limit, corrupt, chunked, pause_ms, block, stall_at,
                            stall_ms) >= 0;
  }
  // The zero-size chunk ends a chunked body, after the extra chunk for extra-byte.
  if (alive && chunked) {
    if (applied == "extra-byte") alive = connection.send("1\r\nX\r\n");
    alive = alive && connection.send("0\r\n\r\n");
  }
  // After a drop the connection ends even though the body was sent up to the fault point.
  if (drop) {
    connection.drop();
    return false;
  }
  return alive;
}

// Only 64 lower-case hex characters count as a digest.
bool is_hex_digest(const std::string& text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Refuses an empty or absolute path and any path with a "." or ".." component, so the joined file
// stays under the published folder.
bool safe_relative(const std::string& text) {
  if (text.empty() || text.front() == '/') return false;
  for (const auto& part : fs::path(text)) {
    if (part == ".." || part == ".") return false;
  }
  return true;
}

// Routes by path only, so either port answers every path, and the faults of serve_blob apply on
// both. Gives false when the connection must end.
bool handle(Connection& connection, const Request& request) {
  const std::string& path = request.path;
  // The catalog request is logged before any response, so even a silent one leaves its line.
  if (path == "/desktop-updates/game.json") {
    log_line("GET " + path + " query=" + (request.query.empty() ? "-" : request.query) + " cache-control=" +
             header_or_dash(request, "cache-control") + " user-agent=" + header_or_dash(request, "user-agent") +
             " status=" + std::to_string(options.catalog_status) +
             " fault=" + (options.catalog_fault.empty() ? std::string("-") : options.catalog_fault));
    if (options.catalog_fault == "silent") {
      connection.wait_for_peer_close();
      return false;
    }
    if (options.catalog_status != 200) {
      // A redirect status also gets a Location header.
      std::string extra = options.catalog_status / 100 == 3 ? "Location: https://127.0.0.1/elsewhere\r\n" : "";
      return simple_response(connection, options.catalog_status, "Not OK", "", extra);
    }
    // With --published and no game.json, the catalog body is empty but still served with 200.
    return simple_response(connection, 200, "OK", catalog_envelope, "", options.catalog_fault == "trickle-head");
  }
  const std::string blob_prefix = "/windows/game/blobs/";
  if (path.rfind(blob_prefix, 0) == 0) {
    const std::string digest = path.substr(blob_prefix.size());
    fs::path file;
    // A digest that is not 64 lower-case hex characters gets 404 without touching the disk.
    if (is_hex_digest(digest)) {
      auto it = blobs.find(digest);
      if (it != blobs.end()) {
        file = it->second;
      } else if (!options.published.empty() && fs::is_regular_file(options.published / "blobs" / digest)) {
        file = options.published / "blobs" / digest;
      }
    }
    if (file.empty()) {
      log_line("GET " + path + " range=" + header_or_dash(request, "range") + " status=404 sent=0");
      return simple_response(connection, 404, "Not Found", "");
    }
    current_blob = digest;
    return serve_blob(connection, request, file);
  }
  // The launcher manifest and other documents of the published folder (DIR/launcher.json), read
  // anew for every request so that a test can publish another release while the service runs.
  if (path.rfind("/desktop-updates/", 0) == 0) {
    std::optional<fs::path> file;
    // Dropping the 17-character "/desktop-updates/" prefix leaves the path inside the published
    // folder; a refused path becomes 404.
    if (!options.published.empty() && safe_relative(path.substr(17))) file = options.published / path.substr(17);
    const bool found = file && fs::is_regular_file(*file);
    // Only an existing launcher.json can get manifest_status; a missing document is always 404.
    const int status = !found ? 404 : path == "/desktop-updates/launcher.json" ? options.manifest_status : 200;
    log_line("GET " + path + " query=" + (request.query.empty() ? "-" : request.query) +
             " cache-control=" + header_or_dash(request, "cache-control") + " status=" + std::to_string(status));
    if (status != 200) return simple_response(connection, status, "Not OK", "");
    return simple_response(connection, 200, "OK", read_text(*file));
  }
  // Launcher releases, "{launcher_download_base}/releases/{version}/{sha256}/{name}", as files of
  // DIR/launcher/releases/..., served like blobs so that the same faults apply.
  const std::string release_prefix = "/windows/launcher/releases/";
  // Only the 18-character "/windows/launcher/" prefix is dropped, so the file lies under
  // DIR/launcher/releases/.
  if (path.rfind(release_prefix, 0) == 0 && !options.published.empty() && safe_relative(path.substr(18))) {
    const fs::path file = options.published / "launcher" / path.substr(18);
    // The path after the release prefix is "{version}/{sha256}/{name}". Its second part becomes
    // current_blob, so --blob-fault and --fault-blob can choose a release file by its digest.
    const fs::path relative = fs::path(path.substr(release_prefix.size()));
    auto part = relative.begin();
    if (part != relative.end()) ++part;  // the version
    current_blob = part != relative.end() ? part->string() : std::string();
    // A release path that is not a regular file falls through to the 404 below.
    if (fs::is_regular_file(file)) return serve_blob(connection, request, file);
  }
  log_line("GET " + path + " range=" + header_or_dash(request, "range") + " status=404 sent=0");
  return simple_response(connection, 404, "Not Found", "");
}

// A connection that is never answered: it is held, without a TLS handshake, until the peer
// closes it.
void hold_unanswered(int fd) {
  char buffer[4096];
  while (::read(fd, buffer, sizeof buffer) > 0) {
  }
  ::close(fd);
}

// `content`: a connection of the content port, where the connection faults apply.
void serve_connection(SSL_CTX* context, int fd, bool content) {
  // Logged before any handshake, so a test can count connections even when none completes.
  if (content && options.log_connections) log_line("ACCEPT content");
  // Applies to every content connection and is not limited by --fault-count.
  if (content && options.fault == "no-handshake") return hold_unanswered(fd);
  SSL* ssl = SSL_new(context);
  SSL_set_fd(ssl, fd);
  Connection connection(ssl, fd);
  // A failed handshake returns here, and the Connection destructor frees the session and closes
  // the socket.
  if (SSL_accept(ssl) != 1) return;
  for (bool first = true;; first = false) {
    // A connection that serves one response: the next request on it is read and left
    // unanswered as the connection closes, without "Connection: close" having said so.
    if (content && !first && options.fault == "one-per-connection") {
      // The close is logged only if a second request actually arrives before the peer leaves.
      if (connection.read_request()) log_line("CLOSE content fault=one-per-connection");
      break;
    }
    // The idle limit applies only between responses, never before the first request.
    if (content && !first && options.close_idle_ms >= 0 && !connection.request_arrives_within(options.close_idle_ms)) {
      log_line("CLOSE content idle");
      break;
    }
    auto request = connection.read_request();
    // The loop ends on a read failure, on a handler that ends the connection, or after a response
    // to "Connection: close".
    if (!request || !handle(connection, *request) || request->close) break;
  }
  // Sends TLS close_notify on the way out; the socket is closed by the Connection destructor.
  SSL_shutdown(ssl);
}

// Listens on loopback only. SO_REUSEADDR lets a restarted service bind a port still held by closed
// connections.
int listen_on(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) die("socket");
  int yes = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    die("cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + std::strerror(errno));
  }
  if (::listen(fd, 128) != 0) die("listen");
  return fd;
}

// Gives the real port when 0 was asked for.
int bound_port(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

// Each connection gets a detached thread of its own. The loop ends only when accept fails with
// something other than EINTR.
void accept_loop(SSL_CTX* context, int listener, bool content) {
  for (;;) {
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR) continue;
      return;
    }
    int yes = 1;
    // Disables Nagle so that the one-byte writes of trickle and drip leave at once, not batched.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    std::thread(serve_connection, context, fd, content).detach();
  }
}

void usage() {
  std::cerr
      << "usage: torvi_dev_update_service [--state DIR] [--files DIR | --published DIR] [--version N]\n"
         "         [--seed FILE] [--cert FILE] [--key FILE] [--docs-port N] [--cdn-port N] [--port-file FILE]\n"
         "         [--log FILE] [--catalog-status N] [--catalog-fault silent|trickle-head] [--manifest-status N]\n"
         "         [--fault drop|wrong-content-range|ok-to-range|partial-to-plain|short-length|extra-byte|\n"
         "                  truncate|wrong-digest|slow|drip|stall|unavailable|silent|trickle-head|\n"
         "                  no-handshake|one-per-connection] [--fault-count N]\n"
         "         [--fault-offset BYTES]\n"
         "         [--fault-blob SHA256] [--blob-fault SHA256=FAULT ...]\n"
         "         [--slow-ms N] [--close-idle-ms N] [--log-connections]\n";
  std::exit(2);
}

// Runs the script named by TORVI_DEMO_GAME_SCRIPT through /bin/sh, with the output folder as its
// only argument. Any exit other than 0 stops the service.
void run_demo_script(const fs::path& out) {
  const std::string script = TORVI_DEMO_GAME_SCRIPT;
  const std::string target = out.string();
  char* argv[] = {const_cast<char*>("/bin/sh"), const_cast<char*>(script.c_str()), const_cast<char*>(target.c_str()),
                  nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv, environ) != 0) die("cannot run " + script);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die(script + " failed");
}

}  // namespace

int main(int argc, char** argv) {
  // Ignores SIGPIPE, so a write to a closed peer returns an error instead of killing the process.
  signal(SIGPIPE, SIG_IGN);
  // Default key and certificate paths come from TORVI_DEV_PKI_DIR; --seed, --cert and --key
  // override them.
  const fs::path pki = TORVI_DEV_PKI_DIR;
  options.seed_file = pki / "update-key.seed";
  options.cert = pki / "server.pem";
  options.key = pki / "server-key.pem";
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // A flag given as the last argument with no value ends in usage().
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage();
      return argv[++i];
    };
    if (arg == "--state")
      options.state = value();
    else if (arg == "--files")
      options.files = value();
    else if (arg == "--published")
      options.published = value();
    else if (arg == "--version")
      options.version = std::stoull(value());
    else if (arg == "--seed")
      options.seed_file = value();
    else if (arg == "--cert")
      options.cert = value();
    else if (arg == "--key")
      options.key = value();
    else if (arg == "--docs-port")
      options.docs_port = std::stoi(value());
    else if (arg == "--cdn-port")
      options.cdn_port = std::stoi(value());
    else if (arg == "--port-file")
      options.port_file = value();
    else if (arg == "--log")
      options.log_file = value();
    else if (arg == "--fault")
      options.fault = value();
    else if (arg == "--fault-count")
      options.fault_count = std::stol(value());
    else if (arg == "--fault-blob")
      options.fault_blob = value();
    else if (arg == "--blob-fault") {
      // The pair is split at its first '='; naming the same digest twice keeps the last fault.
      const std::string pair = value();
      const auto equals = pair.find('=');
      if (equals == std::string::npos) usage();
      options.blob_faults[pair.substr(0, equals)] = pair.substr(equals + 1);
    } else if (arg == "--fault-offset")
      options.fault_offset = std::stoll(value());
    else if (arg == "--slow-ms")
      options.slow_ms = std::stoi(value());
    else if (arg == "--close-idle-ms")
      options.close_idle_ms = std::stoi(value());
    else if (arg == "--log-connections")
      options.log_connections = true;
    else if (arg == "--catalog-status")
      options.catalog_status = std::stoi(value());
    else if (arg == "--manifest-status")
      options.manifest_status = std::stoi(value());
    else if (arg == "--catalog-fault")
      options.catalog_fault = value();
    else
      usage();
  }

  // With --state and no other catalog source, the demo files are generated once into STATE/files
  // and reused by later runs.
  if (!options.state.empty()) {
    fs::create_directories(options.state);
    if (options.files.empty() && (options.published.empty() || !fs::exists(options.published / "game.json"))) {
      options.files = options.state / "files";
      if (!fs::exists(options.files)) run_demo_script(options.files);
    }
  }
  // The log is opened for appending, so several runs can share one file.
  if (!options.log_file.empty()) log_stream.open(options.log_file, std::ios::app);

  // --files wins. Its catalog is signed at startup, and its blobs map to their source files, while
  // a --published folder still serves documents, releases and other blobs.
  if (!options.files.empty()) {
    auto key = torvi::signing::keypair_from_seed(read_text(options.seed_file).substr(0, 44));
    auto publication = torvi::signing::publish_folder(options.files, options.version, key);
    catalog_envelope = publication.envelope;
    for (const auto& file : publication.files) blobs[file.sha256] = file.source;
  } else if (!options.published.empty()) {
    if (fs::exists(options.published / "game.json")) catalog_envelope = read_text(options.published / "game.json");
  } else {
    // Without files or a published folder there is nothing to serve.
    usage();
  }

  SSL_CTX* context = SSL_CTX_new(TLS_server_method());
  if (context == nullptr) die("TLS context");
  // TLS 1.2 is the lowest version accepted.
  SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
  if (SSL_CTX_use_certificate_chain_file(context, options.cert.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(context, options.key.c_str(), SSL_FILETYPE_PEM) != 1) {
    die("cannot load " + options.cert.string() + " / " + options.key.string());
  }

  int docs = listen_on(options.docs_port);
  // The same non-zero port for both shares one listener whose connections all count as content.
  // Both set to 0 give two listeners on different free ports.
  int cdn = options.cdn_port == options.docs_port && options.docs_port != 0 ? docs : listen_on(options.cdn_port);
  const int docs_port = bound_port(docs);
  const int cdn_port = bound_port(cdn);
  std::cerr << "dev_update_service: documents on https://127.0.0.1:" << docs_port
            << ", content on https://127.0.0.1:" << cdn_port << '\n';
  if (!options.port_file.empty()) {
    // The ports are written to a temporary file and then renamed, so a reader never sees a
    // half-written port file.
    const fs::path temporary = options.port_file.string() + ".tmp";
    {
      std::ofstream out(temporary);
      out << docs_port << ' ' << cdn_port << '\n';
    }
    fs::rename(temporary, options.port_file);
  }
  // A shared listener runs here with content set, so the connection faults apply to it.
  std::thread documents(accept_loop, context, docs, cdn == docs);
  // The content listener runs on the main thread, so join is reached only after it stops.
  if (cdn != docs) accept_loop(context, cdn, true);
  documents.join();
  return 0;
}

// libcurl behind a pull interface: connection slots, each a multi handle whose connection cache
// keeps the slot's connection between requests, pumped on the thread that reads the response.
// A slot's easy handle serves one request after the other and is reset before each, so nothing
// one request lived through (libcurl counts the kept connections found dead per handle and gives
// up at the sixth; the reset clears that count) reaches the next, while what the handle
// allocated for its transfers (its receive buffer among them) stays. The write callback fills
// the caller's buffer directly and parks what does not fit; once a block is parked the transfer
// pauses, so memory stays bounded.
#include "common/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>

#ifndef TORVI_CA_BUNDLE_PATH
#define TORVI_CA_BUNDLE_PATH "/etc/ssl/certs/ca-certificates.crt"
#endif

// The public root set is Debian's ca-certificates bundle of the build machine, embedded whole.
asm(".section .rodata\n"
    ".balign 16\n"
    ".global torvi_ca_bundle_begin\n"
    "torvi_ca_bundle_begin:\n"
    ".incbin \"" TORVI_CA_BUNDLE_PATH
    "\"\n"
    ".global torvi_ca_bundle_end\n"
    "torvi_ca_bundle_end:\n"
    ".byte 0\n"
    ".previous\n");
extern "C" const char torvi_ca_bundle_begin[];
extern "C" const char torvi_ca_bundle_end[];

namespace torvi::http {

std::string_view built_in_root_certificates() {
  return std::string_view(torvi_ca_bundle_begin, static_cast<std::size_t>(torvi_ca_bundle_end - torvi_ca_bundle_begin));
}

ClientSettings ClientSettings::built_in_roots(std::string user_agent) {
  ClientSettings settings;
  settings.root_certificates = std::string(built_in_root_certificates());
  settings.user_agent = std::move(user_agent);
  return settings;
}

ClientSettings& ClientSettings::trust_also(std::string_view pem) {
  if (pem.empty()) return *this;
  if (!root_certificates.empty() && root_certificates.back() != '\n') root_certificates.push_back('\n');
  root_certificates.append(pem);
  return *this;
}

Headers& with_no_cache(Headers& headers) {
  headers.emplace_back("Cache-Control", "no-cache");
  return headers;
}

namespace {

using Clock = std::chrono::steady_clock;

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Bytes parked beyond the caller's buffer before the transfer is paused.
constexpr std::size_t kParkLimit = 256 * 1024;

// The longest a wait sleeps before it asks the stop check again.
constexpr std::chrono::milliseconds kStopCheckInterval{100};

// Every option of a request, on a new or reset easy handle. Fails when libcurl refuses one.
bool apply_client_options(CURL* easy, const ClientSettings& settings, std::string& roots) {
  curl_blob blob{};
  blob.data = roots.data();
  blob.len = roots.size();
  // The roots outlive every handle of the client.
  blob.flags = CURL_BLOB_NOCOPY;

  bool ok = true;
  auto set = [&](CURLcode code) { ok = ok && code == CURLE_OK; };
  set(curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https"));
  set(curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "https"));
  set(curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L));
  set(curl_easy_setopt(easy, CURLOPT_USERAGENT, settings.user_agent.c_str()));
  set(curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings.connect_timeout.count())));
  // Only `pump` bounds the waits after the connection: the response head as a whole and each
  // read of the body, never the body's average speed or its whole length, so a slow body that
  // keeps arriving never times out.
  set(curl_easy_setopt(easy, CURLOPT_TIMEOUT, 0L));
  set(curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L));
  set(curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L));
  // Only the compiled-in roots: no CA file or folder of the system is read.
  set(curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr));
  set(curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr));
  set(curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &blob));
  // No proxy, whatever the environment says.
  set(curl_easy_setopt(easy, CURLOPT_PROXY, ""));
  set(curl_easy_setopt(easy, CURLOPT_NOPROXY, "*"));
  set(curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L));
  set(curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, 256L * 1024L));
  set(curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L));
  // Every new connection makes a full handshake, as with a new handle for each request: the
  // handle that now outlives its requests keeps no TLS sessions to resume.
  set(curl_easy_setopt(easy, CURLOPT_SSL_SESSIONID_CACHE, 0L));
  return ok;
}

}  // namespace

// One connection slot and the request in flight on it. The slot's multi handle holds the
// connection between requests; its easy handle is reset for every request.
struct Transfer {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  const ClientSettings* settings = nullptr;

  // The request in flight.
  bool active = false;
  bool done = false;
  CURLcode result = CURLE_OK;
  bool head_complete = false;
  bool paused = false;
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::uint64_t> length;
  curl_slist* request_headers = nullptr;
  char error[CURL_ERROR_SIZE] = {};
  // The end of the current wait: the connection, then the response head from the moment the
  // request goes out, then each read of the body. What the wait is for, for its failure text.
  Clock::time_point deadline;
  const char* awaited = "";
  std::chrono::milliseconds wait_length{0};

  // Where the write callback puts bytes: first the caller's buffer, then the parking area.
  char* target = nullptr;
  std::size_t target_size = 0;
  std::size_t target_filled = 0;
  std::string parked;
  std::size_t parked_offset = 0;

  ~Transfer() {
    finish_transfer();
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
  }

  // Ends the request in flight; the connection stays in the slot when the response was complete.
  void finish_transfer() {
    if (active) curl_multi_remove_handle(multi, easy);
    active = false;
    if (request_headers != nullptr) {
      curl_slist_free_all(request_headers);
      request_headers = nullptr;
    }
  }

  // The slot's easy handle (made on the first request, reset on every later one) with every
  // option of the client and the slot's callbacks, and the request's state cleared.
  bool begin_request(std::string& roots) {
    finish_transfer();
    done = false;
    result = CURLE_OK;
    head_complete = false;
    paused = false;
    status = 0;
    headers.clear();
    length.reset();
    error[0] = '\0';
    parked.clear();
    parked_offset = 0;
    target = nullptr;
    if (easy != nullptr) {
      curl_easy_reset(easy);
    } else {
      easy = curl_easy_init();
    }
    if (easy == nullptr || !apply_client_options(easy, *settings, roots)) return false;
    bool ok = true;
    auto set = [&](CURLcode code) { ok = ok && code == CURLE_OK; };
    set(curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error));
    set(curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Transfer::on_header));
    set(curl_easy_setopt(easy, CURLOPT_HEADERDATA, this));
    set(curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::on_body));
    set(curl_easy_setopt(easy, CURLOPT_WRITEDATA, this));
    set(curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &Transfer::on_request_start));
    set(curl_easy_setopt(easy, CURLOPT_PREREQDATA, this));
    return ok;
  }

  void wait_for(const char* what, std::chrono::milliseconds length) {
    deadline = Clock::now() + length;
    awaited = what;
    wait_length = length;
  }

  void end_with(CURLcode code, const char* text) {
    done = true;
    result = code;
    std::snprintf(error, sizeof error, "%s", text);
  }

  // Called once the connection is ready (again, when libcurl retries on a fresh one), as the
  // request goes out: from here the whole response head must arrive within the time-out.
  static int on_request_start(void* self_pointer, char*, char*, int, int) {
    auto* self = static_cast<Transfer*>(self_pointer);
    self->wait_for("response", self->settings->idle_timeout);
    return CURL_PREREQFUNC_OK;
  }

  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self_pointer) {
    auto* self = static_cast<Transfer*>(self_pointer);
    const std::size_t total = size * count;
    std::string_view line(data, total);
    if (line.starts_with("HTTP/")) {
      // A new status line: an interim response's head is forgotten.
      self->headers.clear();
      self->head_complete = false;
      return total;
    }
    if (line == "\r\n" || line == "\n") {
      long code = 0;
      curl_easy_getinfo(self->easy, CURLINFO_RESPONSE_CODE, &code);
      if (code >= 200) {
        self->status = static_cast<int>(code);
        self->head_complete = true;
      }
      return total;
    }
    const auto colon = line.find(':');
    if (colon != std::string_view::npos) {
      self->headers.emplace_back(std::string(trim_blanks(line.substr(0, colon))),
                                 std::string(trim_blanks(line.substr(colon + 1))));
    }
    return total;
  }

  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self_pointer) {
    auto* self = static_cast<Transfer*>(self_pointer);
    std::size_t total = size * count;
    if (self->parked.size() - self->parked_offset >= kParkLimit) {
      self->paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    std::size_t taken = 0;
    if (self->target != nullptr && self->parked_offset == self->parked.size()) {
      taken = std::min(total, self->target_size - self->target_filled);
      std::memcpy(self->target + self->target_filled, data, taken);
      self->target_filled += taken;
    }
    if (taken < total) {
      if (self->parked_offset == self->parked.size()) {
        self->parked.clear();
        self->parked_offset = 0;
      }
      self->parked.append(data + taken, total - taken);
    }
    return total;
  }

  bool stop_requested() const { return settings->stop_requested && settings->stop_requested(); }

  // Runs the transfer until `enough()` holds, it ends, its wait passes its deadline or the stop
  // check holds.
  template <class Enough>
  void pump(Enough enough) {
    while (!done && !enough()) {
      int running = 0;
      if (curl_multi_perform(multi, &running) != CURLM_OK) {
        end_with(CURLE_RECV_ERROR, "the transfer broke down");
        break;
      }
      int queued = 0;
      while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
        if (message->msg == CURLMSG_DONE && message->easy_handle == easy) {
          done = true;
          result = message->data.result;
        }
      }
      if (done || enough()) break;
      if (paused) break;  // waits for the caller to take the parked bytes
      if (stop_requested()) {
        end_with(CURLE_ABORTED_BY_CALLBACK, "stopped");
        break;
      }
      const auto now = Clock::now();
      if (now >= deadline) {
        done = true;
        result = CURLE_OPERATION_TIMEDOUT;
        std::snprintf(error, sizeof error, "no %s within %lld ms", awaited,
                      static_cast<long long>(wait_length.count()));
        break;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now) + std::chrono::milliseconds(1);
      curl_multi_poll(multi, nullptr, 0, static_cast<int>(std::min(left, kStopCheckInterval).count()), nullptr);
    }
  }
};

struct Client::State {
  ClientSettings settings;
  std::string roots;
  std::mutex mutex;
  // Slots whose last response was dropped, most recently used last.
  std::vector<std::unique_ptr<Transfer>> idle;

  // A new slot, or none when libcurl cannot make one.
  std::unique_ptr<Transfer> make_slot() {
    auto t = std::make_unique<Transfer>();
    t->settings = &settings;
    t->multi = curl_multi_init();
    if (t->multi == nullptr) return nullptr;
    return t;
  }

  std::unique_ptr<Transfer> take() {
    {
      std::lock_guard lock(mutex);
      if (!idle.empty()) {
        auto t = std::move(idle.back());
        idle.pop_back();
        return t;
      }
    }
    return make_slot();
  }

  void give_back(std::unique_ptr<Transfer> t) {
    t->finish_transfer();
    std::lock_guard lock(mutex);
    idle.push_back(std::move(t));
  }
};

Client::~Client() = default;

Response::Response(Client& client, std::unique_ptr<Transfer> transfer)
    : client_(&client), transfer_(std::move(transfer)) {}

Response::~Response() { client_->state_->give_back(std::move(transfer_)); }

int Response::status() const { return transfer_->status; }

std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& [key, value] : transfer_->headers) {
    if (iequals(key, name)) return value;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> Response::exact_length() const { return transfer_->length; }

Result<std::size_t> Response::read(std::span<char> buffer) {
  Transfer& s = *transfer_;
  if (buffer.empty()) return 0;
  s.wait_for("data", s.settings->idle_timeout);
  for (;;) {
    if (s.parked_offset < s.parked.size()) {
      const std::size_t n = std::min(buffer.size(), s.parked.size() - s.parked_offset);
      std::memcpy(buffer.data(), s.parked.data() + s.parked_offset, n);
      s.parked_offset += n;
      return n;
    }
    if (s.done) {
      if (s.result != CURLE_OK) return fail(s.error[0] != '\0' ? s.error : curl_easy_strerror(s.result));
      return 0;
    }
    s.target = buffer.data();
    s.target_size = buffer.size();
    s.target_filled = 0;
    if (s.paused) {
      s.paused = false;
      curl_easy_pause(s.easy, CURLPAUSE_CONT);
    }
    s.pump([&] { return s.target_filled > 0 || s.parked_offset < s.parked.size() || s.paused; });
    const std::size_t filled = s.target_filled;
    s.target = nullptr;
    s.target_size = 0;
    s.target_filled = 0;
    if (filled > 0) return filled;
  }
}

Result<std::string> Response::read_all(std::size_t limit) {
  std::string body;
  std::vector<char> block(65536);
  while (body.size() < limit) {
    auto n = read(std::span(block.data(), std::min(block.size(), limit - body.size())));
    if (!n) return fail(n.error());
    if (*n == 0) break;
    body.append(block.data(), *n);
  }
  return body;
}

Result<std::unique_ptr<Response>> Client::get(const std::string& url, const Headers& headers) {
  if (state_->settings.stop_requested && state_->settings.stop_requested()) return fail("stopped");
  std::unique_ptr<Transfer> transfer = state_->take();
  if (!transfer) return fail("cannot start the request");

  // From here on every path gives the slot back, so its connection stays usable.
  struct GiveBack {
    State& state;
    std::unique_ptr<Transfer>& transfer;
    ~GiveBack() {
      if (transfer) state.give_back(std::move(transfer));
    }
  } give_back{*state_, transfer};

  Transfer& s = *transfer;
  if (!s.begin_request(state_->roots)) return fail("cannot start the request");
  for (const auto& [name, value] : headers) {
    const std::string line = name + ": " + value;
    curl_slist* grown = curl_slist_append(s.request_headers, line.c_str());
    if (grown == nullptr) return fail("out of memory");
    s.request_headers = grown;
  }
  if (curl_easy_setopt(s.easy, CURLOPT_URL, url.c_str()) != CURLE_OK) return fail("invalid address");
  curl_easy_setopt(s.easy, CURLOPT_HTTPHEADER, s.request_headers);
  // libcurl's connect time-out ends the connection; this bound only backs it up until the
  // request goes out.
  s.wait_for("connection", state_->settings.connect_timeout + state_->settings.idle_timeout);
  if (curl_multi_add_handle(s.multi, s.easy) != CURLM_OK) return fail("cannot start the request");
  s.active = true;

  s.pump([&] { return s.head_complete; });
  if (!s.head_complete) return fail(s.error[0] != '\0' ? s.error : curl_easy_strerror(s.result));
  curl_off_t length = -1;
  if (curl_easy_getinfo(s.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0) {
    s.length = static_cast<std::uint64_t>(length);
  }
  return std::unique_ptr<Response>(new Response(*this, std::move(transfer)));
}

Result<std::unique_ptr<Client>> build_http_client(const ClientSettings& settings) {
  global_init();
  std::unique_ptr<Client> client(new Client());
  client->state_ = std::make_unique<Client::State>();
  Client::State& s = *client->state_;
  s.settings = settings;
  s.roots = settings.root_certificates;
  // The first slot and a request's handle are made here, so a client that cannot work fails now.
  auto first = s.make_slot();
  if (!first || !first->begin_request(s.roots)) return fail(kClientInitFailed);
  first->finish_transfer();
  s.idle.push_back(std::move(first));
  return client;
}

}  // namespace torvi::http

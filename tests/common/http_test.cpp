/*
 * Exercises the HTTPS client against a local development service, checking bodies, ranges, trust
 * roots, proxy and plain-HTTP refusal, redirects, time-outs, connection reuse and stop requests.
 * The fixture builds one test PKI for the whole suite. Each test's SetUp writes a signing seed and
 * a large generated file, and the service serves that file by its SHA-256. Tests call start() to
 * launch a service over those files, passing extra flags to choose a fault, and use
 * trusting_test_ca() for client settings that trust only the test CA. Most checks pair what the
 * client returned with the service's own request and connection log.
 */
#include "common/http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "../../tools/sign_envelope/signing.h"
#include "common/crypto.h"
#include "support/dev_service.h"
#include "support/temp_folder.h"
#include "support/version.h"

namespace torvi::http {
namespace {

using torvi::test_support::DevService;
using torvi::test_support::TempFolder;

// Sent on every request built from trusting_test_ca(); the first test finds it again in the
// service log line.
const std::string kUserAgent = "TORVI-KALDE-Launcher/" + torvi::test_support::kCurrentVersion;

class HttpClientTest : public ::testing::Test {
 protected:
  // The PKI is built once and shared through a static pointer by every test in the suite, and
  // every service and client uses its CA. It is deleted in TearDownTestSuite, so nothing may keep
  // it past the suite.
  static void SetUpTestSuite() { pki_ = new torvi::test_support::TestPki(torvi::test_support::make_test_pki()); }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
  }

  // Runs before each test, so every test gets a fresh seed and its own copy of the large file
  // under the fixture's temporary folder.
  void SetUp() override {
    auto key = signing::make_keypair();
    torvi::test_support::write_text(temp_ / "seed", key.seed_text());
    // 3 MiB plus 17 bytes is 3145745 bytes. No tested block size divides it: 1000-byte reads end
    // with 745 bytes, 262144-byte reads give 12 full blocks and then 17 bytes, and a 4 MiB buffer
    // is larger than the whole body.
    std::string big(3 * 1024 * 1024 + 17, '\0');
    // A shifting pattern, so bytes misplaced at any offset show up in the comparison and the hash.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 31) ^ (i >> 9));
    big_ = big;
    torvi::test_support::write_text(temp_ / "files" / "Game" / "big.pak", big_);
    // blob_url() takes this hex digest to name the file.
    big_sha_ = crypto::sha256_hex(big_);
  }

  // Each call counts up starts_, so services in one test never share a folder: the first is
  // service1, the next service2. The built-in-roots test relies on the first one being service1.
  std::unique_ptr<DevService> start(std::vector<std::string> extra = {}) {
    ++starts_;
    std::vector<std::string> args = {"--files", (temp_ / "files").string(), "--seed", (temp_ / "seed").string()};
    args.insert(args.end(), extra.begin(), extra.end());
    return std::make_unique<DevService>(temp_ / ("service" + std::to_string(starts_)), *pki_, args);
  }

  // Trusts only the test CA and sets 5 s to connect. The idle limit defaults to 5 s; the slow-body
  // and time-out tests pass smaller values.
  ClientSettings trusting_test_ca(int idle_seconds = 5) const {
    ClientSettings settings;
    settings.root_certificates = pki_->ca_pem;
    settings.connect_timeout = std::chrono::seconds(5);
    settings.idle_timeout = std::chrono::seconds(idle_seconds);
    settings.user_agent = kUserAgent;
    return settings;
  }

  static torvi::test_support::TestPki* pki_;
  TempFolder temp_;
  std::string big_;
  std::string big_sha_;
  int starts_ = 0;
};

torvi::test_support::TestPki* HttpClientTest::pki_ = nullptr;

using Clock = std::chrono::steady_clock;

// The whole body of a GET, or the reason it failed.
Result<std::string> fetch_body(Client& client, const std::string& url) {
  auto response = client.get(url);
  if (!response) return fail(response.error());
  if ((*response)->status() != 200) return fail("status " + std::to_string((*response)->status()));
  return (*response)->read_all(64 << 20);
}

TEST_F(HttpClientTest, FetchesWithItsUserAgentAndPullsBodiesInAnyBlockSize) {
  auto service = start();
  auto client = build_http_client(trusting_test_ca());
  ASSERT_TRUE(client) << client.error();

  Headers headers;
  // The log check below expects this to show up as cache-control=no-cache.
  with_no_cache(headers);
  {
    auto response = (*client)->get(service->catalog_url() + "?check=5", headers);
    ASSERT_TRUE(response) << response.error();
    EXPECT_EQ((*response)->status(), 200);
    auto body = (*response)->read_all(1 << 20);
    ASSERT_TRUE(body);
    EXPECT_TRUE(body->starts_with("{\"payload\":\""));
  }
  auto log = service->log();
  // Exactly one line shows that the client made one request, with no retry.
  ASSERT_EQ(log.size(), 1u);
  EXPECT_NE(log[0].find("query=check=5 cache-control=no-cache user-agent=" + kUserAgent), std::string::npos) << log[0];

  // The same body is pulled with reads smaller than, in between, and larger than a typical
  // transfer chunk. Each read is a separate request on the same client.
  for (std::size_t block : {std::size_t{1000}, std::size_t{262144}, std::size_t{4 << 20}}) {
    auto response = (*client)->get(service->blob_url(big_sha_));
    ASSERT_TRUE(response) << response.error();
    EXPECT_EQ((*response)->status(), 200);
    EXPECT_EQ((*response)->exact_length(), big_.size());
    std::string body;
    std::vector<char> buffer(block);
    for (;;) {
      auto n = (*response)->read(std::span(buffer.data(), buffer.size()));
      ASSERT_TRUE(n) << n.error();
      // A read of zero bytes is the end of the body; failures come back as errors, not as zero.
      if (*n == 0) break;
      body.append(buffer.data(), *n);
    }
    EXPECT_EQ(body.size(), big_.size());
    EXPECT_TRUE(body == big_) << "block " << block;
  }

  // An inclusive byte range: bytes 100 through 199 are 100 bytes.
  auto ranged = (*client)->get(service->blob_url(big_sha_), {{"Range", "bytes=100-199"}});
  ASSERT_TRUE(ranged);
  EXPECT_EQ((*ranged)->status(), 206);
  // Header names are looked up without regard to case. This lowercase name and the mixed-case one
  // in a later test both find Content-Range.
  EXPECT_EQ((*ranged)->header("content-range"), "bytes 100-199/" + std::to_string(big_.size()));
  EXPECT_EQ((*ranged)->exact_length(), 100u);
  auto part = (*ranged)->read_all(1000);
  ASSERT_TRUE(part);
  EXPECT_EQ(*part, big_.substr(100, 100));
  // A header that is absent converts to false.
  EXPECT_FALSE((*ranged)->header("X-Absent"));
}

TEST_F(HttpClientTest, BuiltInRootsRefuseTheDevelopmentServerWhateverTheEnvironmentSays) {
  auto service = start();
  const std::string ca_file = (temp_ / "service1" / "ca.pem").string();
  // All three variables point at the development CA. Built-in roots must ignore them, so the
  // handshake fails and the service logs no request.
  setenv("SSL_CERT_FILE", ca_file.c_str(), 1);
  setenv("CURL_CA_BUNDLE", ca_file.c_str(), 1);
  setenv("SSL_CERT_DIR", (temp_ / "service1").c_str(), 1);
  auto release = build_http_client(ClientSettings::built_in_roots(kUserAgent));
  ASSERT_TRUE(release) << release.error();
  auto refused = (*release)->get(service->catalog_url());
  // Unset right after the request, because setenv changes the whole process and later tests would
  // see the variables too.
  unsetenv("SSL_CERT_FILE");
  unsetenv("CURL_CA_BUNDLE");
  unsetenv("SSL_CERT_DIR");
  EXPECT_FALSE(refused);
  EXPECT_TRUE(service->log().empty());
  // The embedded bundle holds at least one PEM certificate.
  EXPECT_NE(built_in_root_certificates().find("-----BEGIN CERTIFICATE-----"), std::string_view::npos);
}

TEST_F(HttpClientTest, IgnoresProxiesFromTheEnvironment) {
  auto service = start();
  // A proxy at loopback port 9 would make the request fail if it were used. A 200 here shows the
  // client connected directly.
  setenv("https_proxy", "http://127.0.0.1:9", 1);
  setenv("HTTPS_PROXY", "http://127.0.0.1:9", 1);
  setenv("all_proxy", "http://127.0.0.1:9", 1);
  auto client = build_http_client(trusting_test_ca());
  auto response = (*client)->get(service->catalog_url());
  unsetenv("https_proxy");
  unsetenv("HTTPS_PROXY");
  unsetenv("all_proxy");
  ASSERT_TRUE(response) << response.error();
  EXPECT_EQ((*response)->status(), 200);
}

TEST_F(HttpClientTest, RefusesPlainHttpWithoutConnecting) {
  // Binding to port 0 (the zeroed address) lets the kernel choose a free port. getsockname then
  // reads that port back into address.
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  socklen_t length = sizeof address;
  getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);

  auto client = build_http_client(trusting_test_ca());
  auto response = (*client)->get("http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/x");
  EXPECT_FALSE(response);
  pollfd pending{listener, POLLIN, 0};
  // A 200 ms poll that finds nothing readable means the client never opened a TCP connection to
  // the listener.
  EXPECT_EQ(::poll(&pending, 1, 200), 0) << "a connection reached the plain listener";
  ::close(listener);
}

// Redirects are not followed. The 3xx status comes back to the caller, and one log line shows no
// second request.
TEST_F(HttpClientTest, RedirectsReachTheCallerAsTheirStatus) {
  for (int status : {301, 302}) {
    auto service = start({"--catalog-status", std::to_string(status)});
    auto client = build_http_client(trusting_test_ca());
    auto response = (*client)->get(service->catalog_url());
    ASSERT_TRUE(response) << response.error();
    EXPECT_EQ((*response)->status(), status);
    EXPECT_EQ(service->log().size(), 1u);
  }
}

TEST_F(HttpClientTest, AStalledBodyFailsButASlowOneCompletes) {
  {
    // The body stops at byte 65536 for 4 s, longer than the 1 s idle limit, so read_all fails. Its
    // cap of size + 1 means the size limit is never what fails it.
    auto service = start({"--fault", "stall", "--fault-offset", "65536", "--slow-ms", "4000"});
    auto client = build_http_client(trusting_test_ca(1));
    auto response = (*client)->get(service->blob_url(big_sha_));
    ASSERT_TRUE(response) << response.error();
    auto body = (*response)->read_all(big_.size() + 1);
    EXPECT_FALSE(body);
  }
  {
    // About 2.5 s in all, never more than a fraction of the 1 s idle limit between blocks.
    auto service = start({"--fault", "slow", "--slow-ms", "12"});
    auto client = build_http_client(trusting_test_ca(1));
    auto response = (*client)->get(service->blob_url(big_sha_));
    ASSERT_TRUE(response) << response.error();
    auto body = (*response)->read_all(big_.size() + 1);
    ASSERT_TRUE(body) << body.error();
    EXPECT_TRUE(*body == big_);
  }
}

// A kept connection is used for the next request, and a server that ends it at any point (after
// each response, or once it has been idle) never fails a request, however many come.
TEST_F(HttpClientTest, KeptConnectionsServeTheNextRequestsAndAServerThatEndsThemFailsNone) {
  {
    // Twenty full downloads in sequence. A single accepted connection shows the connection was
    // kept and reused.
    auto service = start({"--log-connections"});
    auto client = build_http_client(trusting_test_ca());
    for (int i = 0; i < 20; ++i) {
      auto body = fetch_body(**client, service->blob_url(big_sha_));
      ASSERT_TRUE(body) << i << ": " << body.error();
    }
    EXPECT_EQ(service->count_log_lines("ACCEPT content"), 1u);
  }
  {
    // Every request after the first finds its kept connection dead as it is sent.
    auto service = start({"--log-connections", "--fault", "one-per-connection"});
    auto client = build_http_client(trusting_test_ca());
    for (int i = 0; i < 20; ++i) {
      auto body = fetch_body(**client, service->blob_url(big_sha_));
      ASSERT_TRUE(body) << i << ": " << body.error();
      EXPECT_TRUE(*body == big_) << i;
    }
    // One accept per request; each of the 19 closes after a response is what the next request
    // meets.
    EXPECT_EQ(service->count_log_lines("ACCEPT content"), 20u);
    EXPECT_EQ(service->count_log_lines("CLOSE content fault=one-per-connection"), 19u);
  }
  {
    // Requests 300 ms apart against a server that closes connections idle for 100 ms.
    auto service = start({"--log-connections", "--close-idle-ms", "100"});
    auto client = build_http_client(trusting_test_ca());
    for (int i = 0; i < 10; ++i) {
      auto body = fetch_body(**client, service->blob_url(big_sha_));
      ASSERT_TRUE(body) << i << ": " << body.error();
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    // Each of the 10 requests is followed by a 300 ms sleep. That exceeds the 100 ms idle close,
    // so each connection is closed idle and the next request has to connect anew.
    EXPECT_EQ(service->count_log_lines("CLOSE content idle"), 10u);
  }
}

// A response dropped in the middle of its body, with bytes parked and more held back by the paused
// transfer, leaves nothing behind for the requests that the same slot serves after it.
TEST_F(HttpClientTest, AResponseDroppedMidBodyLeavesNothingForTheNextRequest) {
  auto service = start();
  auto client = build_http_client(trusting_test_ca());
  ASSERT_TRUE(client) << client.error();
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    {
      // Reads one block and then drops the response at the end of this scope, with the rest of the
      // 3 MiB body still unread.
      auto response = (*client)->get(service->blob_url(big_sha_));
      ASSERT_TRUE(response) << response.error();
      std::vector<char> first(1000);
      auto n = (*response)->read(std::span(first.data(), first.size()));
      ASSERT_TRUE(n) << n.error();
      ASSERT_GT(*n, 0u);
      EXPECT_EQ(std::string_view(first.data(), *n), std::string_view(big_).substr(0, *n));
    }
    // The same client must return exactly the requested 100 bytes, with no leftover bytes from the
    // dropped body.
    auto ranged = (*client)->get(service->blob_url(big_sha_), {{"Range", "bytes=100-199"}});
    ASSERT_TRUE(ranged) << ranged.error();
    EXPECT_EQ((*ranged)->status(), 206);
    EXPECT_EQ((*ranged)->header("Content-Range"), "bytes 100-199/" + std::to_string(big_.size()));
    auto part = (*ranged)->read_all(1000);
    ASSERT_TRUE(part) << part.error();
    EXPECT_EQ(*part, big_.substr(100, 100));
  }
  // After three rounds of dropping, a full download must still match the file byte for byte.
  auto whole = fetch_body(**client, service->blob_url(big_sha_));
  ASSERT_TRUE(whole) << whole.error();
  EXPECT_TRUE(*whole == big_);
}

// Each wait ends at its own bound: the connection (with its TLS handshake) at the connect time-out,
// the whole response head at the response time-out however slowly its bytes keep coming.
TEST_F(HttpClientTest, AnUnansweredHandshakeOrRequestAndATricklingHeadFailAtTheirBound) {
  struct Case {
    std::vector<std::string> fault;
    std::chrono::milliseconds bound;
  };
  const std::vector<Case> cases = {
      {{"--fault", "no-handshake"}, std::chrono::milliseconds(1500)},
      {{"--fault", "silent"}, std::chrono::milliseconds(2000)},
      // One head byte every 50 ms, about 15 s in all.
      {{"--fault", "trickle-head", "--slow-ms", "50", "--fault-offset", "200"}, std::chrono::milliseconds(2000)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault[1]);
    auto service = start(c.fault);
    ClientSettings settings = trusting_test_ca(2);
    // Overrides the 5 s default so the connect bound (1500 ms) differs from the 2 s bound of the
    // later stages.
    settings.connect_timeout = std::chrono::milliseconds(1500);
    auto client = build_http_client(settings);
    const auto begin = Clock::now();
    auto response = (*client)->get(service->blob_url(big_sha_));
    const auto waited = Clock::now() - begin;
    EXPECT_FALSE(response);
    // libcurl's connect timer may fire a few microseconds before its bound.
    EXPECT_GE(waited, c.bound - std::chrono::milliseconds(20));
    // Allows 3 s of slack above the bound, well short of the trickle's total length.
    EXPECT_LT(waited, c.bound + std::chrono::seconds(3));
  }
}

// A stop asked for from another thread ends whatever the request waits for, within a fraction of
// a second, long before any time-out; once it holds, no request is sent at all.
TEST_F(HttpClientTest, AStopEndsEveryWaitAtOnceAndNoRequestStartsAfterIt) {
  struct Case {
    std::vector<std::string> fault;
    bool head_arrives;  // the stop then comes between two reads of the body
  };
  const std::vector<Case> cases = {
      {{"--fault", "no-handshake"}, false},
      {{"--fault", "silent"}, false},
      {{"--fault", "trickle-head", "--slow-ms", "50", "--fault-offset", "200"}, false},
      {{"--fault", "stall", "--fault-offset", "65536", "--slow-ms", "60000"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault[1]);
    auto service = start(c.fault);
    std::atomic<bool> stop{false};
    ClientSettings settings = trusting_test_ca(60);
    settings.connect_timeout = std::chrono::seconds(60);
    // Called while the client waits; the lambda reads stop by reference. stop is declared before
    // client, so the client is destroyed first.
    settings.stop_requested = [&] { return stop.load(); };
    auto client = build_http_client(settings);
    Clock::time_point asked;
    // After 500 ms the thread records asked and then sets stop. asked is only read after join(),
    // which orders that read after the write.
    std::jthread stopper([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      asked = Clock::now();
      stop = true;
    });
    auto response = (*client)->get(service->blob_url(big_sha_));
    EXPECT_EQ(static_cast<bool>(response), c.head_arrives);
    if (response) {
      // A body already under way must also fail once the stop holds.
      EXPECT_FALSE((*response)->read_all(big_.size() + 1));
    }
    const auto ended = Clock::now();
    stopper.join();
    // The request has to end within 1 s of the stop, against 60 s limits.
    EXPECT_LT(ended - asked, std::chrono::seconds(1));
  }
  auto service = start({"--log-connections"});
  ClientSettings settings = trusting_test_ca();
  // A stop that already holds when the request begins. Get fails, and 200 ms later the log is
  // still empty, so nothing reached the service.
  settings.stop_requested = [] { return true; };
  auto client = build_http_client(settings);
  EXPECT_FALSE((*client)->get(service->blob_url(big_sha_)));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(service->log().empty());
}

TEST(ClientSettings, TrustAlsoAppendsOnItsOwnLine) {
  ClientSettings settings;
  settings.root_certificates = "A";
  // Returns the settings for chaining. An empty text adds nothing. A newline is inserted only when
  // the current text does not already end in one, so "B\n" followed by "C" gives "B\nC".
  settings.trust_also("").trust_also("B\n").trust_also("C");
  EXPECT_EQ(settings.root_certificates, "A\nB\nC");
}

}  // namespace
}  // namespace torvi::http

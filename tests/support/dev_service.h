// Runs the development update service as a real child process on loopback with a test CA made
// at test time, on ports the system picks.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/test_pki.h"

// Declared so that posix_spawn can hand the child this process's own environment.
extern char** environ;

namespace torvi::test_support {

// When the build defines TORVI_DEV_UPDATE_SERVICE_PATH, that path is used. Otherwise the path is
// found relative to the running test binary.
inline std::filesystem::path dev_service_executable() {
#ifdef TORVI_DEV_UPDATE_SERVICE_PATH
  return TORVI_DEV_UPDATE_SERVICE_PATH;
#else
  // build/<preset>/tests/<test binary> -> build/<preset>/tools/dev_update_service/...
  return std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "tools" / "dev_update_service" /
         "torvi_dev_update_service";
#endif
}

// Owns one child process. The constructor starts it and returns only once its ports are known, and
// the destructor stops it. Copying is deleted so that only one object ever signals and reaps the
// pid.
class DevService {
 public:
  // `folder` receives the PKI files, the port file and the request log.
  DevService(const std::filesystem::path& folder, const TestPki& pki, std::vector<std::string> arguments)
      : folder_(folder) {
    std::filesystem::create_directories(folder);
    pki.write_to(folder);
    // A port file left by an earlier run in the same folder would let the wait loop below read
    // stale ports.
    std::filesystem::remove(folder / "ports");
    // Passing port 0 lets the system pick free ports. The service writes the ports it actually got
    // to the port file, which the loop below reads.
    std::vector<std::string> argv = {dev_service_executable().string(),
                                     "--cert",
                                     (folder / "server.pem").string(),
                                     "--key",
                                     (folder / "server-key.pem").string(),
                                     "--docs-port",
                                     "0",
                                     "--cdn-port",
                                     "0",
                                     "--port-file",
                                     (folder / "ports").string(),
                                     "--log",
                                     log_path().string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::vector<char*> raw;
    // The pointers point into the strings of argv, which outlive the spawn. The closing nullptr is
    // the argument list's end that posix_spawn requires.
    for (auto& arg : argv) raw.push_back(arg.data());
    raw.push_back(nullptr);
    // raw[0] is used as a path with no PATH search, and the default file actions and attributes
    // apply.
    if (posix_spawn(&pid_, raw[0], nullptr, nullptr, raw.data(), environ) != 0) {
      throw std::runtime_error("cannot start " + argv[0]);
    }
    // Up to 200 tries 25 ms apart gives about five seconds for the service to start.
    for (int i = 0; i < 200; ++i) {
      std::ifstream ports(folder / "ports");
      // This succeeds only when both numbers can be read. An empty or half-written file fails
      // extraction, and the loop tries again.
      if (ports >> docs_port_ >> cdn_port_) return;
      int status = 0;
      // WNOHANG checks without blocking whether the child has already exited. Reaping it here and
      // setting pid_ to -1 keeps stop() from signalling a pid that is gone.
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        throw std::runtime_error("the development service ended at start");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    throw std::runtime_error("the development service did not start");
  }
  ~DevService() { stop(); }
  DevService(const DevService&) = delete;
  DevService& operator=(const DevService&) = delete;

  // Sends SIGTERM, then blocks until the child is reaped. Setting pid_ to -1 makes a second call,
  // such as the destructor's, do nothing.
  void stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
      pid_ = -1;
    }
  }

  std::string catalog_url() const {
    return "https://127.0.0.1:" + std::to_string(docs_port_) + "/desktop-updates/game.json";
  }
  std::string download_base() const { return "https://127.0.0.1:" + std::to_string(cdn_port_) + "/windows/game"; }
  std::string blob_url(const std::string& sha256) const { return download_base() + "/blobs/" + sha256; }
  int docs_port() const { return docs_port_; }
  int cdn_port() const { return cdn_port_; }

  std::filesystem::path log_path() const { return folder_ / "requests.log"; }
  // The log's lines so far.
  std::vector<std::string> log() const {
    std::vector<std::string> lines;
    std::ifstream in(log_path());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // How many lines so far hold `text`.
  std::size_t count_log_lines(std::string_view text) const {
    std::size_t count = 0;
    // Each matching line adds 1 from the bool. For example, three lines of which two contain
    // `text` give 2.
    for (const auto& line : log()) count += line.find(text) != std::string::npos;
    return count;
  }
  // Only the lines of content requests.
  std::vector<std::string> blob_log() const {
    std::vector<std::string> lines;
    for (auto& line : log()) {
      if (line.find("/blobs/") != std::string::npos) lines.push_back(line);
    }
    return lines;
  }

 private:
  std::filesystem::path folder_;
  // A value of -1 means there is no running child to signal or wait for.
  pid_t pid_ = -1;
  // Both ports stay 0 until they are read from the port file.
  int docs_port_ = 0;
  int cdn_port_ = 0;
};

}  // namespace torvi::test_support

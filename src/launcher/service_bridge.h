// The launcher-service bridge: the lazy start of the companion service as a child process and
// the one-line-each-way exchange that every service request goes through.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "launcher/state.h"
#include "platform/process.h"
#include "platform/result.h"

namespace torvi::launcher {

inline constexpr std::size_t kServiceRequestMaxBytes = 32767;  // JSON text, without its line feed
inline constexpr std::size_t kServiceReplyMaxBytes = 65536;    // the line, with its line feed
inline constexpr std::size_t kServiceReadBufferBytes = 8192;

inline constexpr const char* kServiceTimedOutMessage =
    "The launcher service timed out. Restart the launcher to reconnect safely.";
inline constexpr const char* kOperationTimedOutMessage =
    "The launcher operation timed out. Restart the launcher to reconnect safely.";

// The running service: its process, both pipes and the request counter. Dropping it terminates a
// service that still runs, then closes the pipes.
struct ServiceConnection {
  platform::PipeWriter input;
  platform::PipeReader output;
  // Bytes read from `output` but not yet consumed; what follows a line feed waits here for the
  // next exchange.
  std::vector<char> buffer = std::vector<char>(kServiceReadBufferBytes);
  std::size_t buffered_begin = 0;
  std::size_t buffered_end = 0;
  std::uint64_t next_request_id = 0;
  platform::ChildProcess child;  // last, so it is terminated before the pipes close

  ServiceConnection(platform::ChildProcess process, platform::PipeWriter in, platform::PipeReader out)
      : input(std::move(in)), output(std::move(out)), child(std::move(process)) {}
};

// Test seam: the exchange limit of 90 seconds, shortened only by tests.
struct ServiceRequestOptions {
  std::chrono::milliseconds exchange_limit{90000};
};

// Sends one request and gives the reply's `data`, or one sentence. The caller holds
// NativeState::service_lock for the whole call. Starts the service on the first call of a run
// (and again after a start that failed). Blocks for at most the exchange limit once started.
Result<nlohmann::json> send_service_request(ServiceBridge& bridge, std::string_view action, nlohmann::json data,
                                            const ServiceRequestOptions& options = {});

// Whether a "status" reply's `data` says that no game runs: its `active_run` is the JSON value
// false (missing, a string or anything else counts as a running game).
bool no_game_runs(const nlohmann::json& status);

// The request line's JSON text (no line feed): members in name order, compact.
Result<std::string> compose_service_request(std::uint64_t id, std::string_view action, const nlohmann::json& data);

// One reply line as read from the service.
struct Reply {
  std::uint64_t id = 0;
  bool ok = false;
  std::optional<nlohmann::json> data;  // absent also when the service sent null
  std::optional<std::string> error;
};
// Reads a whole reply line (its line feed included); a violation gives a short reason.
Result<Reply> read_reply(std::string_view line);

}  // namespace torvi::launcher

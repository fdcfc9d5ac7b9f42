#include "launcher/service_bridge.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "common/files.h"
#include "common/json.h"
#include "game/layout.h"
#include "game/runtime_folder.h"

namespace torvi::launcher {
namespace {

using nlohmann::json;
using platform::IoStatus;

constexpr std::array<std::string_view, 4> kReplyMembers = {"id", "ok", "data", "error"};

// Finds a repeated id/ok/data/error among the top-level members of an object; other members may
// repeat, and nested objects are the reader's business (they keep their last value).
class TopLevelRepeatCheck {
 public:
  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(json::number_integer_t) { return true; }
  bool number_unsigned(json::number_unsigned_t) { return true; }
  bool number_float(json::number_float_t, const json::string_t&) { return true; }
  bool string(json::string_t&) { return true; }
  bool binary(json::binary_t&) { return true; }
  bool start_object(std::size_t) {
    ++depth_;
    return true;
  }
  bool end_object() {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) {
    ++depth_;
    return true;
  }
  bool end_array() {
    --depth_;
    return true;
  }
  bool key(json::string_t& name) {
    if (depth_ != 1) return true;
    for (std::size_t i = 0; i < kReplyMembers.size(); ++i) {
      if (name == kReplyMembers[i]) {
        if (seen_[i]) {
          repeated_ = true;
          return false;
        }
        seen_[i] = true;
      }
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }
  bool repeated() const { return repeated_; }

 private:
  int depth_ = 0;
  std::array<bool, 4> seen_{};
  bool repeated_ = false;
};

// The service as a child process, or the sentence of the step that failed.
Result<std::shared_ptr<ServiceConnection>> start_service(const ServiceBridge& bridge) {
  if (!bridge.service_executable) return fail(bridge.service_executable.error());
  const game::InstallationPlaces& places = *bridge.places;
  // Without a project root the layout carries its sentence, so a layout means a root.
  if (!places.layout) return fail(places.layout.error());
  const game::GameLayout& layout = *places.layout;
  // The project root found at start-up is still a real folder.
  if (auto regular = require_regular_folder(layout.root); !regular) return fail(regular.error());
  if (auto prepared = game::prepare_runtime(layout); !prepared) return fail(prepared.error());

  platform::SpawnOptions spawn;
  spawn.program = *bridge.service_executable;
  spawn.arguments = {"--project-root", places.project_root->string(), "--managed-runtime",
                     (layout.runtime / "Runtime").string()};
  spawn.working_folder = *places.project_root;
  spawn.removed_environment = {"PYTHONPATH", "PYTHONHOME"};
  auto child = platform::ChildProcess::spawn(spawn);
  if (!child) return fail("The launcher service could not start. Rebuild or restore the launcher files.");
  auto input = child->take_stdin();
  if (!input) return fail("Launcher input is unavailable.");  // dropping `child` terminates it
  auto output = child->take_stdout();
  if (!output) return fail("Launcher output is unavailable.");
  return std::make_shared<ServiceConnection>(std::move(*child), std::move(*input), std::move(*output));
}

enum class LineOutcome { line, timed_out, read_failed };

// Reads up to and including the first line feed, at most `limit` bytes, stopping early at the end
// of the stream. Bytes after the line feed (or past the limit) stay for the next exchange.
LineOutcome read_line(ServiceConnection& connection, std::size_t limit, platform::Deadline deadline,
                      std::string& line) {
  while (line.size() < limit) {
    if (connection.buffered_begin == connection.buffered_end) {
      auto read = connection.output.read_some(connection.buffer, deadline);
      if (read.status == IoStatus::timed_out) return LineOutcome::timed_out;
      if (read.status == IoStatus::failed) return LineOutcome::read_failed;
      if (read.bytes == 0) break;  // end of stream
      connection.buffered_begin = 0;
      connection.buffered_end = read.bytes;
    }
    const char* start = connection.buffer.data() + connection.buffered_begin;
    const std::size_t available = std::min(connection.buffered_end - connection.buffered_begin, limit - line.size());
    const void* feed = std::memchr(start, '\n', available);
    const std::size_t taken = feed ? static_cast<std::size_t>(static_cast<const char*>(feed) - start) + 1 : available;
    line.append(start, taken);
    connection.buffered_begin += taken;
    if (feed) break;
  }
  return LineOutcome::line;
}

enum class ExchangeEnd { done, timed_out };

// A service that has stopped (or cannot be asked) gets no request.
Status require_running_service(ServiceConnection& connection) {
  auto exited = connection.child.has_exited();
  if (!exited) return fail("Cannot check the launcher service.");
  if (*exited) return fail("The launcher service stopped. Check config/remote-launcher.json and restart.");
  return {};
}

// The request as one line, line feed included.
Result<std::string> request_line(std::uint64_t id, std::string_view action, const json& data) {
  auto text = compose_service_request(id, action, data);
  if (!text) return fail("Invalid launcher request.");
  if (text->size() > kServiceRequestMaxBytes) return fail("The launcher request is too large.");
  text->push_back('\n');
  return text;
}

// The answer that a reply line gives to request `id`.
Result<json> reply_answer(std::string_view line, std::uint64_t id) {
  if (line.empty() || line.size() > kServiceReplyMaxBytes || line.back() != '\n') {
    return fail("The launcher service returned an invalid response. Restart the launcher.");
  }
  auto reply = read_reply(line);
  if (!reply) return fail("Invalid launcher response.");
  if (reply->id != id) return fail("The launcher service lost synchronization. Restart the launcher.");
  if (!reply->ok) return fail(reply->error ? *reply->error : std::string("The operation failed."));
  if (!reply->data) return fail("The launcher response was empty.");
  return std::move(*reply->data);
}

// The exchange proper; `result` holds its answer when it ends before the deadline.
ExchangeEnd run_exchange(ServiceConnection& connection, std::string_view action, const json& data,
                         platform::Deadline deadline, Result<json>& result) {
  if (auto running = require_running_service(connection); !running) {
    result = fail(running.error());
    return ExchangeEnd::done;
  }
  const std::uint64_t id = ++connection.next_request_id;
  auto text = request_line(id, action, data);
  if (!text) {
    result = fail(text.error());
    return ExchangeEnd::done;
  }

  auto written = connection.input.write_all(*text, deadline);
  if (written.status == IoStatus::timed_out) return ExchangeEnd::timed_out;
  if (written.status == IoStatus::failed) {
    result = fail("The launcher service disconnected.");
    return ExchangeEnd::done;
  }

  std::string line;
  switch (read_line(connection, kServiceReplyMaxBytes + 1, deadline, line)) {
    case LineOutcome::timed_out:
      return ExchangeEnd::timed_out;
    case LineOutcome::read_failed:
      result = fail("The launcher service could not respond.");
      return ExchangeEnd::done;
    case LineOutcome::line:
      break;
  }
  result = reply_answer(line, id);
  return ExchangeEnd::done;
}

}  // namespace

Result<std::string> compose_service_request(std::uint64_t id, std::string_view action, const json& data) {
  json request = json::object();
  request["action"] = std::string(action);
  request["data"] = data;
  request["id"] = id;
  return try_write_json_sorted(request);
}

Result<Reply> read_reply(std::string_view line) {
  JsonReadOptions options{kServiceReplyMaxBytes};
  options.max_depth = 128;
  options.refuse_repeated = false;  // only the four reply members may not repeat (checked below)
  auto value = read_json(line, options);
  if (!value) return fail(value.error());

  if (value->is_object()) {
    TopLevelRepeatCheck check;
    json::sax_parse(line.begin(), line.end(), &check, json::input_format_t::json, true, false);
    if (check.repeated()) return fail("repeated reply member");
  } else if (!value->is_array()) {
    return fail("reply is neither an object nor an array");
  }
  // Unknown members are ignored and every member may be absent: only an array of another length
  // is refused here.
  auto record = read_record(*value, kReplyMembers, RecordForm{UnknownMembers::ignore, /*all_required=*/false});
  if (!record) return fail("reply array without exactly four elements");

  Reply reply;
  if (!record->read("id", reply.id)) return fail("id is not an unsigned 64-bit integer");
  if (!record->read("ok", reply.ok)) return fail("ok is not a boolean");
  if (const json* data = record->get("data"); data && !data->is_null()) {
    reply.data = std::move(*const_cast<json*>(data));  // moved out of our own parse
  }
  if (!record->read("error", reply.error)) return fail("error is not a string");
  return reply;
}

Result<json> send_service_request(ServiceBridge& bridge, std::string_view action, json data,
                                  const ServiceRequestOptions& options) {
  if (bridge.timed_out) return fail(kServiceTimedOutMessage);
  if (!bridge.connection) {
    auto started = start_service(bridge);
    if (!started) return fail(started.error());
    bridge.connection = std::move(*started);
  }
  // The deadline starts after the service start: only the exchange itself is limited.
  const platform::Deadline deadline = std::chrono::steady_clock::now() + options.exchange_limit;
  Result<json> result = fail("");
  if (run_exchange(*bridge.connection, action, data, deadline, result) == ExchangeEnd::timed_out) {
    // Whatever is half written or arrives later stays in the pipes; no later exchange may trust
    // the line order again.
    bridge.timed_out = true;
    return fail(kOperationTimedOutMessage);
  }
  return result;
}

bool no_game_runs(const nlohmann::json& status) {
  const nlohmann::json* active_run = find_member(status, "active_run");
  return active_run != nullptr && active_run->is_boolean() && !active_run->get<bool>();
}

}  // namespace torvi::launcher

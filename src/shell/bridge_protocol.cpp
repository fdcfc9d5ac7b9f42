/*
 * Checks a call the page's relay hands over before any command sees it. The name must be a
 * non-empty JSON string, and the arguments must be a JSON object or null. Each must be at most 1
 * MiB of JSON with no lone surrogate escape, and null arguments become an empty object. Answers
 * are wrapped in an envelope holding ok and either value or error.
 */
#include "shell/bridge_protocol.h"

#include <nlohmann/json.hpp>

namespace torvi::shell {
namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Whether a JSON text escapes half of a UTF-16 surrogate pair without the other half, which the
// page's own JSON writer does for a string it cannot write as Unicode. Other faults are left to
// the JSON reader.
bool has_lone_surrogate(std::string_view text) {
  // Set after a high-surrogate escape, whose partner must be the very next escape.
  bool high_pending = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 >= text.size() || text[i + 1] != 'u') {
      if (high_pending) return true;
      if (text[i] == '\\') ++i;  // an escape of one character
      continue;
    }
    unsigned unit = 0;
    for (std::size_t k = i + 2; k < i + 6; ++k) {
      const int digit = k < text.size() ? hex_digit(text[k]) : -1;
      if (digit < 0) return false;
      unit = unit * 16 + static_cast<unsigned>(digit);
    }
    i += 5;
    const bool high = unit >= 0xD800 && unit <= 0xDBFF;
    const bool low = unit >= 0xDC00 && unit <= 0xDFFF;
    if (high_pending != low) return true;
    high_pending = high;
  }
  return high_pending;
}

std::string json_text(std::string_view text) {
  // Replace writes invalid UTF-8 in the sentence as U+FFFD instead of throwing.
  return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

bool is_launcher_document(std::string_view uri) {
  return uri == "torvi://localhost/" || uri == "torvi://localhost/index.html";
}

Result<PageCall> read_page_call(std::string_view name_json, std::string_view args_json) {
  if (name_json.size() > kMaxArgsBytes) return fail("The command name is larger than 1 MiB.");
  if (has_lone_surrogate(name_json)) return fail("The command name is not valid Unicode text.");
  const auto name = nlohmann::json::parse(name_json, nullptr, false);
  if (!name.is_string() || name.get_ref<const std::string&>().empty()) return fail("The command name is missing.");
  PageCall call{name.get<std::string>(), std::string(args_json)};
  const std::string of_command = "The arguments of the command " + call.name;

  if (args_json.size() > kMaxArgsBytes) return fail(of_command + " are larger than 1 MiB.");
  if (has_lone_surrogate(args_json)) return fail(of_command + " hold text that is not valid Unicode.");
  if (!nlohmann::json::accept(args_json)) return fail(of_command + " are not valid JSON.");
  // Accept has proved the text holds a value, so start is never npos.
  const auto start = args_json.find_first_not_of(" \t\r\n");
  if (args_json.compare(start, 4, "null") == 0) {
    call.args_json = "{}";  // no arguments given
  } else if (args_json[start] != '{') {
    return fail(of_command + " are not a JSON object.");
  }
  return call;
}

// value_json is spliced in unchecked; it must already be JSON text.
std::string envelope_ok(std::string_view value_json) {
  return "{\"ok\":true,\"value\":" + std::string(value_json) + "}";
}

std::string envelope_error(std::string_view sentence) { return "{\"ok\":false,\"error\":" + json_text(sentence) + "}"; }

}  // namespace torvi::shell

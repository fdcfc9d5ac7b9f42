// Strict JSON reading and canonical writing.
//
// Every document the launcher reads from outside (service replies, signed
// payloads, journals, records on disk) goes through read_json: a size cap
// checked before any parsing, no byte-order mark, a nesting limit, repeated
// members refused, nothing but white space after the value. Records are read
// by member name (read_record). The writers give compact text with members in
// name order or in declared order.
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/result.h"

namespace torvi {

struct JsonReadOptions {
  // Texts longer than this are refused without being parsed.
  std::size_t max_bytes;
  // Deepest allowed nesting of arrays and objects; the top-level container is
  // level 1.
  int max_depth = 128;
  // Refuse an object that names a member twice.
  bool refuse_repeated = true;
  // Objects nested deeper than this level (1 = the top-level value) keep the
  // last value of a repeated member instead of being refused. Levels count
  // arrays and objects alike.
  int refuse_repeated_max_depth = INT_MAX;
};

// Reads exactly one JSON value surrounded by optional JSON white space
// (space, tab, line feed, carriage return). The error is a short technical
// reason; callers replace it with their own sentence.
Result<nlohmann::json> read_json(std::string_view bytes, const JsonReadOptions& options);

// Refuses a member whose name is not in `allowed`: "unknown member \"x\"".
// `object` must be an object.
Status check_members(const nlohmann::json& object, std::initializer_list<std::string_view> allowed);

// What a record's reader does with members it was not asked for.
enum class UnknownMembers { refuse, ignore };

struct RecordForm {
  UnknownMembers unknown = UnknownMembers::refuse;
  // Every named member must be present in the object form. When false, an
  // absent member yields a null pointer; JSON null is given back as it is.
  bool all_required = true;
};

// Typed views of one value. Integers must be JSON integers without fraction
// or exponent (a read "1.0" is a floating-point value and refused).
Result<std::string> as_string(const nlohmann::json& value);
Result<bool> as_bool(const nlohmann::json& value);
Result<std::uint64_t> as_uint64(const nlohmann::json& value);
Result<std::uint32_t> as_uint32(const nlohmann::json& value);

// The member `name` of `object`, required; the reason names the member.
Result<std::string> get_string(const nlohmann::json& object, std::string_view name);
Result<bool> get_bool(const nlohmann::json& object, std::string_view name);
Result<std::uint64_t> get_uint64(const nlohmann::json& object, std::string_view name);

// The member `name` of `object`, or null when `object` is not an object or
// lacks it.
const nlohmann::json* find_member(const nlohmann::json& object, std::string_view name);

// Reads a member as Record::get and find_member give it (null when it is
// absent) into `out`. False, `out` left as it was, when it is absent or of
// another type.
bool read_member(const nlohmann::json* member, std::string& out);
bool read_member(const nlohmann::json* member, bool& out);
// Only an integer the reader gives as unsigned: unlike as_uint64, a value held
// as a signed integer (read from "-0", or built in code) is refused.
bool read_member(const nlohmann::json* member, std::uint64_t& out);
// Absent and JSON null both read as no text.
bool read_member(const nlohmann::json* member, std::optional<std::string>& out);

// The members of one record, as read_record found them in the object or the
// array form, each given by its name. The value read must outlive the record;
// so must the names, as literals do.
class Record {
 public:
  // The member `name`; null when it is absent, which only a form without
  // all_required allows. A name the record was not read with is a programming
  // error: it ends the process.
  const nlohmann::json* get(std::string_view name) const;
  // read_member of the member `name` into `out`.
  template <class T>
  bool read(std::string_view name, T& out) const {
    return read_member(get(name), out);
  }

 private:
  struct Slot {
    std::string_view name;
    const nlohmann::json* member = nullptr;
  };
  std::vector<Slot> slots_;

  friend Result<Record> read_record(const nlohmann::json& value, std::span<const std::string_view> names,
                                    RecordForm form);
};

// Many documents accept a record either as an object with the named members
// (any order) or as an array holding exactly those values in declared order.
// Reads `value` as a record with the members `names` in either form; the
// reason names what is wrong ("missing member \"x\"", "unknown member \"x\""). Naming a member twice is a programming
// error: it ends the process.
Result<Record> read_record(const nlohmann::json& value, std::span<const std::string_view> names, RecordForm form = {});
Result<Record> read_record(const nlohmann::json& value, std::initializer_list<std::string_view> names,
                           RecordForm form = {});

// Compact text, members in byte order of their names (every nested object
// too). Non-ASCII characters are written as UTF-8; bytes that are not valid
// UTF-8 inside strings are written as U+FFFD.
std::string write_json_sorted(const nlohmann::json& value);
// Compact text, members in the order they were inserted.
std::string write_json_ordered(const nlohmann::ordered_json& value);

// As above, but a string holding invalid UTF-8 is refused instead of being
// replaced.
Result<std::string> try_write_json_sorted(const nlohmann::json& value);
Result<std::string> try_write_json_ordered(const nlohmann::ordered_json& value);

}  // namespace torvi

// Strict JSON reading and canonical writing (see json.h).
#include "common/json.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <limits>
#include <new>
#include <utility>

namespace torvi {
namespace {

using nlohmann::json;

// A member name quoted for a reason text.
std::string quote_name(std::string_view name) {
  // Dumps the name as a JSON string, so quotes and control characters come out escaped and invalid
  // UTF-8 becomes U+FFFD; a member named a"b appears as "a\"b" in the reason.
  return json(std::string(name)).dump(-1, ' ', false, json::error_handler_t::replace);
}

// Builds the value from nlohmann's SAX events, checking our rules as it goes.
// The parser itself keeps an explicit stack, so deep input cannot exhaust the
// call stack; we stop it at max_depth anyway.
class StrictBuilder {
 public:
  // Keeps a reference to the options, so they must outlive the builder; read_json holds them for
  // the whole parse.
  explicit StrictBuilder(const JsonReadOptions& options) : options_(options) {}

  // Each scalar event places its value where the innermost open container expects the next one;
  // true lets the parse go on.
  bool null() { return put(json(nullptr)); }
  bool boolean(bool value) { return put(json(value)); }
  bool number_integer(json::number_integer_t value) { return put(json(value)); }
  bool number_unsigned(json::number_unsigned_t value) { return put(json(value)); }
  bool number_float(json::number_float_t value, const json::string_t&) { return put(json(value)); }
  bool string(json::string_t& value) { return put(json(std::move(value))); }
  // Returning false stops the parse at once, with this reason kept, as every refusal here does.
  bool binary(json::binary_t&) { return refuse("binary value"); }

  // Opening pushes the new container so later values land inside it; the matching end event pops
  // it.
  bool start_object(std::size_t) { return open(json::value_t::object); }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(json::value_t::array); }
  bool end_array() { return close(); }

  bool key(json::string_t& name) {
    json& object = *stack_.back();
    // The depth of the object being filled: 1 for a top-level object, 2 for an object inside it or
    // inside a top-level array.
    const int level = static_cast<int>(stack_.size());
    auto found = object.find(name);
    if (found != object.end()) {
      if (options_.refuse_repeated && level <= options_.refuse_repeated_max_depth) {
        return refuse("repeated member " + quote_name(name));
      }
      // A repeat that is not refused reuses the existing slot, so the later value overwrites the
      // earlier: {"a":1,"a":2} ends with a = 2.
      pending_ = &*found;
      return true;
    }
    pending_ = &object[std::move(name)];
    return true;
  }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& error) {
    // A reason already recorded is kept; the library's message is only searched for fixed phrases
    // to pick a short reason, and false ends the parse.
    if (reason_.empty()) {
      const std::string_view what = error.what();
      // The byte position, never the text read: the input may be a secret.
      const std::size_t at = position > 0 ? position - 1 : 0;
      if (what.find("UTF-8") != std::string_view::npos) {
        reason_ = "invalid UTF-8 at byte " + std::to_string(at);
      } else if (what.find("surrogate") != std::string_view::npos) {
        reason_ = "unpaired surrogate escape at byte " + std::to_string(at);
      } else if (what.find("number overflow") != std::string_view::npos) {
        reason_ = "number out of range at byte " + std::to_string(at);
      } else if (what.find("unexpected end of input") != std::string_view::npos) {
        reason_ = "unexpected end of input";
      } else {
        reason_ = "invalid JSON at byte " + std::to_string(at);
      }
    }
    return false;
  }

  // Moves the root out; meaningful once, after a successful parse.
  json take() { return std::move(root_); }
  const std::string& reason() const { return reason_; }

 private:
  bool refuse(std::string reason) {
    // Only the first reason is kept, so the earliest refusal is the one reported.
    if (reason_.empty()) reason_ = std::move(reason);
    return false;
  }

  // Places a finished value and gives its address.
  json* place(json&& value) {
    // With no open container the value becomes the root. In an array it is appended and the new
    // last element's address returned; in an object it fills the slot key() chose just before,
    // since every object value follows its key.
    if (stack_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    json& parent = *stack_.back();
    if (parent.is_array()) {
      parent.get_ref<json::array_t&>().push_back(std::move(value));
      return &parent.get_ref<json::array_t&>().back();
    }
    *pending_ = std::move(value);
    return pending_;
  }

  bool put(json&& value) {
    place(std::move(value));
    return true;
  }

  bool open(json::value_t kind) {
    // The stack holds one entry per open container, so with max_depth 128 the 128th nested
    // container still opens (size 127) and the 129th is refused (size 128).
    if (static_cast<int>(stack_.size()) >= options_.max_depth) {
      return refuse("nesting deeper than " + std::to_string(options_.max_depth) + " levels");
    }
    // Pointers into a parent array stay valid: nothing is added to a parent
    // while one of its children is open.
    stack_.push_back(place(json(kind)));
    return true;
  }

  bool close() {
    stack_.pop_back();
    return true;
  }

  const JsonReadOptions& options_;
  json root_;
  // Addresses of the open containers, innermost last, pointing into root_ and its descendants.
  std::vector<json*> stack_;
  // The object slot the next value fills; set by key() and used only while the innermost container
  // is an object.
  json* pending_ = nullptr;
  std::string reason_;
};

template <class Json>
Result<std::string> dump_checked(const Json& value) {
  try {
    // The strict handler throws on a string with invalid UTF-8; that becomes a refusal rather than
    // the U+FFFD replacement the plain writers use.
    return value.dump(-1, ' ', false, Json::error_handler_t::strict);
  } catch (const nlohmann::json::type_error&) {
    return fail("string is not valid UTF-8");
  }
}

}  // namespace

Result<json> read_json(std::string_view bytes, const JsonReadOptions& options) {
  // Checked on the raw length before any other work, so an oversized text is never parsed.
  if (bytes.size() > options.max_bytes) {
    return fail("larger than " + std::to_string(options.max_bytes) + " bytes");
  }
  // nlohmann skips a leading byte-order mark silently; we refuse it.
  if (bytes.starts_with("\xEF\xBB\xBF")) return fail("byte-order mark");
  // nlohmann's lexer takes a NUL byte for the end of the input; a NUL is
  // never valid JSON text (inside strings it must be escaped).
  if (const auto nul = bytes.find('\0'); nul != std::string_view::npos) {
    // The reason gives the zero-based offset of the first NUL.
    return fail("NUL byte at byte " + std::to_string(nul));
  }
  StrictBuilder builder(options);
  bool ok = false;
  try {
    // Strict mode refuses anything but white space after the value; comments are not accepted.
    ok = json::sax_parse(bytes.begin(), bytes.end(), &builder, json::input_format_t::json,
                         /*strict=*/true, /*ignore_comments=*/false);
  } catch (const std::bad_alloc&) {
    // Memory exhaustion is reported as such, not as invalid JSON.
    return fail("out of memory");
  } catch (const std::exception&) {
    // Any other exception reports the builder's recorded reason, or a generic one when none was
    // recorded.
    return fail(builder.reason().empty() ? std::string("invalid JSON") : builder.reason());
  }
  if (!ok) return fail(builder.reason().empty() ? std::string("invalid JSON") : builder.reason());
  return builder.take();
}

Status check_members(const json& object, std::initializer_list<std::string_view> allowed) {
  if (!object.is_object()) return fail("not an object");
  // nlohmann::json keeps members in name order, so the first unknown name in that order is the one
  // reported.
  for (const auto& [name, value] : object.items()) {
    if (std::find(allowed.begin(), allowed.end(), std::string_view(name)) == allowed.end()) {
      return fail("unknown member " + quote_name(name));
    }
  }
  return {};
}

namespace {

// Finds each of `names` in `value`, in either form; `place(i, member)` takes the member of
// names[i] wherever one is found.
template <class Place>
Status locate_members(const json& value, std::span<const std::string_view> names, RecordForm form, Place place) {
  if (value.is_array()) {
    // The array form needs the exact length whatever the form says; position i is names[i], so
    // ["x", 5] read with {"id", "size"} gives id "x" and size 5.
    if (value.size() != names.size()) {
      return fail("array of " + std::to_string(value.size()) + " elements where " + std::to_string(names.size()) +
                  " are expected");
    }
    for (std::size_t i = 0; i < names.size(); ++i) place(i, &value[i]);
    return {};
  }
  if (!value.is_object()) return fail("neither an object nor an array");
  const auto& members = value.get_ref<const json::object_t&>();
  std::size_t found = 0;
  for (std::size_t i = 0; i < names.size(); ++i) {
    auto it = members.find(names[i]);
    if (it != members.end()) {
      place(i, &it->second);
      ++found;
    } else if (form.all_required) {
      return fail("missing member " + quote_name(names[i]));
    }
  }
  // Names are distinct (read_record checks) and so are member names, so found equal to the member
  // count means every member was named and the scan is skipped; {"a":1,"c":2} read with {"a","b"}
  // gives found 1 of 2, and the scan reports "c".
  if (form.unknown == UnknownMembers::refuse && found != members.size()) {
    for (const auto& [name, member] : members) {
      if (std::find(names.begin(), names.end(), std::string_view(name)) == names.end()) {
        return fail("unknown member " + quote_name(name));
      }
    }
  }
  return {};
}

[[noreturn]] void misdeclared_member(const char* what, std::string_view name) {
  std::fprintf(stderr, "record member \"%.*s\" %s\n", static_cast<int>(name.size()), name.data(), what);
  // Misdeclared names are errors in the calling code, not in the input, so the process ends
  // instead of returning a reason.
  std::abort();
}

}  // namespace

const json* Record::get(std::string_view name) const {
  for (const Slot& slot : slots_) {
    if (slot.name == name) return slot.member;
  }
  misdeclared_member("was not declared", name);
}

Result<Record> read_record(const json& value, std::span<const std::string_view> names, RecordForm form) {
  Record record;
  // Slots are laid out in the order of names first, so slot i matches names[i] and the locator
  // fills them by index.
  record.slots_.reserve(names.size());
  for (std::string_view name : names) {
    for (const Record::Slot& slot : record.slots_) {
      if (slot.name == name) misdeclared_member("is declared twice", name);
    }
    record.slots_.push_back(Record::Slot{name});
  }
  auto located =
      locate_members(value, names, form, [&](std::size_t i, const json* member) { record.slots_[i].member = member; });
  // On failure the partly filled record is dropped and only the reason is returned.
  if (!located) return fail(located.error());
  return record;
}

Result<Record> read_record(const json& value, std::initializer_list<std::string_view> names, RecordForm form) {
  // The slots copy the views, so the characters they point to must outlive the record, not just
  // the list.
  return read_record(value, std::span<const std::string_view>(names.begin(), names.size()), form);
}

Result<std::string> as_string(const json& value) {
  if (!value.is_string()) return fail("not a string");
  return value.get_ref<const std::string&>();
}

Result<bool> as_bool(const json& value) {
  if (!value.is_boolean()) return fail("not a boolean");
  return value.get<bool>();
}

Result<std::uint64_t> as_uint64(const json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  // The reader gives non-negative integers as unsigned; values built in code
  // may hold them as signed.
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  }
  return fail("not an unsigned integer");
}

Result<std::uint32_t> as_uint32(const json& value) {
  auto wide = as_uint64(value);
  if (!wide) return fail(wide.error());
  // 4294967295 passes; 4294967296 is refused.
  if (*wide > std::numeric_limits<std::uint32_t>::max()) return fail("out of the 32-bit range");
  return static_cast<std::uint32_t>(*wide);
}

const json* find_member(const json& object, std::string_view name) {
  // Null both for a non-object and for an absent name; callers cannot tell the two apart.
  if (!object.is_object()) return nullptr;
  const auto& members = object.get_ref<const json::object_t&>();
  auto it = members.find(name);
  return it == members.end() ? nullptr : &it->second;
}

namespace {

template <class T>
bool read_typed(const json* member, T& out, Result<T> (*convert)(const json&)) {
  // out is written only after a successful conversion, so a failure leaves it unchanged.
  if (member == nullptr) return false;
  auto value = convert(*member);
  if (!value) return false;
  out = std::move(*value);
  return true;
}

}  // namespace

bool read_member(const json* member, std::string& out) { return read_typed<std::string>(member, out, &as_string); }
bool read_member(const json* member, bool& out) { return read_typed<bool>(member, out, &as_bool); }
bool read_member(const json* member, std::uint64_t& out) {
  if (member == nullptr || !member->is_number_unsigned()) return false;
  out = member->get<std::uint64_t>();
  return true;
}

bool read_member(const json* member, std::optional<std::string>& out) {
  // Absent and null both clear out and succeed; any other non-string value fails and leaves out as
  // it was.
  if (member == nullptr || member->is_null()) {
    out.reset();
    return true;
  }
  std::string text;
  if (!read_member(member, text)) return false;
  out = std::move(text);
  return true;
}

namespace {

template <class T>
Result<T> get_member(const json& object, std::string_view name, Result<T> (*convert)(const json&)) {
  if (!object.is_object()) return fail("not an object");
  const json* member = find_member(object, name);
  if (member == nullptr) return fail("missing member " + quote_name(name));
  auto value = convert(*member);
  // Reasons are composed: get_string of "a" from {"a":1} fails with "member \"a\" is not a
  // string".
  if (!value) return fail("member " + quote_name(name) + " is " + value.error());
  return value;
}

}  // namespace

Result<std::string> get_string(const json& object, std::string_view name) {
  return get_member<std::string>(object, name, &as_string);
}

Result<bool> get_bool(const json& object, std::string_view name) { return get_member<bool>(object, name, &as_bool); }

Result<std::uint64_t> get_uint64(const json& object, std::string_view name) {
  return get_member<std::uint64_t>(object, name, &as_uint64);
}

// nlohmann::json keeps object members in a name-ordered map, so a plain dump gives sorted members
// at every level; the replace handler writes U+FFFD instead of throwing.
std::string write_json_sorted(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

std::string write_json_ordered(const nlohmann::ordered_json& value) {
  // ordered_json keeps insertion order, so members come out as they were added.
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Result<std::string> try_write_json_sorted(const json& value) { return dump_checked(value); }

Result<std::string> try_write_json_ordered(const nlohmann::ordered_json& value) { return dump_checked(value); }

}  // namespace torvi

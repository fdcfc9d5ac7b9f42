/*
 * Checks the strict JSON reader and its helpers. read_json enforces a size cap before parsing, a
 * nesting limit, UTF-8 rules, refusal of repeated members down to a chosen depth, and reasons that
 * never echo the input. Typed accessors (as_*, get_*, read_member) and read_record take values out
 * of parsed trees, and read_record accepts either an object or a positional array. The sorted and
 * ordered writers are checked for member order, replacement or refusal of invalid UTF-8, and a
 * read-after-write round trip.
 */
#include "common/json.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace torvi {
namespace {

using nlohmann::json;

// A 1 MiB cap with every other option at its default, which the tests show to be depth 128 with
// repeated members refused.
const JsonReadOptions kStrict{.max_bytes = 1 << 20};

// Depth d takes 2d bytes: d opening brackets and then d closing ones.
std::string nested_arrays(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Each level adds {"a": and one closing brace, with 1 innermost. Depth 2 gives {"a":{"a":1}}.
std::string nested_objects(int depth) {
  std::string text;
  for (int i = 0; i < depth; ++i) text += "{\"a\":";
  text += "1";
  text += std::string(depth, '}');
  return text;
}

TEST(ReadJson, AcceptsOneValueWithWhiteSpaceAround) {
  auto value = read_json(" \t\r\n{\"b\":[1,true,null,\"x\"],\"a\":-2.5}\r\n", kStrict);
  ASSERT_TRUE(value) << value.error();
  EXPECT_EQ((*value)["b"][0], 1);
  EXPECT_EQ((*value)["a"], -2.5);
  auto scalar = read_json("\"\xC3\xA4\\u00e4\"", kStrict);
  ASSERT_TRUE(scalar) << scalar.error();
  EXPECT_EQ(*scalar, "\xC3\xA4\xC3\xA4");
}

TEST(ReadJson, RefusesWhatTheStrictRulesForbid) {
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"repeated member", R"({"a":1,"b":2,"a":1})"},
      {"repeated member in nested object", R"({"x":[{"a":1,"a":2}]})"},
      {"trailing garbage", R"({"a":1} x)"},
      {"second value", "1 2"},
      {"trailing comma", "[1,]"},
      {"byte-order mark", "\xEF\xBB\xBF{}"},
      {"empty", ""},
      {"only white space", " \n"},
      {"form feed is not JSON white space", "\f1"},
      {"invalid UTF-8 in string", "\"\xC3\x28\""},
      {"overlong UTF-8", "\"\xC0\xAF\""},
      {"encoded surrogate", "\"\xED\xA0\x80\""},
      {"lone surrogate escape", R"("\ud800")"},
      {"raw control character", "\"a\x01\""},
      {"NUL after value", std::string("{}\0", 3)},
      {"NUL in white space", std::string(" \0 1", 4)},
      {"raw NUL in string", std::string("\"a\0\"", 4)},
      {"comment", "/*x*/1"},
      {"number overflow", "1e400"},
  };
  // Every refusal must carry a non-empty reason.
  for (const auto& c : cases) {
    auto value = read_json(c.text, kStrict);
    EXPECT_FALSE(value) << c.name;
    if (!value) {
      EXPECT_FALSE(value.error().empty()) << c.name;
    }
  }
}

TEST(ReadJson, RepeatedMemberReasonNamesIt) {
  auto value = read_json(R"({"ok":true,"ok":false})", kStrict);
  ASSERT_FALSE(value);
  EXPECT_EQ(value.error(), "repeated member \"ok\"");
}

TEST(ReadJson, ReasonNeverEchoesTheInput) {
  // Neither the secret string value nor the garbage token may appear in the reason.
  auto value = read_json(R"({"password":"hunter2" garbage})", kStrict);
  ASSERT_FALSE(value);
  EXPECT_EQ(value.error().find("hunter2"), std::string::npos) << value.error();
  EXPECT_EQ(value.error().find("garbage"), std::string::npos) << value.error();
}

TEST(ReadJson, NestingLimitCountsArraysAndObjects) {
  // Arrays and objects count toward the same limit: 128 levels pass and 129 fail for each.
  EXPECT_TRUE(read_json(nested_arrays(128), kStrict));
  EXPECT_FALSE(read_json(nested_arrays(129), kStrict));
  EXPECT_TRUE(read_json(nested_objects(128), kStrict));
  EXPECT_FALSE(read_json(nested_objects(129), kStrict));
  // Far beyond the limit: refused early, without exhausting anything.
  EXPECT_FALSE(read_json(std::string(1000000, '['), kStrict));
  auto value = read_json(nested_arrays(129), kStrict);
  ASSERT_FALSE(value);
  EXPECT_EQ(value.error(), "nesting deeper than 128 levels");

  JsonReadOptions shallow = kStrict;
  // Depth counts containers only: "[[1]]" and {"a":[]} reach 2, "[[[]]]" reaches 3, and a bare
  // number has none.
  shallow.max_depth = 2;
  EXPECT_TRUE(read_json("[[1]]", shallow));
  EXPECT_TRUE(read_json(R"({"a":[]})", shallow));
  EXPECT_FALSE(read_json("[[[]]]", shallow));
  EXPECT_TRUE(read_json("7", shallow));
}

TEST(ReadJson, SizeCapIsCheckedBeforeParsing) {
  const JsonReadOptions capped{.max_bytes = 8};
  // The cap is inclusive: 8 bytes pass and 9 fail.
  EXPECT_TRUE(read_json("[123456]", capped));  // exactly 8 bytes
  auto longer = read_json("[1234567]", capped);
  ASSERT_FALSE(longer);
  EXPECT_EQ(longer.error(), "larger than 8 bytes");
  // Not even looked at: a huge, malformed text fails on its size.
  auto malformed = read_json("{{{{{{{{{", capped);
  ASSERT_FALSE(malformed);
  EXPECT_EQ(malformed.error(), "larger than 8 bytes");
  // White space counts toward the cap.
  EXPECT_FALSE(read_json("[123456] ", capped));
}

TEST(ReadJson, RepeatedMembersBelowTheRefusedLevelsKeepTheLastValue) {
  JsonReadOptions reply = kStrict;
  // Repeated members are refused only at depth 1, the top-level object. Deeper repeats keep the
  // last value, so data.a becomes 2 and data keeps 2 members.
  reply.refuse_repeated_max_depth = 1;
  auto value = read_json(R"({"id":1,"data":{"a":1,"b":{"c":1,"c":3},"a":2}})", reply);
  ASSERT_TRUE(value) << value.error();
  EXPECT_EQ((*value)["data"]["a"], 2);
  EXPECT_EQ((*value)["data"]["b"]["c"], 3);
  EXPECT_EQ((*value)["data"].size(), 2u);
  auto top = read_json(R"({"id":1,"data":{},"id":1})", reply);
  ASSERT_FALSE(top);
  EXPECT_EQ(top.error(), "repeated member \"id\"");

  // A repeated member replaced by a value of another type.
  auto replaced = read_json(R"({"d":{"a":{"x":[1,2]},"a":null}})", reply);
  ASSERT_TRUE(replaced) << replaced.error();
  EXPECT_TRUE((*replaced)["d"]["a"].is_null());

  JsonReadOptions lenient = kStrict;
  // With refusal off, even top-level repeats keep the last value.
  lenient.refuse_repeated = false;
  auto last = read_json(R"({"a":1,"a":2})", lenient);
  ASSERT_TRUE(last);
  EXPECT_EQ((*last)["a"], 2);
}

TEST(ReadJson, IntegersKeepTheirKind) {
  // Numbers too large for 64 bits, and those written with a fraction or exponent, are not unsigned
  // integers. Negative values are not either.
  auto value = read_json(R"([0,18446744073709551615,18446744073709551616,-1,1.0,1e2,-0])", kStrict);
  ASSERT_TRUE(value) << value.error();
  const json& v = *value;
  EXPECT_EQ(as_uint64(v[0]).value(), 0u);
  EXPECT_EQ(as_uint64(v[1]).value(), 18446744073709551615ull);
  EXPECT_FALSE(as_uint64(v[2]));  // beyond 64 bits: read as floating point
  EXPECT_FALSE(as_uint64(v[3]));
  EXPECT_FALSE(as_uint64(v[4]));
  EXPECT_FALSE(as_uint64(v[5]));
  // Minus zero comes back from as_uint64 as 0.
  EXPECT_EQ(as_uint64(v[6]).value(), 0u);
  // 4294967295 is the largest uint32; one more is refused, not wrapped.
  EXPECT_EQ(as_uint32(json(4294967295u)).value(), 4294967295u);
  EXPECT_FALSE(as_uint32(json(4294967296ull)));
}

TEST(JsonMembers, CheckMembersRefusesUnknown) {
  const json object = json::parse(R"({"stage":"s","target":"t","extra":1})");
  // Every member of the object must be on the list; a member that is on the list but absent is not
  // checked here.
  EXPECT_TRUE(check_members(object, {"stage", "target", "extra"}));
  auto status = check_members(object, {"stage", "target"});
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(), "unknown member \"extra\"");
  // A value that is not an object is refused even with an empty list.
  EXPECT_FALSE(check_members(json::array(), {}));
}

TEST(JsonMembers, RecordTakesObjectOrArrayForm) {
  const auto fields = {std::string_view("stage"), std::string_view("target"), std::string_view("hashes")};
  // The members point into the value, so it must outlive them.
  const json as_object = json::parse(R"({"hashes":[],"stage":"s","target":"t"})");
  // In the object form every declared name must be present and no other member allowed. The listed
  // order does not need to match the text.
  auto object = read_record(as_object, fields);
  ASSERT_TRUE(object) << object.error();
  EXPECT_EQ(*object->get("stage"), "s");
  EXPECT_EQ(*object->get("target"), "t");
  EXPECT_TRUE(object->get("hashes")->is_array());

  const json as_array = json::parse(R"(["s","t",[]])");
  auto array = read_record(as_array, fields);
  ASSERT_TRUE(array);
  EXPECT_EQ(*array->get("target"), "t");

  // The array form needs exactly as many elements as names: two and four are refused for three
  // names. An object missing hashes is refused too.
  EXPECT_FALSE(read_record(json::parse(R"(["s","t"])"), fields));
  EXPECT_FALSE(read_record(json::parse(R"(["s","t",[],1])"), fields));
  EXPECT_FALSE(read_record(json::parse(R"({"stage":"s","target":"t"})"), fields));
  auto extra = read_record(json::parse(R"({"hashes":[],"stage":"s","target":"t","x":0})"), fields);
  ASSERT_FALSE(extra);
  EXPECT_EQ(extra.error(), "unknown member \"x\"");
  // A scalar is neither of the two forms.
  EXPECT_FALSE(read_record(json("s"), fields));

  // Reply-style: unknown ignored, members optional, null kept as null.
  const RecordForm loose{.unknown = UnknownMembers::ignore, .all_required = false};
  const json line = json::parse(R"({"ok":true,"id":3,"error":null,"later":{}})");
  // In the loose form, get() returns nullptr for an absent member but a pointer to a null value
  // for an explicit null, so the two stay apart.
  auto reply = read_record(line, {"id", "ok", "data", "error"}, loose);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(*reply->get("id"), 3);
  EXPECT_EQ(reply->get("data"), nullptr);
  ASSERT_NE(reply->get("error"), nullptr);
  EXPECT_TRUE(reply->get("error")->is_null());
}

// Each member lands in its own destination whatever the order of the declaration: found by name
// in the object form, by declared position in the array form.
TEST(JsonRecord, ReadsEachMemberByItsName) {
  struct Case {
    const char* text;
    std::vector<std::string_view> names;
  };
  const Case cases[] = {
      {R"({"name":"x","size":5})", {"name", "size"}},
      {R"({"name":"x","size":5})", {"size", "name"}},
      {R"(["x",5])", {"name", "size"}},
      {R"([5,"x"])", {"size", "name"}},
  };
  for (const Case& c : cases) {
    const json value = json::parse(c.text);
    auto record = read_record(value, c.names);
    ASSERT_TRUE(record) << c.text << ": " << record.error();
    std::string name;
    std::uint64_t size = 0;
    // Each read reports whether the member had the type of its destination.
    EXPECT_TRUE(record->read("name", name) && record->read("size", size)) << c.text;
    EXPECT_EQ(name, "x") << c.text;
    EXPECT_EQ(size, 5u) << c.text;
  }
}

TEST(JsonRecord, KeepsTheRulesOfTheForms) {
  // An array in another order than declared gives each name the value at its place, of the wrong
  // type here, which leaves the destinations alone.
  const json swapped = json::parse(R"([5,"x"])");
  auto record = read_record(swapped, {"name", "size"});
  ASSERT_TRUE(record);
  std::string name = "kept";
  std::uint64_t size = 1;
  EXPECT_FALSE(record->read("name", name));
  EXPECT_FALSE(record->read("size", size));
  EXPECT_EQ(name, "kept");
  EXPECT_EQ(size, 1u);

  struct Refused {
    const char* text;
    const char* reason;
  };
  // Each refusal reason names the problem: the member, the element count, or the form.
  for (const Refused& c : {Refused{R"({"name":"x"})", "missing member \"size\""},
                           Refused{R"({"name":"x","size":5,"x":0})", "unknown member \"x\""},
                           Refused{R"(["x"])", "array of 1 elements where 2 are expected"},
                           Refused{R"("x")", "neither an object nor an array"}}) {
    auto refused = read_record(json::parse(c.text), {"name", "size"});
    ASSERT_FALSE(refused) << c.text;
    EXPECT_EQ(refused.error(), c.reason);
  }

  const RecordForm loose{.unknown = UnknownMembers::ignore, .all_required = false};
  const json partial = json::parse(R"({"name":null,"x":0})");
  auto loose_record = read_record(partial, {"name", "size"}, loose);
  ASSERT_TRUE(loose_record) << loose_record.error();
  EXPECT_EQ(loose_record->get("size"), nullptr);
  std::optional<std::string> optional = "kept";
  // A null member read into an optional succeeds and empties it. Reading an absent member into a
  // plain integer fails.
  EXPECT_TRUE(loose_record->read("name", optional) && !optional);
  EXPECT_FALSE(loose_record->read("size", size));
}

// A name the reader did not declare, or declared twice, is its own mistake and must not pass
// for an absent member.
TEST(JsonRecordDeathTest, MisdeclaredNamesEndTheProcess) {
  const json value = json::parse(R"({"name":"x"})");
  auto record = read_record(value, {"name"});
  ASSERT_TRUE(record);
  // Reading a name that was never declared ends the process instead of reporting the member as
  // absent. Declaring a name twice ends the process in read_record itself.
  EXPECT_DEATH((void)record->get("nmae"), "record member \"nmae\" was not declared");
  EXPECT_DEATH((void)read_record(value, {"name", "name"}), "record member \"name\" is declared twice");
}

TEST(JsonMembers, TypedGettersGiveAReason) {
  const json object = json::parse(R"({"name":"x","flag":true,"count":7,"neg":-1})");
  EXPECT_EQ(get_string(object, "name").value(), "x");
  EXPECT_EQ(get_bool(object, "flag").value(), true);
  EXPECT_EQ(get_uint64(object, "count").value(), 7u);
  // Each typed getter's reason names the member and either its absence or the type it was expected
  // to have.
  EXPECT_EQ(get_string(object, "missing").error(), "missing member \"missing\"");
  EXPECT_EQ(get_string(object, "count").error(), "member \"count\" is not a string");
  EXPECT_EQ(get_bool(object, "name").error(), "member \"name\" is not a boolean");
  EXPECT_EQ(get_uint64(object, "neg").error(), "member \"neg\" is not an unsigned integer");
  EXPECT_FALSE(get_string(json::array(), "name"));
  // No coercion: the string "true" is not a boolean.
  EXPECT_FALSE(as_bool(json("true")));
  EXPECT_FALSE(as_string(json(nullptr)));
  EXPECT_EQ(find_member(object, "nope"), nullptr);
  // Looking up a member of a value that is not an object gives nullptr.
  EXPECT_EQ(find_member(json(1), "name"), nullptr);
}

// The readers over a member pointer: absent and wrong types leave the target alone, and only an
// integer read as unsigned counts, so "-0" is refused.
TEST(JsonMembers, ReadMemberTakesOnlyItsType) {
  const json object = read_json(R"({"name":"x","flag":true,"count":7,"minus_zero":-0,"none":null})", kStrict).value();
  std::string text = "kept";
  bool flag = false;
  std::uint64_t count = 1;
  std::optional<std::string> optional = "kept";
  EXPECT_TRUE(read_member(find_member(object, "name"), text) && text == "x");
  EXPECT_TRUE(read_member(find_member(object, "flag"), flag) && flag);
  EXPECT_TRUE(read_member(find_member(object, "count"), count) && count == 7u);
  EXPECT_FALSE(read_member(find_member(object, "minus_zero"), count));
  EXPECT_FALSE(read_member(find_member(object, "count"), text));
  EXPECT_FALSE(read_member(find_member(object, "name"), flag));
  EXPECT_FALSE(read_member(find_member(object, "missing"), text));
  // The failed reads left text and count at the values from the earlier successful reads.
  EXPECT_EQ(text, "x");
  EXPECT_EQ(count, 7u);
  EXPECT_TRUE(read_member(find_member(object, "name"), optional) && optional == "x");
  EXPECT_FALSE(read_member(find_member(object, "flag"), optional));
  // Both null and a missing member (nullptr from find_member) empty the optional and count as
  // success.
  EXPECT_TRUE(read_member(find_member(object, "none"), optional) && !optional);
  optional = "kept";
  EXPECT_TRUE(read_member(find_member(object, "missing"), optional) && !optional);
}

TEST(WriteJson, SortedWritesMembersInByteOrderEverywhere) {
  json value;
  value["id"] = 1u;
  value["action"] = "login";
  // Members are written sorted at every level, including nested objects, and string escapes are
  // applied as below.
  value["data"] = {{"username", "\xC3\xA4gir \"q\"\n"}, {"password", "p\\w"}};
  EXPECT_EQ(write_json_sorted(value), R"({"action":"login","data":{"password":"p\\w","username":")"
                                      "\xC3\xA4"
                                      R"(gir \"q\"\n"},"id":1})");
  // Byte order: upper case before lower case, ASCII before multi-byte.
  const json keys = {{"b", 1}, {"\xC3\xA4", 2}, {"B", 3}, {"a", 4}};
  EXPECT_EQ(write_json_sorted(keys), "{\"B\":3,\"a\":4,\"b\":1,\"\xC3\xA4\":2}");
}

// Insertion order is kept at every level, including nested objects.
TEST(WriteJson, OrderedKeepsDeclaredOrder) {
  nlohmann::ordered_json value;
  value["stage"] = "s";
  value["target"] = "Launcher.exe";
  value["hashes"] = {"h1", "h2"};
  value["nested"] = nlohmann::ordered_json::object();
  value["nested"]["z"] = nullptr;
  value["nested"]["a"] = false;
  EXPECT_EQ(write_json_ordered(value),
            R"({"stage":"s","target":"Launcher.exe","hashes":["h1","h2"],"nested":{"z":null,"a":false}})");
}

TEST(WriteJson, InvalidUtf8IsReplacedOrRefused) {
  const json value = {{"k", std::string("a\xFF")}};
  // The lone invalid byte becomes U+FFFD (EF BF BD). The try_ variant fails instead of replacing
  // it.
  EXPECT_EQ(write_json_sorted(value), "{\"k\":\"a\xEF\xBF\xBD\"}");
  EXPECT_FALSE(try_write_json_sorted(value));
  EXPECT_EQ(try_write_json_sorted(json{{"k", "ok"}}).value(), R"({"k":"ok"})");
  nlohmann::ordered_json ordered;
  // A lead byte with no continuation byte is also invalid UTF-8.
  ordered["k"] = std::string("\xC3");
  EXPECT_FALSE(try_write_json_ordered(ordered));
  EXPECT_EQ(write_json_ordered(ordered), "{\"k\":\"\xEF\xBF\xBD\"}");
}

TEST(WriteJson, ReadAfterWriteGivesTheSameValue) {
  // Includes escaped control characters and a surrogate pair, which must survive the round trip.
  const std::string text = R"({"a":[1,-2,3.5,"\u0000\u001f",{"b":null}],"c":"\ud83d\ude00"})";
  auto value = read_json(text, kStrict);
  ASSERT_TRUE(value) << value.error();
  auto again = read_json(write_json_sorted(*value), kStrict);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*value, *again);
}

}  // namespace
}  // namespace torvi

/*
 * Tests parse_launcher_manifest, which takes a signed envelope and a public key and yields a
 * Release. Payloads are built as raw JSON text from ordered name/value pairs, so a case can change
 * one member's text exactly. The Manifest fixture makes one key pair per suite, signs each payload
 * into an envelope and parses it with the matching key, so only the payload rules decide the
 * outcome. Cases cover member order and count, value types and ranges, version form, size caps on
 * notes and published_at, the two-entry file list, the envelope cap and the signature. A separate
 * test compares version texts with the running build's version.
 */
#include "update/manifest.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "../../tools/sign_envelope/signing.h"
#include "support/version.h"

using namespace torvi;
using namespace torvi::update;

namespace {

// Both are 64 lowercase hex characters and differ from each other: A is all 'a', B is 63 zeros and
// an 'f'.
const std::string kDigestA(64, 'a');
const std::string kDigestB = std::string(63, '0') + "f";

// The size is spliced in unquoted, so a case can pass a quoted, negative or out-of-range number as
// raw text.
std::string artifact_json(const std::string& name, const std::string& size, const std::string& sha) {
  return R"({"name":")" + name + R"(","size":)" + size + R"(,"sha256":")" + sha + R"("})";
}

// The members of a valid payload as raw JSON texts, in declared order.
std::vector<std::pair<std::string, std::string>> valid_members() {
  // Each value is raw JSON text, so strings carry their own quotes. The second size, 104857600, is
  // the largest one the size cases below accept.
  return {{"schema", "1"},
          {"platform", "\"linux-x86_64\""},
          {"version", "\"0.2.9\""},
          {"published_at", "\"2026-12-01T10:00:00Z\""},
          {"notes", "\"Faster downloads.\""},
          {"files", "[" + artifact_json("Launcher.exe", "1024", kDigestA) + "," +
                        artifact_json("torvi-launcher-bridge.exe", "104857600", kDigestB) + "]"}};
}

// Joins members in list order. `out.size() > 1` means something already follows the opening brace
// and needs a comma. Repeated names are kept, which lets cases build a duplicate member.
std::string object_of(const std::vector<std::pair<std::string, std::string>>& members) {
  std::string out = "{";
  for (const auto& [name, value] : members) {
    if (out.size() > 1) out += ",";
    out += "\"" + name + "\":" + value;
  }
  return out + "}";
}

// A valid payload with one member's raw value replaced.
std::string with(const std::string& name, const std::string& value) {
  // Replaces every member with that name. A name that is not present leaves the valid payload
  // unchanged.
  auto members = valid_members();
  for (auto& member : members) {
    if (member.first == name) member.second = value;
  }
  return object_of(members);
}

std::string files_of(const std::string& first, const std::string& second) { return "[" + first + "," + second + "]"; }
// The defaults give 1024, the smallest accepted size, with digest A. The service entry defaults to
// 2048 with digest B.
std::string launcher_entry(const std::string& size = "1024", const std::string& sha = kDigestA) {
  return artifact_json("Launcher.exe", size, sha);
}
std::string service_entry(const std::string& size = "2048", const std::string& sha = kDigestB) {
  return artifact_json("torvi-launcher-bridge.exe", size, sha);
}
std::string json_text(const std::string& text) { return "\"" + text + "\""; }

class Manifest : public ::testing::Test {
 protected:
  // The pair is made once and shared by every test in the suite. TearDownTestSuite frees it.
  static void SetUpTestSuite() { pair_ = new signing::KeyPair(signing::make_keypair()); }
  static void TearDownTestSuite() { delete pair_; }
  static UpdatePublicKey key() { return pair_->public_key; }
  // Signs in the default envelope form with the suite's pair and verifies with its own public key.
  static Result<Release> parse_payload(const std::string& payload) {
    return parse_launcher_manifest(signing::make_envelope(payload, *pair_), key());
  }
  static signing::KeyPair* pair_;
};
signing::KeyPair* Manifest::pair_ = nullptr;

TEST_F(Manifest, ReadsEveryMemberInOrder) {
  auto release = parse_payload(object_of(valid_members()));
  ASSERT_TRUE(release) << release.error();
  EXPECT_EQ(release->schema, 1u);
  EXPECT_EQ(release->platform, "linux-x86_64");
  EXPECT_EQ(release->version, "0.2.9");
  EXPECT_EQ(release->published_at, "2026-12-01T10:00:00Z");
  EXPECT_EQ(release->notes, "Faster downloads.");
  ASSERT_EQ(release->files.size(), 2u);
  EXPECT_EQ(release->files[0].name, "Launcher.exe");
  EXPECT_EQ(release->files[0].size, 1024u);
  EXPECT_EQ(release->files[0].sha256, kDigestA);
  EXPECT_EQ(release->files[1].name, "torvi-launcher-bridge.exe");
  EXPECT_EQ(release->files[1].size, 104857600u);
  // total_size sums the file sizes: 1024 + 104857600 = 104858624.
  EXPECT_EQ(release->total_size(), 1024u + 104857600u);
}

// The error texts are layered: a bad shape or type gives `invalid`, a malformed version gives
// `bad_version`, a well-formed value outside what is supported gives `unsupported`, and a wrong
// file-list content gives `bad_list`.
TEST_F(Manifest, PayloadRules) {
  const std::string invalid = "The signed update manifest is invalid.";
  const std::string bad_version = "Invalid release version.";
  const std::string unsupported = "Unsupported launcher update format.";
  const std::string bad_list = "The update file list is invalid.";
  const std::string ok;
  struct Case {
    const char* what;
    std::string payload;
    std::string expected;  // empty: accepted
  };
  auto members = valid_members();
  auto seventh = members;
  seventh.emplace_back("channel", "\"stable\"");
  auto notes_twice = members;
  notes_twice.emplace_back("notes", "\"again\"");
  auto missing = members;
  // Index 3 is published_at, so the payload lacks that one member.
  missing.erase(missing.begin() + 3);
  auto reordered = members;
  // The swap puts files first and schema last; member order is not checked.
  std::swap(reordered[0], reordered[5]);
  // The release as a six-element array. The first artifact is a three-element array and the second
  // an object, so both forms can be mixed in one list.
  const std::string array_form = R"([1,"linux-x86_64","0.2.9","p","n",[[")" + std::string("Launcher.exe") +
                                 R"(",1024,")" + kDigestA + R"("],)" + service_entry() + "]]";
  std::string notes_2000_escaped;
  // The 1000 escapes decode to 2000 bytes, which is exactly the accepted notes size. The limit is
  // therefore counted on decoded UTF-8 bytes, not on the 6000 characters of escaped text.
  for (int i = 0; i < 1000; ++i) notes_2000_escaped += "\\u00e9";  // two bytes each in UTF-8

  // Points worth noting: schema 4294967297 (2^32 + 1) is `invalid` rather than `unsupported`.
  // "schema 2 and no version" expects `bad_version`, so a malformed version is reported ahead of
  // the unsupported schema. Versions with a pre-release or build suffix are well formed but
  // `unsupported`. Sizes 1024 to 104857600 pass, and 1023 or 104857601 give `bad_list`. Digests
  // must be exactly 64 lowercase hex characters.
  const Case cases[] = {
      {"members in another order", object_of(reordered), ok},
      {"array forms", array_form, ok},
      {"white space after the release", object_of(members) + " \n\t", ok},
      {"a seventh member", object_of(seventh), invalid},
      {"notes given twice", object_of(notes_twice), invalid},
      {"a missing member", object_of(missing), invalid},
      {"text after the release", object_of(members) + " {}", invalid},
      {"release array of five", R"([1,"linux-x86_64","0.2.9","p","n"])", invalid},
      {"schema as a string", with("schema", "\"1\""), invalid},
      {"schema with a fraction", with("schema", "1.0"), invalid},
      {"schema negative", with("schema", "-1"), invalid},
      {"schema beyond 32 bits", with("schema", "4294967297"), invalid},
      {"notes null", with("notes", "null"), invalid},
      {"files an object", with("files", "{}"), invalid},
      {"artifact with a fourth member",
       with("files", files_of(R"({"name":"Launcher.exe","size":1024,"sha256":")" + kDigestA + R"(","mode":1})",
                              service_entry())),
       invalid},
      {"artifact size as a string", with("files", files_of(launcher_entry("\"1024\""), service_entry())), invalid},
      {"artifact size negative", with("files", files_of(launcher_entry("-1024"), service_entry())), invalid},
      {"artifact array of two", with("files", files_of(R"(["Launcher.exe",1024])", service_entry())), invalid},
      {"a broken artifact among three", with("files", "[" + launcher_entry() + "," + service_entry() + ",1]"), invalid},
      {"version v1.2.3", with("version", json_text("v1.2.3")), bad_version},
      {"version 1.2", with("version", json_text("1.2")), bad_version},
      {"version 01.2.3", with("version", json_text("01.2.3")), bad_version},
      {"version with a blank", with("version", json_text(" 1.2.3")), bad_version},
      {"schema 2 and no version",
       object_of({{"schema", "2"}, members[1], {"version", json_text("v2")}, members[3], members[4], members[5]}),
       bad_version},
      {"version 1.2.3-rc.1", with("version", json_text("1.2.3-rc.1")), unsupported},
      {"version 1.2.3+build", with("version", json_text("1.2.3+build")), unsupported},
      {"version 1.2.3", with("version", json_text("1.2.3")), ok},
      {"schema 2", with("schema", "2"), unsupported},
      {"schema 0", with("schema", "0"), unsupported},
      {"the other platform", with("platform", json_text("windows-x86_64")), unsupported},
      {"platform in capitals", with("platform", json_text("Linux-x86_64")), unsupported},
      {"notes of 2000 bytes", with("notes", json_text(std::string(2000, 'n'))), ok},
      {"notes of 2000 bytes as escapes", with("notes", json_text(notes_2000_escaped)), ok},
      {"notes of 2001 bytes", with("notes", json_text(std::string(2001, 'n'))), unsupported},
      {"notes of 2001 bytes as escapes", with("notes", json_text(notes_2000_escaped + "x")), unsupported},
      {"published_at of 64 bytes", with("published_at", json_text(std::string(64, 'p'))), ok},
      {"published_at of 65 bytes", with("published_at", json_text(std::string(65, 'p'))), unsupported},
      {"one file", with("files", "[" + launcher_entry() + "]"), unsupported},
      {"three files", with("files", "[" + launcher_entry() + "," + service_entry() + "," + service_entry() + "]"),
       unsupported},
      {"the two files reversed", with("files", files_of(service_entry(), launcher_entry())), bad_list},
      {"launcher name in lower case",
       with("files", files_of(artifact_json("launcher.exe", "1024", kDigestA), service_entry())), bad_list},
      {"service name with a blank",
       with("files", files_of(launcher_entry(), artifact_json("torvi-launcher-bridge.exe ", "2048", kDigestB))),
       bad_list},
      {"size 1023", with("files", files_of(launcher_entry("1023"), service_entry())), bad_list},
      {"size 1024", with("files", files_of(launcher_entry("1024"), service_entry())), ok},
      {"size 104857600", with("files", files_of(launcher_entry(), service_entry("104857600"))), ok},
      {"size 104857601", with("files", files_of(launcher_entry(), service_entry("104857601"))), bad_list},
      {"second size 1023", with("files", files_of(launcher_entry(), service_entry("1023"))), bad_list},
      {"an upper-case digest",
       with("files", files_of(launcher_entry("1024", std::string(63, 'a') + "A"), service_entry())), bad_list},
      {"a digest of 63 characters",
       with("files", files_of(launcher_entry("1024", std::string(63, 'a')), service_entry())), bad_list},
      {"a digest of 65 characters",
       with("files", files_of(launcher_entry("1024", std::string(65, 'a')), service_entry())), bad_list},
      {"a digest with a non-hex letter",
       with("files", files_of(launcher_entry(), service_entry("2048", std::string(63, '0') + "g"))), bad_list},
  };
  // An accepted case prints the parse error if it failed. A refused case must fail with exactly
  // the expected text.
  for (const Case& c : cases) {
    auto release = parse_payload(c.payload);
    if (c.expected.empty()) {
      EXPECT_TRUE(release) << c.what << ": " << release.error();
    } else {
      // ASSERT ends the run at the first case wrongly accepted, so error() below is only read on a
      // failed result.
      ASSERT_FALSE(release) << c.what;
      EXPECT_EQ(release.error(), c.expected) << c.what;
    }
  }
}

TEST_F(Manifest, EnvelopeSizeCapAndSignature) {
  const std::string envelope = signing::make_envelope(object_of(valid_members()), *pair_);
  // The cap is 32768 bytes and is inclusive. The signed envelope must start below it so that
  // padding can reach it.
  ASSERT_LT(envelope.size(), 32768u);
  // White space after the envelope pads it to the cap exactly: it still reaches the signature.
  const std::string at_cap = envelope + std::string(32768 - envelope.size(), ' ');
  EXPECT_TRUE(parse_launcher_manifest(at_cap, key()));
  // One byte over the cap is refused as too large before the signature is reached.
  EXPECT_EQ(parse_launcher_manifest(at_cap + " ", key()).error(), "The update manifest is too large.");

  auto other = signing::make_keypair();
  // A pair made separately does not verify the envelope, so the signature check fails.
  EXPECT_EQ(parse_launcher_manifest(envelope, other.public_key).error(),
            "Update signature verification failed. Nothing was installed.");
  // A bare payload is not an envelope. Its error text differs from the payload-level "The signed
  // update manifest is invalid.".
  EXPECT_EQ(parse_launcher_manifest(object_of(valid_members()), key()).error(), "The update manifest is invalid.");
  // The envelope's array form is accepted as well.
  EXPECT_TRUE(
      parse_launcher_manifest(signing::make_envelope(object_of(valid_members()), *pair_, signing::Form::array), key()));
}

// The cases lie around the build's own version (for 0.2.8: 0.2.7, 0.2.9, 0.2.10, 0.3.0, 1.0.0 ...).
TEST(NewerRelease, ComparedWithTheRunningVersion) {
  using test_support::kCurrentVersion;
  using test_support::kNextVersion;
  using test_support::version_text;
  struct Case {
    std::string version;
    std::optional<bool> newer;  // none: refused
  };
  // The running build's version, as the comparison's reference.
  const SemanticVersion running = test_support::current_version();
  // A patch with more digits than the running one: compared as a number, not as text.
  std::uint64_t wider_patch = 10;
  while (wider_patch <= running.patch) wider_patch *= 10;
  // A pre-release of the next version counts as newer, and one of the current version does not.
  // The current version with build metadata is expected to count as newer. A leading 'v', two
  // parts or a leading zero are refused.
  std::vector<Case> cases = {{kCurrentVersion, false},
                             {test_support::kEarlierVersion, false},
                             {kNextVersion, true},
                             {test_support::kLaterVersion, true},
                             {version_text(running.major + 1, 0, 0), true},
                             {version_text(running.major, running.minor, wider_patch), true},
                             {kNextVersion + "-rc.1", true},
                             {kCurrentVersion + "-rc.1", false},
                             {kCurrentVersion + "+build.5", true},
                             {"v" + kNextVersion, std::nullopt},
                             {std::to_string(running.major) + "." + std::to_string(running.minor), std::nullopt},
                             {"0" + kNextVersion, std::nullopt}};
  // A lower minor with a higher patch (0.1.99 beside 0.2.8), where the running minor leaves room.
  if (running.minor > 0) cases.push_back({version_text(running.major, running.minor - 1, running.patch + 91), false});
  for (const Case& c : cases) {
    // Malformed text gives an error. Otherwise the result tells whether the version is newer than
    // the running one.
    auto newer = is_newer_release(c.version);
    if (c.newer) {
      ASSERT_TRUE(newer) << c.version << ": " << newer.error();
      EXPECT_EQ(*newer, *c.newer) << c.version;
    } else {
      // No expectation means refused, always with the same text.
      ASSERT_FALSE(newer) << c.version;
      EXPECT_EQ(newer.error(), "Invalid release version.");
    }
  }
}

}  // namespace

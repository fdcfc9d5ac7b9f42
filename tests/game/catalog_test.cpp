/*
 * Tests reading the signed game catalog: the object and array forms, each rule on the members,
 * entries, paths, digests, default files, sizes and required files, the text rules of the payload,
 * the entry-count cap, the installed release record on disk, and the HTTP fetch against a local
 * test service. The fixture signs every payload with a fresh key pair and parses it with the
 * matching public key text, so each case fails only on the rule under test. Errors are compared as
 * full sentences, and the envelope's own errors take precedence over the catalog's.
 */
#include "game/catalog.h"

#include <gtest/gtest.h>

#include <functional>

#include <nlohmann/json.hpp>

#include "../../tools/sign_envelope/signing.h"
#include "config/app_config.h"
#include "support/dev_service.h"
#include "support/temp_folder.h"
#include "support/test_pki.h"

namespace torvi::game {
namespace {

using nlohmann::ordered_json;

// These five catalog error sentences are what the results are compared against.
constexpr const char* kInvalid = "Invalid signed game catalog.";
constexpr const char* kUnsupported = "Unsupported game catalog.";
constexpr const char* kUnsafe = "Unsafe game catalog entry.";
constexpr const char* kTooBig = "Game release exceeds its size limit.";
constexpr const char* kIncomplete = "Incomplete game release.";

// Sixty-four lower-case hex characters make a well-formed SHA-256 digest text.
const std::string kDigest(64, 'a');

// Builds one file entry in object form, with size 1, the shared digest and a non-default flag
// unless given.
ordered_json entry(const std::string& path, std::uint64_t size = 1, const std::string& sha = kDigest,
                   bool is_default = false) {
  return ordered_json{{"path", path}, {"size", size}, {"sha256", sha}, {"default", is_default}};
}

// The base catalog has schema 1, the game family, version 7 and five files of size 1 each, so
// total_size is 5; dropping the last file makes the release incomplete.
ordered_json base_catalog() {
  ordered_json files = ordered_json::array();
  for (const char* path :
       {"Launcher.exe", "Runtime.exe", "Game/torvi.exe", "Runtime/layout.json", "Runtime/native/python/runtime.json"}) {
    files.push_back(entry(path));
  }
  return ordered_json{{"schema", 1},
                      {"family", "torvi-kalde-game"},
                      {"version", 7},
                      {"published_at", "2024-05-01T10:00:00Z"},
                      {"files", files}};
}

// Each test gets a new key pair, and parse_payload signs text exactly as given, so payload text
// rules can be tested apart from JSON building.
class CatalogTest : public ::testing::Test {
 protected:
  signing::KeyPair pair_ = signing::make_keypair();
  std::string key_ = pair_.public_text();

  Result<Catalog> parse_payload(const std::string& payload) {
    return parse_game_catalog(signing::make_envelope(payload, pair_), key_);
  }
  Result<Catalog> parse(const ordered_json& catalog) { return parse_payload(catalog.dump()); }
};

TEST_F(CatalogTest, ReadsObjectAndArrayForms) {
  auto catalog = parse(base_catalog());
  ASSERT_TRUE(catalog) << catalog.error();
  EXPECT_EQ(catalog->version, 7u);
  EXPECT_EQ(catalog->files.size(), 5u);
  EXPECT_EQ(catalog->files[2].path, "Game/torvi.exe");
  EXPECT_EQ(catalog->total_size(), 5u);

  // The array form keeps the member order schema, family, version, published_at, files, and each
  // file is [path, size, digest, default]; an empty publish time is accepted.
  ordered_json as_array = ordered_json::array({1, "torvi-kalde-game", 9, "", ordered_json::array()});
  const ordered_json base = base_catalog();
  for (const auto& file : base["files"]) {
    as_array[4].push_back(ordered_json::array({file["path"], 3, kDigest, false}));
  }
  as_array[4].push_back(ordered_json::array({"Game/setting.ini", 2, kDigest, true}));
  catalog = parse(as_array);
  ASSERT_TRUE(catalog) << catalog.error();
  EXPECT_EQ(catalog->version, 9u);
  // Five files of 3 plus one of 2 give 17.
  EXPECT_EQ(catalog->total_size(), 17u);
  EXPECT_TRUE(catalog->files.back().default_);
}

TEST_F(CatalogTest, EveryRule) {
  using Change = std::function<void(ordered_json&)>;
  auto files = [](ordered_json& c) -> ordered_json& { return c["files"]; };
  struct Case {
    const char* name;
    Change change;
    const char* expected;  // nullptr: accepted
  };
  // In these cases kInvalid marks a wrong shape or type, kUnsupported a well-formed value this
  // reader does not take, and kUnsafe a bad entry. The publish-time limit is in bytes: 63 x's plus
  // a two-byte character is 65 bytes but only 64 characters.
  const Case cases[] = {
      {"schema 2", [](ordered_json& c) { c["schema"] = 2; }, kUnsupported},
      {"schema 2^32", [](ordered_json& c) { c["schema"] = 4294967296ull; }, kInvalid},
      {"family", [](ordered_json& c) { c["family"] = "torvi-kalde-launcher"; }, kUnsupported},
      {"version 0", [](ordered_json& c) { c["version"] = 0; }, kUnsupported},
      {"version negative", [](ordered_json& c) { c["version"] = -3; }, kInvalid},
      {"version string", [](ordered_json& c) { c["version"] = "7"; }, kInvalid},
      {"published_at 64 bytes", [](ordered_json& c) { c["published_at"] = std::string(64, 'x'); }, nullptr},
      {"published_at 65 bytes", [](ordered_json& c) { c["published_at"] = std::string(63, 'x') + "\xC3\xA9"; },
       kUnsupported},
      {"no files", [&](ordered_json& c) { files(c) = ordered_json::array(); }, kUnsupported},
      {"unknown member", [](ordered_json& c) { c["notes"] = "x"; }, kInvalid},
      {"missing member", [](ordered_json& c) { c.erase("published_at"); }, kInvalid},
      {"unknown entry member", [&](ordered_json& c) { files(c)[0]["notes"] = 1; }, kInvalid},
      {"missing default", [&](ordered_json& c) { files(c)[0].erase("default"); }, kInvalid},
      {"default not boolean", [&](ordered_json& c) { files(c)[0]["default"] = 0; }, kInvalid},
      {"size 4 GiB", [&](ordered_json& c) { files(c)[0]["size"] = 4294967296ull; }, nullptr},
      {"size 4 GiB + 1", [&](ordered_json& c) { files(c)[0]["size"] = 4294967297ull; }, kUnsafe},
      {"size above 64 bits", [&](ordered_json& c) { files(c)[0]["size"] = 1e20; }, kInvalid},
      {"upper-case digest", [&](ordered_json& c) { files(c)[0]["sha256"] = std::string(63, 'a') + "A"; }, kUnsafe},
      {"digest 63", [&](ordered_json& c) { files(c)[0]["sha256"] = std::string(63, 'a'); }, kUnsafe},
      {"digest 65", [&](ordered_json& c) { files(c)[0]["sha256"] = std::string(65, 'a'); }, kUnsafe},
      {"case-folded duplicate",
       [&](ordered_json& c) {
         // Paths equal after ASCII case folding are duplicates, yet a required file written in
         // another case still counts as present.
         files(c).push_back(entry("Game/Data/a.pak"));
         files(c).push_back(entry("Game/data/A.pak"));
       },
       kUnsafe},
      {"exact duplicate", [&](ordered_json& c) { files(c).push_back(entry("Runtime.exe")); }, kUnsafe},
      {"absolute path", [&](ordered_json& c) { files(c).push_back(entry("/Game/x")); }, kUnsafe},
      {"dot-dot", [&](ordered_json& c) { files(c).push_back(entry("Game/../x")); }, kUnsafe},
      {"drive letter", [&](ordered_json& c) { files(c).push_back(entry("Game/C:/x")); }, kUnsafe},
      {"backslash", [&](ordered_json& c) { files(c).push_back(entry("Game\\x")); }, kUnsafe},
      {"other folder", [&](ordered_json& c) { files(c).push_back(entry("Other/x")); }, kUnsafe},
      {"default settings file",
       [&](ordered_json& c) { files(c).push_back(entry("Game/setting.ini", 1, kDigest, true)); }, nullptr},
      {"default user info",
       [&](ordered_json& c) { files(c).push_back(entry("Game/Documents/user_info.txt", 1, kDigest, true)); }, nullptr},
      {"default elsewhere", [&](ordered_json& c) { files(c).push_back(entry("Game/other.ini", 1, kDigest, true)); },
       kUnsafe},
      {"default in other case",
       [&](ordered_json& c) { files(c).push_back(entry("Game/Setting.ini", 1, kDigest, true)); }, kUnsafe},
      {"missing runtime.json", [&](ordered_json& c) { files(c).erase(4); }, kIncomplete},
      {"required file in other case", [&](ordered_json& c) { files(c)[2]["path"] = "Game/TORVI.EXE"; }, nullptr},
      {"50 GiB exactly",
       [&](ordered_json& c) {
         // With the five base files zeroed, only the added sizes count: 12 files at the 4 GiB
         // per-file maximum make 48 GiB, and the rest is 50 GiB minus 48 GiB, or 2 GiB, for
         // exactly 53687091200 bytes.
         for (int i = 0; i < 5; ++i) files(c)[i]["size"] = 0;
         for (int i = 0; i < 12; ++i) files(c).push_back(entry("Game/p" + std::to_string(i), 4294967296ull));
         files(c).push_back(entry("Game/rest", 53687091200ull - 12 * 4294967296ull));
       },
       nullptr},
      {"50 GiB + 1",
       [&](ordered_json& c) {
         // The same layout with one byte more in the rest file exceeds the total cap.
         for (int i = 0; i < 5; ++i) files(c)[i]["size"] = 0;
         for (int i = 0; i < 12; ++i) files(c).push_back(entry("Game/p" + std::to_string(i), 4294967296ull));
         files(c).push_back(entry("Game/rest", 53687091201ull - 12 * 4294967296ull));
       },
       kTooBig},
  };
  for (const Case& c : cases) {
    // A fresh base catalog for each case keeps the changes from adding up.
    ordered_json catalog = base_catalog();
    c.change(catalog);
    auto result = parse(catalog);
    if (c.expected == nullptr) {
      EXPECT_TRUE(result) << c.name << ": " << result.error();
    } else {
      // ASSERT ends the test at a wrongly accepted case before error() is read.
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error(), c.expected) << c.name;
    }
  }
}

TEST_F(CatalogTest, PayloadTextRules) {
  const std::string good = base_catalog().dump();
  // Trailing non-space text, a cut-off document and a leading 0xFF byte are all invalid.
  EXPECT_EQ(parse_payload(good + " x").error(), kInvalid);
  EXPECT_EQ(parse_payload(good.substr(0, good.size() - 1)).error(), kInvalid);
  EXPECT_EQ(parse_payload("\xff" + good).error(), kInvalid);
  std::string one_point_zero = good;
  // Integers must be written as integers: 1.0 and -0 are refused even though their values are 1
  // and 0.
  one_point_zero.replace(one_point_zero.find("\"schema\":1"), 10, "\"schema\":1.0");
  EXPECT_EQ(parse_payload(one_point_zero).error(), kInvalid);
  std::string minus_zero = good;
  minus_zero.replace(minus_zero.find("\"version\":7"), 11, "\"version\":-0");
  EXPECT_EQ(parse_payload(minus_zero).error(), kInvalid);
  // White space around the document is allowed.
  EXPECT_TRUE(parse_payload("\n " + good + " \r\n"));
  // The envelope's own sentences come first.
  EXPECT_EQ(parse_game_catalog("{}", key_).error(), "The update manifest is invalid.");
  // Next comes a bad key text, then a signature by a different key, each reported with the
  // envelope's message.
  EXPECT_EQ(parse_game_catalog(signing::make_envelope(good, pair_), "bad").error(), "Invalid update public key.");
  EXPECT_EQ(parse_game_catalog(signing::make_envelope(good, signing::make_keypair()), key_).error(),
            "Update signature verification failed. Nothing was installed.");
}

TEST_F(CatalogTest, EntryCountLimit) {
  ordered_json catalog = base_catalog();
  // The 5 base files plus 19995 more make exactly 20000 entries, which is accepted; one more is
  // unsupported.
  for (int i = 0; i < 20000 - 5; ++i) catalog["files"].push_back(entry("Game/f" + std::to_string(i)));
  EXPECT_TRUE(parse(catalog));
  catalog["files"].push_back(entry("Game/one-more"));
  EXPECT_EQ(parse(catalog).error(), kUnsupported);
}

TEST_F(CatalogTest, InstalledReleaseCountsOnlyWhenItVerifies) {
  torvi::test_support::TempFolder temp;
  const auto record = temp / kInstalledReleaseName;
  // Without a record file nothing counts as installed.
  EXPECT_FALSE(read_installed_release(temp.path(), key_));

  const std::string envelope = signing::make_envelope(base_catalog().dump(), pair_);
  torvi::test_support::write_text(record, envelope);
  auto installed = read_installed_release(temp.path(), key_);
  ASSERT_TRUE(installed);
  EXPECT_EQ(installed->version, 7u);

  // Exactly the cap is read; one byte more is not.
  torvi::test_support::write_text(record, envelope + std::string(kCatalogSizeCap - envelope.size(), ' '));
  EXPECT_TRUE(read_installed_release(temp.path(), key_));
  torvi::test_support::write_text(record, envelope + std::string(kCatalogSizeCap + 1 - envelope.size(), ' '));
  EXPECT_FALSE(read_installed_release(temp.path(), key_));

  // A record signed by another key does not count.
  torvi::test_support::write_text(record, signing::make_envelope(base_catalog().dump(), signing::make_keypair()));
  EXPECT_FALSE(read_installed_release(temp.path(), key_));

  std::filesystem::remove(record);
  // A folder in place of the record is also treated as nothing installed.
  std::filesystem::create_directory(record);
  EXPECT_FALSE(read_installed_release(temp.path(), key_));
}

TEST_F(CatalogTest, FetchChecksStatusAndSizeAndSendsTheCheckQuery) {
  torvi::test_support::TempFolder temp;
  auto pki = torvi::test_support::make_test_pki();
  torvi::test_support::write_text(temp / "seed", pair_.seed_text());
  torvi::test_support::write_text(temp / "files" / "Game" / "x", "x");
  // The settings trust the test CA and send the launcher's user agent; the catalog URL and
  // download base come from the running service.
  auto settings_for = [&](const torvi::test_support::DevService& service) {
    GameSettings settings;
    settings.document_url = service.catalog_url();
    settings.download_base = service.download_base();
    settings.update_public_key = key_;
    settings.client.root_certificates = pki.ca_pem;
    settings.client.user_agent = config::launcher_user_agent();
    return settings;
  };
  // Each service publishes body as game.json in its own folder, with the extra command-line
  // options appended.
  auto published = [&](const std::string& body, std::vector<std::string> extra, const std::string& name) {
    torvi::test_support::write_text(temp / name / "game.json", body);
    std::vector<std::string> args = {"--published", (temp / name).string()};
    args.insert(args.end(), extra.begin(), extra.end());
    return std::make_unique<torvi::test_support::DevService>(temp / (name + "-service"), pki, args);
  };

  const std::string envelope = signing::make_envelope(base_catalog().dump(), pair_);
  {
    auto service = published(envelope, {}, "good");
    auto fetched = fetch_game_catalog(settings_for(*service));
    ASSERT_TRUE(fetched) << fetched.error();
    EXPECT_EQ(fetched->body, envelope);
    EXPECT_EQ(fetched->catalog.version, 7u);
    auto log = service->log();
    ASSERT_EQ(log.size(), 1u);
    // The service log must show the request carried the check=1 query and a no-cache Cache-Control
    // header.
    EXPECT_NE(log[0].find("query=check=1"), std::string::npos) << log[0];
    EXPECT_NE(log[0].find("cache-control=no-cache"), std::string::npos) << log[0];
  }
  // A redirect, an empty success and a server error all give the same unavailable message.
  for (int status : {302, 204, 500}) {
    auto service = published(envelope, {"--catalog-status", std::to_string(status)}, "status" + std::to_string(status));
    EXPECT_EQ(fetch_game_catalog(settings_for(*service)).error(), "The game download service is unavailable.");
  }
  {
    // A 9 MiB answer is cut after the cap plus one byte and refused as too large.
    auto service = published(envelope + std::string(9 << 20, ' '), {}, "huge");
    // The size error uses the update manifest's sentence.
    EXPECT_EQ(fetch_game_catalog(settings_for(*service)).error(), "The update manifest is too large.");
  }
  {
    auto service = published(envelope, {}, "untrusted");
    GameSettings settings = settings_for(*service);
    // The built-in roots do not trust the test CA, so the connection fails.
    settings.client = http::ClientSettings::built_in_roots(config::launcher_user_agent());
    EXPECT_EQ(fetch_game_catalog(settings).error(), "Could not reach the game CDN. Try again.");
    settings.client.root_certificates = pki.ca_pem;
    // A plain http URL on the docs port fails with the same message.
    settings.document_url = "http://127.0.0.1:" + std::to_string(service->docs_port()) + "/desktop-updates/game.json";
    EXPECT_EQ(fetch_game_catalog(settings).error(), "Could not reach the game CDN. Try again.");
  }
}

}  // namespace
}  // namespace torvi::game

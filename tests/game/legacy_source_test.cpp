/*
 * Checks which catalog files an install takes from an earlier client instead of downloading them.
 * There are two sources: a folder named in config/legacy-source.json, and an earlier edition found
 * under ProgramFiles. Each test arranges a source, and fetched_during_install then wipes the game
 * and runtime folders, installs from scratch and reads the service's blob log to learn which paths
 * were downloaded. The expected set comes from all_but over the release digests. Snapshots of
 * every source folder are taken before the install and compared after it, so reuse may only read
 * them.
 */
#include "game/legacy_source.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>

#include "../../tools/sign_envelope/publish.h"
#include "support/game_service_fixture.h"
#include "support/scoped_env.h"
#include "support/temp_folder.h"

namespace torvi::game {
namespace {

namespace fs = std::filesystem;
using test_support::GameServiceTest;
using test_support::read_text;
using test_support::write_text;
using torvi::test_support::tree_snapshot;

// Fixture on GameServiceTest that also knows the SHA-256 digest of every file in the release,
// keyed by catalog path.
class LegacySourceTest : public GameServiceTest {
 protected:
  void SetUp() override {
    // The base fixture must run first, because it is what provides the release1 folder that is
    // scanned next.
    GameServiceTest::SetUp();
    // The digests come from scan_game_files, the same scan the signing tool uses. A blob request
    // whose URL holds a digest can therefore be traced back to its catalog path.
    for (const auto& file : signing::scan_game_files(temp_ / "release1")) digests_[file.path] = file.sha256;
  }

  // A copy of the release file `path` at `destination`.
  void copy_release_file(const std::string& path, const fs::path& destination) {
    // The bytes are copied exactly, so the copy's digest matches the catalog entry and it is a
    // valid reuse candidate.
    write_text(destination, read_text(temp_ / "release1" / path));
  }
  // The file at project()/config/legacy-source.json that names the client folder to reuse from.
  void legacy_source(const std::string& text) { write_text(project() / "config" / "legacy-source.json", text); }
  fs::path client() const { return temp_ / "client"; }
  // The earlier edition's folder, found as ProgramFiles/TorviMendar when ProgramFiles points at
  // temp_/programs.
  fs::path edition() const { return temp_ / "programs" / "TorviMendar"; }

  // The catalog paths whose content the service was asked for during one install from scratch.
  std::set<std::string> fetched_during_install(const test_support::DevService& service) {
    // Both installed trees are removed, so no file is already in place. Each entry then has to be
    // reused from a source or downloaded.
    fs::remove_all(game_folder());
    fs::remove_all(temp_ / "local" / "torvi-kalde");
    // Log entries from earlier installs in the same test are skipped. Only requests made after
    // this index count.
    const std::size_t before = service.blob_log().size();
    auto done = install();
    EXPECT_TRUE(done) << done.error();
    std::set<std::string> fetched;
    const auto log = service.blob_log();
    for (std::size_t i = before; i < log.size(); ++i) {
      for (const auto& [path, digest] : digests_) {
        // A request counts as a fetch of every path whose digest appears in it after "/blobs/".
        // Two paths sharing one digest would both be marked.
        if (log[i].find("/blobs/" + digest) != std::string::npos) fetched.insert(path);
      }
    }
    // Whether it was reused or downloaded, the largest file must end up with the release content.
    EXPECT_TRUE(read_text(installed("Game/Data/big.pak")) == big_content(1));
    return fetched;
  }

  // Builds the expected fetched set: every catalog path except the ones the test expects to be
  // reused. For example, all_but({}) means everything was downloaded.
  std::set<std::string> all_but(std::initializer_list<const char*> reused) const {
    std::set<std::string> paths;
    for (const auto& [path, digest] : digests_) paths.insert(path);
    for (const char* path : reused) paths.erase(path);
    return paths;
  }

  std::map<std::string, std::string> digests_;
};

TEST_F(LegacySourceTest, TheLegacySourceFileNamesTheClientOnlyInItsStrictForm) {
  auto service = start(temp_ / "release1", 1);
  for (const char* path : {"Game/Data/big.pak", "Game/Data/common.pak", "Game/torvi.exe", "Game/setting.ini",
                           "Runtime.exe", "Launcher.exe", "Runtime/native/python/runtime.json"}) {
    copy_release_file(path, client() / path);
  }
  const auto client_files = tree_snapshot(client());
  torvi::test_support::ScopedEnv no_edition("ProgramFiles", std::nullopt);
  // The path is JSON-encoded so that any backslash or quote in it stays valid inside the
  // hand-built JSON texts.
  const std::string root = nlohmann::json(client().string()).dump();
  // Exactly `size` bytes: the object padded with spaces.
  auto padded = [&](std::size_t size) {
    // The object is built without padding. Spaces are then appended until the text reaches exactly
    // `size` bytes. For example, padded(8193) is one byte past the accepted 8192.
    std::string text = "{\"schema\":1,\"client_root\":" + root + "}";
    return text + std::string(size - text.size(), ' ');
  };
  // Game files that are not the player's own; runtime files never come from the legacy source.
  const auto game_files_reused = all_but({"Game/Data/big.pak", "Game/Data/common.pak", "Game/torvi.exe"});
  const auto nothing_reused = all_but({});
  struct Case {
    const char* name;
    std::optional<std::string> file;
    std::set<std::string> fetched;
  };
  // Only an object with the integer 1 as schema and an absolute string client_root is read, and
  // only up to 8192 bytes. A float 1.0, a string "1", a missing schema, a relative root, a root
  // that is not a string, and bad or oversized JSON all fall back to downloading everything.
  const Case cases[] = {
      {"no legacy source file", std::nullopt, nothing_reused},
      {"schema 1", "{\"schema\":1,\"client_root\":" + root + ",\"note\":\"other members are ignored\"}",
       game_files_reused},
      {"schema 1.0", "{\"schema\":1.0,\"client_root\":" + root + "}", nothing_reused},
      {"schema \"1\"", "{\"schema\":\"1\",\"client_root\":" + root + "}", nothing_reused},
      {"no schema", "{\"client_root\":" + root + "}", nothing_reused},
      {"a relative client_root", "{\"schema\":1,\"client_root\":\"client\"}", nothing_reused},
      {"client_root not a string", "{\"schema\":1,\"client_root\":[" + root + "]}", nothing_reused},
      {"not an object", "[1," + root + "]", nothing_reused},
      {"not JSON", "{\"schema\":1,", nothing_reused},
      {"8192 bytes", padded(8192), game_files_reused},
      {"8193 bytes", padded(8193), nothing_reused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous case's file is removed first, so the "no legacy source file" case really has
    // none.
    fs::remove(project() / "config" / "legacy-source.json");
    if (c.file) legacy_source(*c.file);
    EXPECT_EQ(fetched_during_install(*service), c.fetched);
    // The client tree is byte-for-byte unchanged: reuse copies from it and never moves or edits
    // it.
    EXPECT_EQ(tree_snapshot(client()), client_files);
  }
}

TEST_F(LegacySourceTest, TheEarlierEditionGivesRuntimeAndGameFilesUnderTheirEarlierNames) {
  auto service = start(temp_ / "release1", 1);
  torvi::test_support::ScopedEnv programs("ProgramFiles", (temp_ / "programs").string());
  for (const char* path : {"Game/Data/big.pak", "Game/torvi.exe", "Game/setting.ini", "Launcher.exe",
                           "Runtime/native/python/runtime.json"}) {
    copy_release_file(path, edition() / path);
  }
  // Runtime.exe's content lies under the edition's own executable name, and it is still found
  // there.
  copy_release_file("Runtime.exe", edition() / "TorviMendar.exe");
  // Under its catalog name the earlier edition has no such file: it is not found there.
  copy_release_file("Game/Data/common.pak", edition() / "Game" / "Data" / "common-old.pak");
  // setting.ini and common.pak are downloaded. The first is downloaded even though the edition
  // holds the same bytes.
  EXPECT_EQ(fetched_during_install(*service), all_but({"Game/Data/big.pak", "Game/torvi.exe", "Launcher.exe",
                                                       "Runtime.exe", "Runtime/native/python/runtime.json"}));

  // Without its own "Runtime" folder the edition's runtime lies in its client folder under local
  // application data, named by the id of its folder's text as the environment spells it.
  const auto client_runtime = temp_ / "local" / "TorviMendar" / "Clients" /
                              installation_id((temp_ / "programs").string() + "/TorviMendar") / "Runtime";
  fs::create_directories(client_runtime.parent_path());
  fs::rename(edition() / "Runtime", client_runtime);
  const auto edition_files = tree_snapshot(temp_ / "programs");
  const auto client_files = tree_snapshot(temp_ / "local" / "TorviMendar");
  // With Runtime moved into the client folder, runtime.json is still reused, so the expected set
  // is unchanged.
  EXPECT_EQ(fetched_during_install(*service), all_but({"Game/Data/big.pak", "Game/torvi.exe", "Launcher.exe",
                                                       "Runtime.exe", "Runtime/native/python/runtime.json"}));
  // Neither the edition's folder nor its client folder under local application data is changed by
  // the reuse.
  EXPECT_EQ(tree_snapshot(temp_ / "programs"), edition_files);
  EXPECT_EQ(tree_snapshot(temp_ / "local" / "TorviMendar"), client_files);

  // Without ProgramFiles the earlier edition is not looked for at all.
  torvi::test_support::ScopedEnv unset("ProgramFiles", std::nullopt);
  EXPECT_EQ(fetched_during_install(*service), all_but({}));
}

// Any link on the way to a file in the client folder, or bytes that differ from the catalog, mean
// the file is downloaded. The link targets stay untouched.
TEST_F(LegacySourceTest, ALinkOnTheWayOrAnotherContentMeansTheFileIsDownloaded) {
  auto service = start(temp_ / "release1", 1);
  torvi::test_support::ScopedEnv no_edition("ProgramFiles", std::nullopt);
  // The folder that the links in each case point into. It holds correct copies, so only the link
  // itself can explain a download.
  const fs::path real = temp_ / "real-client";
  for (const char* path : {"Game/Data/big.pak", "Game/Data/common.pak", "Game/torvi.exe"}) {
    copy_release_file(path, real / path);
  }
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::set<std::string> fetched;
  };
  const Case cases[] = {
      {"the client folder is a link", [&] { fs::create_directory_symlink(real, client()); }, all_but({})},
      {"a folder inside is a link",
       [&] {
         fs::create_directories(client() / "Game");
         copy_release_file("Game/torvi.exe", client() / "Game" / "torvi.exe");
         // torvi.exe is a real copy and is reused. Data is reached through a link, so both pak
         // files are downloaded.
         fs::create_directory_symlink(real / "Game" / "Data", client() / "Game" / "Data");
       },
       all_but({"Game/torvi.exe"})},
      {"the file is a link and another has other bytes",
       [&] {
         fs::create_directories(client() / "Game" / "Data");
         // torvi.exe is a file link and is downloaded. common.pak is a real, correct copy and is
         // the only file reused.
         fs::create_symlink(real / "Game" / "torvi.exe", client() / "Game" / "torvi.exe");
         copy_release_file("Game/Data/common.pak", client() / "Game" / "Data" / "common.pak");
         std::string changed = big_content(1);
         // One bit of byte 123 is flipped, so the size still matches but the digest does not.
         changed[123] ^= 1;
         write_text(client() / "Game" / "Data" / "big.pak", changed);
       },
       all_but({"Game/Data/common.pak"})},
  };
  legacy_source("{\"schema\":1,\"client_root\":" + nlohmann::json(client().string()).dump() + "}");
  const auto real_files = tree_snapshot(real);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // remove_all removes a link itself, not its target, so the real folder survives from one case
    // to the next.
    fs::remove_all(client());
    c.arrange();
    const auto client_files = tree_snapshot(client());
    EXPECT_EQ(fetched_during_install(*service), c.fetched);
    EXPECT_EQ(tree_snapshot(client()), client_files);
    EXPECT_EQ(tree_snapshot(real), real_files);
  }
}

// An entry marked default is refused from both the legacy client and the earlier edition, even
// with matching bytes. Once the mark is cleared, both sources offer it.
TEST_F(LegacySourceTest, DefaultEntriesAreNeverTakenFromAnyEarlierClient) {
  const fs::path settings = temp_ / "release1" / "Game" / "setting.ini";
  // The last field is default_. It starts as true here.
  Entry entry{"Game/setting.ini", fs::file_size(settings), digests_["Game/setting.ini"], true};
  copy_release_file("Game/setting.ini", client() / "Game" / "setting.ini");
  legacy_source("{\"schema\":1,\"client_root\":" + nlohmann::json(client().string()).dump() + "}");
  torvi::test_support::ScopedEnv programs("ProgramFiles", (temp_ / "programs").string());
  copy_release_file("Game/setting.ini", edition() / "Game" / "setting.ini");
  // Even with both sources holding the exact file, no candidate is offered for a default entry.
  EXPECT_FALSE(find_reuse_candidate(places().layout.value(), entry));
  EXPECT_FALSE(accept_reuse_candidate(client() / "Game" / "setting.ini", entry));
  entry.default_ = false;
  // Both sources hold the file, and the legacy client's copy is the one returned.
  EXPECT_EQ(find_reuse_candidate(places().layout.value(), entry), client() / "Game" / "setting.ini");
  EXPECT_EQ(find_earlier_edition_file(std::nullopt, entry), edition() / "Game" / "setting.ini");
}

}  // namespace
}  // namespace torvi::game

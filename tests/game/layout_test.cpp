#include "game/layout.h"

#include <stdlib.h>

#include <gtest/gtest.h>

#include <fstream>

#include "common/files.h"
#include "game/runtime_folder.h"
#include "support/temp_folder.h"

using namespace torvi;
using namespace torvi::game;
using torvi::test_support::TempFolder;
using torvi::test_support::write_text;
namespace fs = std::filesystem;

namespace {

class LayoutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir / "appdata");
    fs::create_directories(dir / "project");
    ::setenv("LOCALAPPDATA", (dir / "appdata").c_str(), 1);
  }
  void TearDown() override { ::unsetenv("LOCALAPPDATA"); }
  TempFolder dir;
};

}  // namespace

TEST(InstallationId, HashesUtf16UnitsWithOnlyAsciiLettersLowered) {
  struct Case {
    const char* text;
    const char* id;
  };
  const Case cases[] = {
      {"C:\\Games\\Launcher", "10957148686446832437"},
      {"c:\\GAMES\\launcher", "10957148686446832437"},
      {"", "14695981039346656037"},
      {"\xC3\x84", "12638359823881271123"},          // Ä stays upper case
      {"\xC3\xA4", "12638324639509168371"},          // ä
      {"a\xF0\x9F\x98\x80", "8416863863738690905"},  // a surrogate pair: two units
      {"/home/u/Games", "4042033205670321661"},
  };
  for (const auto& c : cases) EXPECT_EQ(installation_id(c.text), c.id) << c.text;
}

TEST_F(LayoutTest, DerivesTheThreeFoldersFromTheCanonicalRoot) {
  fs::create_directory_symlink(dir.path(), dir / "via");
  auto layout = resolve_game_layout(dir / "via" / "project");  // a linked ancestor is resolved
  ASSERT_TRUE(layout) << layout.error();
  EXPECT_EQ(layout->root, dir / "project");
  EXPECT_EQ(layout->game_files, dir / "project" / "GameFiles");
  EXPECT_EQ(layout->runtime, dir / "appdata" / "torvi-kalde" / "Clients" / installation_id((dir / "project").string()));
}

TEST_F(LayoutTest, RefusesWithTheRightSentenceInOrder) {
  fs::create_directory_symlink(dir / "project", dir / "linked");
  EXPECT_EQ(resolve_game_layout(dir / "linked").error(), kNotRegularFolderText);
  EXPECT_EQ(resolve_game_layout(dir / "missing").error(), system_error_text(ENOENT));
  // The application-data folder is looked at first, even when the root is missing too.
  std::ofstream(dir / "plain-file") << "x";
  ::setenv("LOCALAPPDATA", (dir / "plain-file" / "Local").c_str(), 1);
  EXPECT_EQ(resolve_game_layout(dir / "missing").error(), kLocalAppDataUnavailable);
  // One that does not exist yet is made, private to the user.
  ::setenv("LOCALAPPDATA", (dir / "new-account" / "Local").c_str(), 1);
  auto layout = resolve_game_layout(dir / "project");
  ASSERT_TRUE(layout) << layout.error();
  EXPECT_EQ(fs::status(dir / "new-account" / "Local").permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST(CatalogPath, AcceptsOnlyPortableRuntimeAndGamePaths) {
  for (const char* safe : {"Runtime.exe", "Launcher.exe", "Runtime/layout.json", "Game/a b/(x)+y-z_1.pak",
                           "Game/.hidden", "Game/COM10", "Game/LPT", "Game/CONSOLE.txt"}) {
    EXPECT_TRUE(is_safe_catalog_path(safe)) << safe;
  }
  const std::string long_path = "Game/" + std::string(216, 'a');  // 221 bytes
  const std::vector<std::string> unsafe_paths = {
      "",         "runtime.exe",   "RUNTIME.EXE",    "Game",         "Game/",         "Game//a",
      "Game/a/",  "/Game/a",       "Game/./a",       "Game/../a",    "Game/a.",       "Game/a ",
      "Game\\a",  "Game/a:b",      "Game/CON.txt",   "Game/con.txt", "Game/Com1",     "Game/lpt0.log",
      "Game/nul", "Launcher.exe2", "Launcher.exe/x", "Other/a",      "Game/\xC3\xA4", "Game/a*b",
      long_path};
  for (const auto& unsafe : unsafe_paths) EXPECT_FALSE(is_safe_catalog_path(unsafe)) << unsafe;
  EXPECT_TRUE(is_safe_catalog_path("Game/" + std::string(215, 'a')));  // 220 bytes
}

// The places resolved once for a run: the game folder is known without local application data,
// the layout is not; without a project root neither is, each with the root's sentence.
TEST_F(LayoutTest, InstallationPlacesKeepEachFailureBesideWhatIsKnown) {
  auto places = resolve_installation_places(dir / "project");
  ASSERT_TRUE(places.layout) << places.layout.error();
  EXPECT_EQ(places.project_root.value(), dir / "project");
  EXPECT_EQ(places.game_folder().value(), dir / "project" / "GameFiles");
  EXPECT_EQ(places.layout->game_files, places.game_folder().value());

  std::ofstream(dir / "plain-file") << "x";
  ::setenv("LOCALAPPDATA", (dir / "plain-file" / "Local").c_str(), 1);
  places = resolve_installation_places(dir / "project");
  EXPECT_EQ(places.layout.error(), kLocalAppDataUnavailable);
  EXPECT_EQ(places.game_folder().value(), dir / "project" / "GameFiles");

  places = resolve_installation_places(fail("No project root."));
  EXPECT_EQ(places.project_root.error(), "No project root.");
  EXPECT_EQ(places.game_folder().error(), "No project root.");
  EXPECT_EQ(places.layout.error(), "No project root.");
}

TEST_F(LayoutTest, InstallPathsLandInTheGameOrTheRuntimeFolder) {
  const fs::path game = dir / "project" / "GameFiles";
  fs::create_directories(game);
  auto layout = resolve_game_layout(dir / "project").value();

  EXPECT_EQ(resolve_install_path(layout, "Game/maps/one.pak").value(), game / "Game" / "maps" / "one.pak");
  // The runtime folder does not exist yet: the system's not-found text.
  EXPECT_EQ(resolve_install_path(layout, "Runtime.exe").error(), system_error_text(ENOENT));
  ASSERT_TRUE(write_runtime_ownership(layout));
  EXPECT_EQ(resolve_install_path(layout, "Runtime/bin/x.dll").value(), layout.runtime / "Runtime" / "bin" / "x.dll");
  EXPECT_EQ(resolve_install_path(layout, "Game/../x").error(), "Invalid game file path.");
  // The game folder and then the project root are checked again on every call.
  GameLayout moved = layout;
  moved.game_files = dir / "project" / "nothing";
  EXPECT_EQ(resolve_install_path(moved, "Game/x").error(), system_error_text(ENOENT));
  fs::create_directory_symlink(dir / "project", dir / "linked");
  moved = layout;
  moved.root = dir / "linked";
  EXPECT_EQ(resolve_install_path(moved, "Game/x").error(), kNotRegularFolderText);

  fs::create_directories(dir / "elsewhere");
  fs::create_directory_symlink(dir / "elsewhere", game / "Game");
  EXPECT_EQ(resolve_install_path(layout, "Game/x.pak").error(), "Linked game paths are unsupported.");
}

// The folder of an install place, created and opened one component at a time: one swapped for a
// link after the path was checked is refused, and a held one keeps what is made through it.
TEST_F(LayoutTest, TheFolderOfAnInstallPlaceIsOpenedWithoutFollowingALink) {
  const fs::path game = dir / "project" / "GameFiles";
  fs::create_directories(game);
  const GameLayout layout = resolve_game_layout(dir / "project").value();
  ASSERT_TRUE(write_runtime_ownership(layout));
  const InstallPathResolver places(layout);
  EXPECT_EQ(places.open_parent("Game/maps/one.pak", false).error(), system_error_text(ENOENT));
  auto parent = places.open_parent("Game/maps/deep/one.pak", true);
  ASSERT_TRUE(parent) << parent.error();
  EXPECT_EQ(parent->path, game / "Game" / "maps" / "deep");
  EXPECT_EQ(parent->name, "one.pak");
  auto top = places.open_parent("Runtime.exe", false);
  ASSERT_TRUE(top) << top.error();
  EXPECT_EQ(top->name, "Runtime.exe");
  EXPECT_EQ(places.open_parent("Game/../x", true).error(), "Invalid game file path.");

  fs::create_directories(dir / "elsewhere");
  fs::rename(game / "Game" / "maps", dir / "moved");
  fs::create_directory_symlink(dir / "elsewhere", game / "Game" / "maps");
  ASSERT_TRUE(parent->folder->open_write("one.pak", platform::WriteMode::keep));
  EXPECT_TRUE(fs::exists(dir / "moved" / "deep" / "one.pak"));
  for (bool create : {false, true}) {
    EXPECT_EQ(places.open_parent("Game/maps/deep/two.pak", create).error(), "Linked game paths are unsupported.");
  }
  EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));
}

TEST_F(LayoutTest, APassTellsWhatItsChecksSawAndRemembersRealFolders) {
  const fs::path game = dir / "project" / "GameFiles";
  fs::create_directories(game / "Game" / "maps");
  write_text(game / "Game" / "maps" / "one.pak", "x");
  write_text(game / "Game" / "flat", "a file where a folder would be");
  const GameLayout layout = resolve_game_layout(dir / "project").value();
  ASSERT_TRUE(write_runtime_ownership(layout));
  const InstallPathResolver places(layout);
  struct Case {
    const char* path;
    bool absent;
  };
  const Case cases[] = {
      {"Game/maps/one.pak", false}, {"Game/maps/two.pak", true}, {"Game/new/x.pak", true},
      {"Game/flat/x.pak", false},   {"Game/maps", false},
  };
  for (const auto& c : cases) {
    auto place = places.locate(c.path);
    ASSERT_TRUE(place) << c.path << ": " << place.error();
    EXPECT_EQ(place->path, game / c.path) << c.path;
    EXPECT_EQ(place->absent, c.absent) << c.path;
  }

  // A checking pass creates nothing, so a folder it found missing stays missing for it; a placing
  // pass, which creates folders, looks again.
  const InstallPathResolver checking(layout, InstallPathResolver::Use::checking);
  EXPECT_TRUE(checking.locate("Game/later/a.pak")->absent);
  EXPECT_TRUE(places.locate("Game/later/a.pak")->absent);
  fs::create_directories(game / "Game" / "later");
  write_text(game / "Game" / "later" / "a.pak", "a");
  EXPECT_TRUE(checking.locate("Game/later/a.pak")->absent);
  EXPECT_FALSE(places.locate("Game/later/a.pak")->absent);

  // A folder this pass found real stays so for the pass; the next pass looks again.
  fs::rename(game / "Game" / "maps", dir / "maps");
  fs::create_directory_symlink(dir / "maps", game / "Game" / "maps");
  EXPECT_TRUE(places.resolve("Game/maps/one.pak"));
  EXPECT_EQ(InstallPathResolver(layout).resolve("Game/maps/one.pak").error(), "Linked game paths are unsupported.");
}

TEST_F(LayoutTest, AHeldFolderIsHandedOutAgainOnlyWhileItsPathNamesIt) {
  const fs::path game = dir / "project" / "GameFiles";
  fs::create_directories(game / "Game" / "maps");
  write_text(game / "Game" / "maps" / "one.pak", "x");
  const GameLayout layout = resolve_game_layout(dir / "project").value();
  ASSERT_TRUE(write_runtime_ownership(layout));
  const InstallPathResolver places(layout);
  auto first = places.open_parent("Game/maps/one.pak", false);
  ASSERT_TRUE(first) << first.error();
  EXPECT_FALSE(first->absent);
  auto second = places.open_parent("Game/maps/two.pak", false);
  ASSERT_TRUE(second) << second.error();
  EXPECT_TRUE(second->absent);
  EXPECT_EQ(second->folder, first->folder);

  // The same folder moved away and linked back: the path no longer names it directly.
  fs::rename(game / "Game" / "maps", dir / "maps");
  fs::create_directory_symlink(dir / "maps", game / "Game" / "maps");
  EXPECT_EQ(places.open_parent("Game/maps/two.pak", false).error(), "Linked game paths are unsupported.");
  // A new real folder in its place is a folder of its own.
  fs::remove(game / "Game" / "maps");
  fs::create_directory(game / "Game" / "maps");
  auto fresh = places.open_parent("Game/maps/two.pak", false);
  ASSERT_TRUE(fresh) << fresh.error();
  EXPECT_NE(fresh->folder, first->folder);
}

/*
 * Tests the per-installation runtime folder under LOCALAPPDATA. This covers writing and verifying
 * its ownership record, and how prepare_runtime moves Runtime.exe, Launcher.exe and Runtime/ out
 * of GameFiles. It also covers rewriting layout.json only when it changes, and how the tree
 * inspection refuses links, mount points and nesting deeper than 64. The fixture sets LOCALAPPDATA
 * before resolving the layout, so layout.runtime lies under app_dir_/appdata. A subclass puts the
 * project on /dev/shm so that moves must cross file systems.
 */
#include "game/runtime_folder.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "common/files.h"
#include "support/private_mounts.h"
#include "support/temp_folder.h"

using namespace torvi;
using namespace torvi::game;
using torvi::test_support::BindMount;
using torvi::test_support::read_text;
using torvi::test_support::TempFolder;
using torvi::test_support::write_text;
namespace fs = std::filesystem;

namespace {

// The sentence for a present ownership record whose bytes are not exactly the expected record for
// this root.
constexpr const char* kForeign = "This AppData runtime belongs to another launcher installation.";

// A project root and an application-data folder, each under its own base folder (so tests can
// put them on two file systems).
class RuntimeFolderTest : public ::testing::Test {
 protected:
  // The project's temporary folder is made under project_base. The default is the system temp
  // folder, and the cross-volume subclass passes /dev/shm instead.
  explicit RuntimeFolderTest(const fs::path& project_base = fs::temp_directory_path()) : project_dir_(project_base) {}
  void SetUp() override {
    fs::create_directories(app_dir_ / "appdata");
    fs::create_directories(project_dir_ / "project" / "GameFiles");
    ::setenv("LOCALAPPDATA", (app_dir_ / "appdata").c_str(), 1);
    layout = resolve_game_layout(project_dir_ / "project").value();
  }
  void TearDown() override { ::unsetenv("LOCALAPPDATA"); }

  fs::path game(const char* name) const { return layout.game_files / name; }
  fs::path runtime(const char* name) const { return layout.runtime / name; }

  TempFolder app_dir_;
  TempFolder project_dir_;
  GameLayout layout;
};

// Used to tell a rewritten file (a new inode) from one left in place. It returns 0 when stat
// fails, because the struct starts zeroed.
ino_t inode_of(const fs::path& path) {
  struct stat info {};
  ::stat(path.c_str(), &info);
  return info.st_ino;
}

// Appends `levels` components named "d" and creates them. For example, nest(p, 2) makes p/d/d. The
// path is taken by value, so the caller's path is unchanged.
void nest(fs::path path, int levels) {
  for (int i = 0; i < levels; ++i) path /= "d";
  fs::create_directories(path);
}

}  // namespace

TEST(RuntimeFolderRecords, AreCompactAndInNameOrder) {
  EXPECT_EQ(ownership_record_json("/a\\b\"\xC3\xA9"), "{\"launcher\":\"/a\\\\b\\\"\xC3\xA9\",\"schema\":1}");
  GameLayout layout{"/p", "/p/GameFiles", "/data/x"};
  // client_root and client_runtime are relative to the runtime folder. game_root is the game files
  // folder plus "/Game".
  EXPECT_EQ(runtime_layout_json(layout),
            "{\"client_root\":\"..\",\"client_runtime\":\".\",\"game_root\":\"/p/GameFiles/Game\","
            "\"schema_version\":1}");
}

TEST_F(RuntimeFolderTest, FreshUserCreatesNothingUntilOwnershipIsWritten) {
  // With nothing to move, prepare_runtime succeeds without creating even the Clients folder above
  // the runtime folder.
  ASSERT_TRUE(prepare_runtime(layout));
  EXPECT_FALSE(fs::exists(layout.runtime.parent_path()));
  ASSERT_TRUE(write_runtime_ownership(layout));
  EXPECT_EQ(read_text(runtime(kOwnershipRecordName)), ownership_record_json(layout.root.string()));
  EXPECT_TRUE(verify_runtime_ownership(layout));
  // A second write succeeds over the existing folder and record.
  ASSERT_TRUE(write_runtime_ownership(layout));  // an existing folder is left alone
}

TEST_F(RuntimeFolderTest, OwnershipIsProvedByTheExactRecord) {
  fs::create_directories(layout.runtime);
  EXPECT_EQ(verify_runtime_ownership(layout).error(), "The runtime ownership record is missing.");
  // Equivalent JSON with spaces after the colons and commas is refused. The record is compared
  // byte for byte, not parsed.
  write_text(runtime(kOwnershipRecordName), "{\"launcher\": \"" + layout.root.string() + "\", \"schema\": 1}");
  EXPECT_EQ(verify_runtime_ownership(layout).error(), kForeign);
  write_text(runtime(kOwnershipRecordName), ownership_record_json("/another/root"));
  // prepare_runtime refuses a record naming another root, so nothing is moved into a foreign
  // runtime folder.
  EXPECT_EQ(prepare_runtime(layout).error(), kForeign);
  // The exact record followed by 8200 spaces is refused too.
  write_text(runtime(kOwnershipRecordName), ownership_record_json(layout.root.string()) + std::string(8200, ' '));
  EXPECT_EQ(verify_runtime_ownership(layout).error(), kForeign);
  write_text(runtime(kOwnershipRecordName), ownership_record_json(layout.root.string()));
  EXPECT_TRUE(verify_runtime_ownership(layout));
}

TEST_F(RuntimeFolderTest, LinksOnTheWayOrInTheTreeAreRefused) {
  // A linked folder between the application-data folder and the runtime folder.
  fs::create_directories(app_dir_ / "real");
  // A link at torvi-kalde, between the application-data folder and the runtime folder, fails the
  // path check with the regular-folder sentence.
  fs::create_directory_symlink(app_dir_ / "real", app_dir_ / "appdata" / "torvi-kalde");
  EXPECT_EQ(verify_runtime_ownership(layout).error(), kNotRegularFolderText);
  fs::remove(app_dir_ / "appdata" / "torvi-kalde");

  ASSERT_TRUE(write_runtime_ownership(layout));
  fs::create_directories(runtime("Runtime"));
  // The record is valid, but verification also walks the tree. A file link anywhere inside is
  // refused with the linked-tree sentence.
  fs::create_symlink("/etc/hostname", runtime("Runtime") / "x.dll");
  EXPECT_EQ(verify_runtime_ownership(layout).error(), kLinkedTreeText);
}

// A folder or file mounted into a tree from elsewhere is this system's junction: the tree check
// refuses it with the linked-entry sentence, inside the tree as over the tree's own top.
TEST_F(RuntimeFolderTest, MountPointsInTheTreeAreRefusedLikeLinks) {
  TORVI_WITH_PRIVATE_MOUNTS();
  ASSERT_TRUE(write_runtime_ownership(layout));
  write_text(runtime("Runtime") / "layout.json", "{}");
  fs::create_directories(runtime("Runtime") / "mnt");
  write_text(app_dir_ / "elsewhere" / "canary.txt", "canary");
  // Before any mount the tree passes, so each later refusal comes from the mount alone.
  ASSERT_TRUE(verify_runtime_ownership(layout));
  struct Case {
    const char* what;
    fs::path source;
    fs::path target;
    fs::path tree;
  };
  const Case cases[] = {
      {"a folder inside the runtime", app_dir_ / "elsewhere", runtime("Runtime") / "mnt", layout.runtime},
      {"a file inside the runtime", app_dir_ / "elsewhere" / "canary.txt", runtime("Runtime") / "layout.json",
       layout.runtime},
      {"over the runtime folder", app_dir_ / "elsewhere", layout.runtime, layout.runtime},
      {"over the game folder", app_dir_ / "elsewhere", layout.game_files, layout.game_files},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The mount lives for one iteration. Once the loop is done, the same runtime tree passes
    // inspection again.
    BindMount mount(c.source, c.target);
    if (!mount.error().empty()) GTEST_SKIP() << "bind mounts are not possible here: " << mount.error();
    EXPECT_EQ(inspect_game_tree(c.tree, 0).error(), kLinkedTreeText);
  }
  EXPECT_TRUE(inspect_game_tree(layout.runtime, 0));
  // Inspection only reads: the mounted file's content is unchanged.
  EXPECT_EQ(read_text(app_dir_ / "elsewhere" / "canary.txt"), "canary");
}

TEST_F(RuntimeFolderTest, MovesOldRuntimeItemsOutOfGameFiles) {
  write_text(game("Runtime.exe"), "runtime");
  write_text(game("Launcher.exe"), "launcher");
  write_text(game("Runtime") / std::string("bin") / "x.dll", "dll");
  write_text(game("Game") / std::string("a.pak"), "pak");

  // One call moves the three old items, writes the ownership record and writes
  // Runtime/layout.json.
  ASSERT_TRUE(prepare_runtime(layout));
  EXPECT_EQ(read_text(runtime("Runtime.exe")), "runtime");
  EXPECT_EQ(read_text(runtime("Launcher.exe")), "launcher");
  EXPECT_EQ(read_text(runtime("Runtime") / "bin" / "x.dll"), "dll");
  EXPECT_EQ(read_text(runtime(kOwnershipRecordName)), ownership_record_json(layout.root.string()));
  EXPECT_EQ(read_text(runtime("Runtime") / "layout.json"), runtime_layout_json(layout));
  for (const char* item : {"Runtime.exe", "Launcher.exe", "Runtime"}) EXPECT_FALSE(fs::exists(game(item))) << item;
  // Only the runtime items move. The Game folder and its files stay in GameFiles.
  EXPECT_TRUE(fs::exists(game("Game") / "a.pak"));
}

TEST_F(RuntimeFolderTest, AnIdenticalCopyRemovesTheSourceADifferentOneKeepsBoth) {
  ASSERT_TRUE(write_runtime_ownership(layout));
  write_text(game("Runtime.exe"), "same");
  write_text(runtime("Runtime.exe"), "same");
  // The same content on both sides counts as already moved, so the source copy is deleted.
  ASSERT_TRUE(prepare_runtime(layout));
  EXPECT_FALSE(fs::exists(game("Runtime.exe")));

  write_text(game("Launcher.exe"), "old");
  write_text(runtime("Launcher.exe"), "new");
  // Different content on either side stops prepare_runtime with an error. Neither file is
  // overwritten or deleted.
  EXPECT_EQ(prepare_runtime(layout).error(),
            "Conflicting runtime files in AppData. The original files have been kept.");
  EXPECT_EQ(read_text(game("Launcher.exe")), "old");
  EXPECT_EQ(read_text(runtime("Launcher.exe")), "new");
}

TEST_F(RuntimeFolderTest, ALinkedItemIsRefusedBeforeAnythingMoves) {
  write_text(game("Runtime.exe"), "runtime");
  write_text(game("Runtime") / std::string("a.dll"), "a");
  fs::create_symlink("/etc/hostname", game("Runtime") / "b.dll");
  // The whole source is inspected before anything moves, so a link inside Runtime/ also blocks
  // moving Runtime.exe.
  EXPECT_EQ(prepare_runtime(layout).error(), kLinkedTreeText);
  EXPECT_TRUE(fs::exists(game("Runtime.exe")));  // inspected first, so nothing moved
  EXPECT_FALSE(fs::exists(runtime("Runtime.exe")));
}

TEST_F(RuntimeFolderTest, LayoutFileIsRewrittenOnlyWhenItsContentDiffers) {
  ASSERT_TRUE(write_runtime_ownership(layout));
  const fs::path file = runtime("Runtime") / "layout.json";
  // write_runtime_layout does not create the Runtime folder, so without it the call fails with the
  // system's not-found text.
  EXPECT_EQ(write_runtime_layout(layout).error(), system_error_text(ENOENT));  // no Runtime folder yet
  fs::create_directories(runtime("Runtime"));
  ASSERT_TRUE(prepare_runtime(layout));
  ASSERT_EQ(read_text(file), runtime_layout_json(layout));
  const ino_t first = inode_of(file);
  ASSERT_TRUE(write_runtime_layout(layout));
  EXPECT_EQ(inode_of(file), first);  // equal content: not rewritten

  // Different content is replaced through a temporary file, .layout.tmp, which is gone afterwards.
  write_text(file, "{\"catalog\":\"version\"}");
  ASSERT_TRUE(write_runtime_layout(layout));
  EXPECT_EQ(read_text(file), runtime_layout_json(layout));
  EXPECT_FALSE(fs::exists(runtime("Runtime") / ".layout.tmp"));

  fs::remove(file);
  write_text(app_dir_ / "outside.json", runtime_layout_json(layout));
  // The link's target holds exactly the right content, and it is still refused as a linked entry.
  fs::create_symlink(app_dir_ / "outside.json", file);
  EXPECT_EQ(write_runtime_layout(layout).error(), kLinkedTreeText);
}

TEST_F(RuntimeFolderTest, TreesMayNestSixtyFourLevels) {
  nest(game("Runtime"), 64);
  EXPECT_TRUE(inspect_game_tree(game("Runtime"), 0));
  // create_directories extends the existing 64 levels by one, giving 65, which the inspection
  // refuses.
  nest(game("Runtime"), 65);
  EXPECT_EQ(inspect_game_tree(game("Runtime"), 0).error(),
            "The game folder contains an unexpected directory structure.");
  // A missing tree root gives the generic inspection sentence, not the system's not-found text.
  EXPECT_EQ(inspect_game_tree(game("missing"), 0).error(), "Cannot inspect a game file. Close the game and retry.");
}

namespace {

// "GameFiles" on a file system of its own (tmpfs), the application data on the test folder's.
class CrossVolumeRuntimeFolderTest : public RuntimeFolderTest {
 protected:
  // /dev/shm is normally a separate tmpfs. The test skips itself when it turns out to share a
  // device with the application data.
  CrossVolumeRuntimeFolderTest() : RuntimeFolderTest("/dev/shm") {}
};

}  // namespace

TEST_F(CrossVolumeRuntimeFolderTest, CopiesFileByFileWithVerification) {
  struct stat a {
  }, b{};
  ::stat(app_dir_.path().c_str(), &a);
  ::stat(project_dir_.path().c_str(), &b);
  // With the same st_dev, a rename would succeed and the copy path would never run.
  if (a.st_dev == b.st_dev) GTEST_SKIP() << "no second file system";

  write_text(game("Runtime.exe"), "runtime");
  write_text(game("Runtime") / std::string("bin") / "x.dll", std::string(300000, 'x'));
  write_text(game("Runtime") / std::string("noext"), "n");
  ASSERT_TRUE(write_runtime_ownership(layout));
  // A leftover staging file is named after the target with its extension replaced. For example,
  // bin/x.dll gets x.torvi-kalde-moving, and noext gets noext.torvi-kalde-moving.
  write_text(runtime("Runtime") / "bin" / "x.torvi-kalde-moving", "left over by an interrupted move");

  ASSERT_TRUE(prepare_runtime(layout));
  EXPECT_EQ(read_text(runtime("Runtime.exe")), "runtime");
  EXPECT_EQ(read_text(runtime("Runtime") / "bin" / "x.dll"), std::string(300000, 'x'));
  EXPECT_EQ(read_text(runtime("Runtime") / "noext"), "n");
  EXPECT_FALSE(fs::exists(game("Runtime.exe")));
  // After each file is copied and verified, its source is removed, and source folders left empty
  // are removed as well.
  EXPECT_FALSE(fs::exists(game("Runtime")));  // emptied source folders are removed
  EXPECT_FALSE(fs::exists(runtime("Runtime") / "bin" / "x.torvi-kalde-moving"));
  EXPECT_FALSE(fs::exists(runtime("Runtime") / "noext.torvi-kalde-moving"));
  EXPECT_EQ(read_text(runtime("Runtime") / "layout.json"), runtime_layout_json(layout));
}

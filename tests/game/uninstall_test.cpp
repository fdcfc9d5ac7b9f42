/*
 * Tests run_game_uninstall, which removes the GameFiles tree and this installation's runtime
 * folder. The tests show the order: the release record goes first, then the runtime tree, with its
 * ownership record last, and then the game files. Any refusal (a link, a mount, or a foreign or
 * missing ownership record) leaves both trees unchanged. UninstallHooks let tests swap folders for
 * links or mounts between the checks and the removal. chattr +i makes a file impossible to remove.
 * Canary files beside and outside the trees must never change.
 */
#include "game/uninstall.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>

#include "common/files.h"
#include "game/catalog.h"
#include "game/runtime_folder.h"
#include "support/private_mounts.h"
#include "support/scoped_env.h"
#include "support/temp_folder.h"

namespace torvi::game {
namespace {

namespace fs = std::filesystem;
using torvi::test_support::BindMount;
using torvi::test_support::read_text;
using torvi::test_support::tree_snapshot;
using torvi::test_support::write_text;

// chattr +i makes a file unremovable even for its owner. This needs the privilege and a file
// system that supports the flag, and the assertion stops the test otherwise.
void set_immutable(const fs::path& path, bool on) {
  const std::string command = std::string("chattr ") + (on ? "+i" : "-i") + " '" + path.string() + "'";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// A project root with an installed game: "GameFiles" with its release record, cache and the
// player's files, and the runtime folder with its ownership record. Canary files lie beside both
// trees and in a folder outside them that links may point to.
class UninstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    write_text(project() / "config" / "remote-launcher.json", "{}");
    // local_ is a member, so LOCALAPPDATA is already set when the layout is resolved, and the
    // runtime path lies under dir_/local.
    fs::create_directories(dir_ / "local");
    auto made = resolve_game_layout(project());
    ASSERT_TRUE(made) << made.error();
    layout_ = *made;
    write_text(outside() / "canary.txt", "outside");
    write_text(outside() / "Data" / "keep.pak", "outside data");
    write_text(project() / "canary.txt", "beside GameFiles");
    write_text(dir_ / "local" / "torvi-kalde" / "Clients" / "canary.txt", "beside the runtime");
    // The canaries are recorded before any test step, so every later comparison covers everything
    // that happens in the test.
    before_ = canaries();
  }
  void TearDown() override {
    // Whatever a test left immutable must not keep the temporary folder from going.
    std::system(("chattr -R -i '" + dir_.path().string() + "' 2>/dev/null").c_str());
  }

  void install_game() {
    // This is a release record, a partial download under .downloads, and the player's own
    // setting.ini. All of it lies inside GameFiles and is expected to go.
    write_text(game() / ".game-release.json", "{\"payload\":\"\",\"signature\":\"\"}");
    write_text(game() / ".downloads" / "0123.part", "partial");
    write_text(game() / "Game" / "torvi.exe", "game");
    write_text(game() / "Game" / "Data" / "big.pak", "data");
    write_text(game() / "Game" / "setting.ini", "mine");
    // The ownership record is written first. Without it, the uninstall refuses to touch the
    // runtime folder.
    ASSERT_TRUE(write_runtime_ownership(layout_));
    write_text(layout_.runtime / "Runtime.exe", "runtime");
    write_text(layout_.runtime / "Launcher.exe", "launcher");
    write_text(layout_.runtime / "Runtime" / "layout.json", "{}");
    write_text(layout_.runtime / "Runtime" / "native" / "lib.so", "lib");
  }

  fs::path project() const { return dir_ / "project"; }
  fs::path game() const { return project() / "GameFiles"; }
  fs::path outside() const { return dir_ / "outside"; }
  // Snapshots the outside folder plus three single files: one beside GameFiles, the project's
  // config and one beside the runtime folder in Clients.
  std::map<std::string, std::string> canaries() const {
    auto files = tree_snapshot(outside());
    files["project canary"] = read_text(project() / "canary.txt");
    files["config"] = read_text(project() / "config" / "remote-launcher.json");
    files["clients canary"] = read_text(dir_ / "local" / "torvi-kalde" / "Clients" / "canary.txt");
    return files;
  }
  // Nothing of the installation was removed either.
  void expect_untouched(const std::map<std::string, std::string>& game,
                        const std::map<std::string, std::string>& runtime) {
    EXPECT_EQ(tree_snapshot(this->game()), game);
    EXPECT_EQ(tree_snapshot(layout_.runtime), runtime);
  }

  torvi::test_support::TempFolder dir_;
  // This is declared after dir_, so the temporary path exists when the variable is set. The
  // variable is restored when the fixture is destroyed.
  torvi::test_support::ScopedEnv local_{"LOCALAPPDATA", (dir_ / "local").string()};
  GameLayout layout_;
  std::map<std::string, std::string> before_;
};

TEST_F(UninstallTest, RemovesExactlyBothTreesAndLeavesTheirSurroundings) {
  install_game();
  ASSERT_TRUE(run_game_uninstall(layout_));
  // symlink_status is used so that a leftover link would also count as still present.
  EXPECT_FALSE(fs::exists(fs::symlink_status(game())));
  EXPECT_FALSE(fs::exists(fs::symlink_status(layout_.runtime)));
  EXPECT_TRUE(fs::is_directory(layout_.runtime.parent_path())) << "the Clients folder stays";
  EXPECT_EQ(canaries(), before_);
  // Nothing left to remove is a success too.
  ASSERT_TRUE(run_game_uninstall(layout_));
  EXPECT_EQ(canaries(), before_);
}

TEST_F(UninstallTest, RefusalsRemoveNothing) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    const char* sentence;
  };
  const Case cases[] = {
      {"a link inside GameFiles",
       [this] { fs::create_directory_symlink(outside() / "Data", game() / "Game" / "Linked"); }, kLinkedTreeText},
      {"a file link inside the runtime",
       [this] { fs::create_symlink(outside() / "canary.txt", layout_.runtime / "Runtime" / "x"); }, kLinkedTreeText},
      {"GameFiles itself a link",
       [this] {
         fs::rename(game(), dir_ / "moved");
         fs::create_directory_symlink(outside(), game());
       },
       "The update directory must be a regular folder."},
      {"another root's ownership record",
       [this] { write_text(layout_.runtime / kOwnershipRecordName, ownership_record_json("/somewhere/else")); },
       "This AppData runtime belongs to another launcher installation."},
      {"a runtime folder without its record", [this] { fs::remove(layout_.runtime / kOwnershipRecordName); },
       "The runtime ownership record is missing."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // If GameFiles was made a link in the previous case, this removes only the link. Its target,
    // the outside folder, stays.
    fs::remove_all(game());  // a link there goes itself, its target stays
    // This is GameFiles as moved aside by the previous case. It is cleared so the next install
    // starts clean.
    fs::remove_all(dir_ / "moved");
    fs::remove_all(layout_.runtime);
    install_game();
    c.arrange();
    const auto game_files = tree_snapshot(game());
    const auto runtime = tree_snapshot(layout_.runtime);
    // Each case is refused with its own sentence before anything is removed, which the snapshots
    // then confirm.
    EXPECT_EQ(run_game_uninstall(layout_).error(), c.sentence);
    expect_untouched(game_files, runtime);
    EXPECT_EQ(canaries(), before_);
  }
}

TEST_F(UninstallTest, AGameFolderNamedInAnotherCaseIsNotThisInstallationsGame) {
  // On a case-sensitive file system this is a separate folder. Uninstall treats only the exact
  // name GameFiles as the game folder, and still succeeds with nothing installed.
  write_text(project() / "gamefiles" / "Game" / "torvi.exe", "someone else's");
  write_text(project() / "gamefiles" / ".game-release.json", "{}");
  const auto other = tree_snapshot(project() / "gamefiles");
  ASSERT_TRUE(run_game_uninstall(layout_));
  EXPECT_EQ(tree_snapshot(project() / "gamefiles"), other);
  EXPECT_EQ(canaries(), before_);
}

TEST_F(UninstallTest, LinksPutInPlaceAfterTheChecksAreRemovedNeverFollowed) {
  install_game();
  UninstallHooks hooks;
  // A game folder swapped for a link out of the tree between the checks and the removal.
  hooks.before_removal = [&] {
    fs::rename(game() / "Game" / "Data", dir_ / "old-data");
    fs::create_directory_symlink(outside() / "Data", game() / "Game" / "Data");
  };
  // The link made after the checks is removed as a link. outside/Data, its target, stays
  // unchanged.
  auto removed = run_game_uninstall(layout_, hooks);
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_FALSE(fs::exists(fs::symlink_status(game())));
  EXPECT_FALSE(fs::exists(fs::symlink_status(layout_.runtime)));
  EXPECT_EQ(canaries(), before_);

  // The runtime folder is inspected once more right before it goes: such a link is refused there.
  install_game();
  hooks.before_removal = [&] {
    fs::rename(layout_.runtime / "Runtime" / "native", dir_ / "old-native");
    fs::create_directory_symlink(outside(), layout_.runtime / "Runtime" / "native");
  };
  // The runtime tree is inspected again right before it goes, so the late link is refused and the
  // ownership record stays.
  EXPECT_EQ(run_game_uninstall(layout_, hooks).error(), kLinkedTreeText);
  EXPECT_TRUE(fs::exists(layout_.runtime / kOwnershipRecordName));
  EXPECT_EQ(canaries(), before_);
}

TEST_F(UninstallTest, TreesSwappedForLinksAfterTheChecksEndTheRemovalWithoutLeavingThem) {
  install_game();
  UninstallHooks hooks;
  hooks.before_removal = [&] {
    fs::rename(game(), dir_ / "old-game");
    fs::create_directory_symlink(outside(), game());
  };
  // GameFiles is swapped for a link before the release record goes. The uninstall stops there,
  // before the runtime folder is touched.
  EXPECT_EQ(run_game_uninstall(layout_, hooks).error(),
            "Cannot unlock the game installation. Close the game and retry.");
  EXPECT_EQ(canaries(), before_);
  EXPECT_TRUE(fs::exists(layout_.runtime / kOwnershipRecordName)) << "nothing after the record was tried";

  fs::remove(game());
  fs::rename(dir_ / "old-game", game());
  hooks.before_removal = [&] {
    fs::rename(layout_.runtime, dir_ / "old-runtime");
    fs::create_directory_symlink(outside(), layout_.runtime);
  };
  // The runtime folder is swapped for a link instead. The release record is already gone, but the
  // game files remain, because GameFiles is removed only after the runtime.
  EXPECT_EQ(run_game_uninstall(layout_, hooks).error(), kNotRegularFolderText);
  EXPECT_FALSE(fs::exists(game() / ".game-release.json"));
  EXPECT_TRUE(fs::exists(game() / "Game" / "torvi.exe")) << "GameFiles goes only after the runtime";
  EXPECT_EQ(canaries(), before_);
}

// A canary folder elsewhere, mounted into the game's trees.
class UninstallMountedCanaryTest : public UninstallTest {
 protected:
  void SetUp() override {
    UninstallTest::SetUp();
    std::string bytes(150000, '\0');
    // A 150000-byte varied pattern, so any partial overwrite or truncation shows up in the
    // snapshot.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 31 + (i >> 9));
    write_text(canary() / "canary.bin", bytes);
    write_text(canary() / "Game" / "torvi.exe", "the canary's own");
    // The canary holds the names a removal would delete, including a valid ownership record for
    // this root. Entering the mount would therefore destroy visible content.
    write_text(canary() / kOwnershipRecordName, ownership_record_json(path_text(layout_.root)));
    canary_before_ = tree_snapshot(canary());
  }
  fs::path canary() const { return dir_ / "mounted"; }
  // Every byte of the canary as it was (compared whole, not printed: it is large).
  void expect_canary_untouched() { EXPECT_TRUE(tree_snapshot(canary()) == canary_before_) << "the canary changed"; }

  std::map<std::string, std::string> canary_before_;
};

// A folder mounted inside the game folder, over it or inside the runtime is refused like a link
// before anything goes.
TEST_F(UninstallMountedCanaryTest, MountPointsInTheTreesAreRefusedBeforeAnythingIsRemoved) {
  TORVI_WITH_PRIVATE_MOUNTS();
  const std::pair<const char*, fs::path> targets[] = {
      {"inside the game's Game folder", game() / "Game" / "mnt"},
      {"over the game folder", game()},
      {"inside the runtime", layout_.runtime / "Runtime" / "mnt"},
      {"over the runtime folder", layout_.runtime},
  };
  for (const auto& [what, target] : targets) {
    SCOPED_TRACE(what);
    fs::remove_all(game());
    fs::remove_all(layout_.runtime);
    install_game();
    // The mount point must exist. For the two "over" targets, the folder is already there.
    fs::create_directories(target);
    const auto game_files = tree_snapshot(game());
    const auto runtime = tree_snapshot(layout_.runtime);
    {
      // The mount lives only inside this block, so the trees are compared afterwards without it.
      BindMount mount(canary(), target);
      if (!mount.error().empty()) GTEST_SKIP() << "bind mounts are not possible here: " << mount.error();
      EXPECT_EQ(run_game_uninstall(layout_).error(), kLinkedTreeText);
    }
    expect_untouched(game_files, runtime);
    expect_canary_untouched();
    EXPECT_EQ(canaries(), before_);
  }
}

// A mount that appears once the checks have passed is never entered by the removal: it is left
// as it is, and the uninstall reports what it could not remove.
TEST_F(UninstallMountedCanaryTest, AMountMadeAfterTheChecksIsLeftAloneAndReportedAsNotRemoved) {
  TORVI_WITH_PRIVATE_MOUNTS();
  constexpr const char* kGameFilesNotRemoved =
      "Some game files could not be removed. Close other programs using them and try Uninstall again.";
  constexpr const char* kRuntimeNotRemoved = "Some runtime files are in use. Close the game and retry Uninstall.";
  struct Case {
    const char* what;
    bool runtime_tree;  // mounted when the runtime folder is about to go, else the game folder
    fs::path target;
    const char* sentence;
  };
  const Case cases[] = {
      {"inside the runtime", true, layout_.runtime / "Runtime" / "mnt", kRuntimeNotRemoved},
      {"over the runtime folder", true, layout_.runtime, kRuntimeNotRemoved},
      {"inside the game's Game folder", false, game() / "Game" / "mnt", kGameFilesNotRemoved},
      {"over the game folder", false, game(), kGameFilesNotRemoved},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(game());
    fs::remove_all(layout_.runtime);
    install_game();
    std::optional<BindMount> mount;
    UninstallHooks hooks;
    // This is called with each tree just before it is emptied. The mount is made only for the tree
    // this case names.
    hooks.before_emptying = [&](const fs::path& tree) {
      if (tree != (c.runtime_tree ? layout_.runtime : game())) return;
      fs::create_directories(c.target);
      mount.emplace(canary(), c.target);
    };
    const Status removed = run_game_uninstall(layout_, hooks);
    // If the hook never saw the named tree, the case could not have tested a late mount.
    ASSERT_TRUE(mount) << "the removal never reached the tree";
    if (!mount->error().empty()) GTEST_SKIP() << "bind mounts are not possible here: " << mount->error();
    // The removal stops at the mount without entering it and reports the tree's sentence, either
    // the runtime one or the game-files one.
    EXPECT_EQ(removed.error(), c.sentence);
    // The mount is undone before the canary is checked, so the comparison reads the canary folder
    // itself.
    mount.reset();
    expect_canary_untouched();
    EXPECT_EQ(canaries(), before_);
  }

  // Over the game folder before its release record goes: the record's removal does not enter it.
  fs::remove_all(game());
  fs::remove_all(layout_.runtime);
  install_game();
  write_text(canary() / ".game-release.json", "the canary's record");
  canary_before_ = tree_snapshot(canary());
  std::optional<BindMount> mount;
  UninstallHooks hooks;
  // The mount goes over GameFiles before removal starts. Removing the release record fails without
  // deleting the canary's own .game-release.json.
  hooks.before_removal = [&] { mount.emplace(canary(), game()); };
  EXPECT_EQ(run_game_uninstall(layout_, hooks).error(),
            "Cannot unlock the game installation. Close the game and retry.");
  mount.reset();
  expect_canary_untouched();
  // Stopping at the release record means the runtime folder, record included, was never touched.
  EXPECT_TRUE(fs::exists(layout_.runtime / kOwnershipRecordName));
}

TEST_F(UninstallTest, ARuntimeFileThatCannotBeRemovedStopsBeforeTheRecordAndASecondUninstallCompletes) {
  install_game();
  const fs::path held = layout_.runtime / "Runtime" / "native" / "lib.so";
  // One unremovable file inside the runtime's native folder.
  set_immutable(held, true);
  // The run stops with the runtime sentence. The release record is already gone, while the
  // ownership record and the game files remain.
  EXPECT_EQ(run_game_uninstall(layout_).error(), "Some runtime files are in use. Close the game and retry Uninstall.");
  EXPECT_FALSE(fs::exists(game() / ".game-release.json")) << "the release record goes first";
  EXPECT_TRUE(fs::exists(layout_.runtime / kOwnershipRecordName)) << "the ownership record goes last";
  EXPECT_TRUE(fs::exists(game() / "Game" / "torvi.exe"));
  set_immutable(held, false);

  // Once the flag is cleared, a second run finishes from that partial state.
  ASSERT_TRUE(run_game_uninstall(layout_));
  EXPECT_FALSE(fs::exists(game()));
  EXPECT_FALSE(fs::exists(layout_.runtime));
  EXPECT_EQ(canaries(), before_);
}

TEST_F(UninstallTest, AGameFileThatCannotBeRemovedIsReportedAfterTheRuntimeIsGone) {
  install_game();
  const fs::path held = game() / "Game" / "Data" / "big.pak";
  // Here the unremovable file is in the game tree, which goes last.
  set_immutable(held, true);
  EXPECT_EQ(run_game_uninstall(layout_).error(),
            "Some game files could not be removed. Close other programs using them and try Uninstall again.");
  // The runtime folder is already gone when the game file fails, and the held file stays.
  EXPECT_FALSE(fs::exists(layout_.runtime));
  EXPECT_TRUE(fs::exists(held));
  set_immutable(held, false);
  ASSERT_TRUE(run_game_uninstall(layout_));
  EXPECT_FALSE(fs::exists(game()));
}

}  // namespace
}  // namespace torvi::game

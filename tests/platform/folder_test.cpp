/*
 * Tests the folder handle of platform/file.h and the mapping from failure sentences to a
 * FailureCause. Each HeldFolder test builds a small tree in a TempFolder, opens a Folder on it,
 * and often renames the path and puts a link in its place. It then checks that every make, write,
 * link, rename and removal stays in the directory the handle opened. Links at a name, ".." and
 * absolute or multi-part names are refused with an errno, and a tree removal stops at a mount
 * point. The mount test runs under TORVI_WITH_PRIVATE_MOUNTS and skips itself when no bind mount
 * can be made.
 */
#include "platform/file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>

#include "support/private_mounts.h"
#include "support/temp_folder.h"

namespace torvi::platform {
namespace {

namespace fs = std::filesystem;
using torvi::test_support::BindMount;
using torvi::test_support::read_text;
using torvi::test_support::tree_snapshot;
using torvi::test_support::write_text;

// The cause comes from the last system error in the sentence: the case with ENOSPC then EPERM
// gives not_writable. The two near-miss texts, one with its parenthesis unclosed and one with a
// letter before the number, must not count as an error text.
TEST(FailureCauseTest, ReadFromTheLastSystemErrorOfTheSentence) {
  const struct {
    std::string sentence;
    FailureCause cause;
  } cases[] = {
      {system_error_text(ENOSPC), FailureCause::no_space},
      {system_error_text(EDQUOT), FailureCause::no_space},
      {system_error_text(EROFS), FailureCause::not_writable},
      {"The update lock .launcher-update.lock cannot be used: " + system_error_text(EACCES),
       FailureCause::not_writable},
      {system_error_text(EPERM), FailureCause::not_writable},
      {system_error_text(ENOENT), FailureCause::other},
      {"An update backup failed verification.", FailureCause::other},
      {"Update failed: " + system_error_text(ENOSPC) + ". Recovery failed: " + system_error_text(EPERM),
       FailureCause::not_writable},
      {"No space left on device (os error 28", FailureCause::other},
      {"No space left on device (os error x28)", FailureCause::other},
      {"", FailureCause::other},
  };
  // The sentence is streamed with each check, so a failing case names itself in the output.
  for (const auto& c : cases) EXPECT_EQ(failure_cause_of(c.sentence), c.cause) << c.sentence;
}

// "." and a trailing slash are accepted, but a link anywhere on the path, a ".." segment and a
// relative path are all refused.
TEST(HeldFolder, OpensOnlyPathsWithoutALinkOnTheWay) {
  torvi::test_support::TempFolder dir;
  fs::create_directories(dir / "real" / "inner");
  fs::create_directory_symlink(dir / "real", dir / "link");
  EXPECT_TRUE(Folder::open_without_links(dir / "real" / "inner"));
  EXPECT_TRUE(Folder::open_without_links(dir.path().string() + "/real/./inner/"));
  for (const fs::path& refused :
       {dir / "link", dir / "link" / "inner", dir / "real" / ".." / "real", fs::path("relative/path")}) {
    auto opened = Folder::open_without_links(refused);
    ASSERT_FALSE(opened) << refused;
    const int error = opened.error().error;
    // Which errno comes back depends on where the refusal happens, so any of the three is
    // accepted.
    EXPECT_TRUE(error == ELOOP || error == ENOTDIR || error == EINVAL) << refused;
  }
  auto real = Folder::open_without_links(dir / "real");
  ASSERT_TRUE(real);
  // A held folder does not climb out through "..", whether alone or at the end of a longer name.
  EXPECT_FALSE(real->open_folder(".."));
  EXPECT_FALSE(real->open_folder("inner/.."));
}

// The removal deletes links as entries, whether they point to a folder, to a file or to nothing,
// and leaves their targets alone.
TEST(HeldFolder, RemovesATreeAndTheLinksInItButNothingTheyPointTo) {
  torvi::test_support::TempFolder dir;
  write_text(dir / "outside" / "keep.txt", "keep");
  write_text(dir / "tree" / "a" / "b" / "file.txt", "x");
  write_text(dir / "tree" / "top.txt", "y");
  fs::create_directory_symlink(dir / "outside", dir / "tree" / "a" / "folder-link");
  fs::create_symlink(dir / "outside" / "keep.txt", dir / "tree" / "file-link");
  fs::create_symlink(dir / "missing", dir / "tree" / "a" / "b" / "dangling");
  auto parent = Folder::open_without_links(dir.path());
  ASSERT_TRUE(parent);
  ASSERT_TRUE(parent->remove_tree("tree"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "tree")));
  EXPECT_EQ(read_text(dir / "outside" / "keep.txt"), "keep");
  // Gone already counts as removed; a link named like the tree goes as a link.
  EXPECT_TRUE(parent->remove_tree("tree"));
  fs::create_directory_symlink(dir / "outside", dir / "tree");
  // With "tree" now a link to outside, the link itself is removed and outside/keep.txt stays.
  ASSERT_TRUE(parent->remove_tree("tree"));
  EXPECT_EQ(read_text(dir / "outside" / "keep.txt"), "keep");
  // An absent name reports ENOENT through the error of lstat_info.
  EXPECT_EQ(parent->lstat_info("tree").error().error, ENOENT);
}

TEST(HeldFolder, AnOpenedFolderKeepsItsTreeWhenItsPathIsSwappedForALink) {
  torvi::test_support::TempFolder dir;
  write_text(dir / "tree" / "inner" / "file.txt", "x");
  write_text(dir / "outside" / "inner" / "keep.txt", "keep");
  auto tree = Folder::open_without_links(dir / "tree");
  ASSERT_TRUE(tree);
  // The handle opened before the rename, so it now refers to "moved". The new link at the old path
  // must not be followed by later calls.
  fs::rename(dir / "tree", dir / "moved");
  fs::create_directory_symlink(dir / "outside", dir / "tree");
  // "inner" is looked up in the held directory, so moved/inner goes while outside/inner survives.
  ASSERT_TRUE(tree->remove_tree("inner"));
  EXPECT_FALSE(fs::exists(dir / "moved" / "inner"));
  EXPECT_EQ(read_text(dir / "outside" / "inner" / "keep.txt"), "keep");
}

// Everything made, written, linked, renamed or removed through a held folder stays in that
// folder after its path was swapped for a link to another one.
TEST(HeldFolder, WorksInsideTheFolderItHoldsAfterItsPathIsSwappedForALink) {
  torvi::test_support::TempFolder dir;
  write_text(dir / "outside" / "old.bin", "outside");
  write_text(dir / "held" / "old.bin", "held");
  auto held = Folder::open(dir / "held");
  ASSERT_TRUE(held);
  // From here on, every call through held or sub must act on "moved", never on "outside".
  fs::rename(dir / "held", dir / "moved");
  fs::create_directory_symlink(dir / "outside", dir / "held");

  ASSERT_TRUE(held->create_folder("sub"));
  auto sub = held->open_folder("sub");
  ASSERT_TRUE(sub);
  {
    // Scoped so the file is flushed and closed before it is linked and renamed.
    auto file = sub->open_write("new.tmp", WriteMode::keep, 0600, Creation::new_only);
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->write_all("fresh"));
    ASSERT_TRUE(file->flush());
  }
  // The hard link crosses handles, from sub into held, under a new name.
  ASSERT_TRUE(sub->hard_link("new.tmp", *held, "second.tmp"));
  // This replaces moved/old.bin, so its text becomes "fresh".
  ASSERT_TRUE(sub->rename_replace("new.tmp", *held, "old.bin"));
  ASSERT_TRUE(held->remove_file("second.tmp"));
  ASSERT_TRUE(held->flush());
  EXPECT_EQ(read_text(dir / "moved" / "old.bin"), "fresh");
  // The size is 5, the length of "fresh". There is 1 link because second.tmp was removed and
  // new.tmp was renamed away.
  EXPECT_EQ(held->lstat_info("old.bin")->size, 5u);
  EXPECT_EQ(held->lstat_info("old.bin")->links, 1u);
  auto names = held->list().names;
  std::sort(names.begin(), names.end());
  // list() order is not fixed, so the names are sorted before comparing.
  EXPECT_EQ(names, (std::vector<std::string>{"old.bin", "sub"}));
  // The folder the link names is as it was.
  EXPECT_EQ(read_text(dir / "outside" / "old.bin"), "outside");
  // "outside" still holds exactly one entry, so nothing made through the handle leaked into it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "outside"), fs::directory_iterator()), 1);
}

TEST(HeldFolder, NeverFollowsALinkAtANameItWritesOrOpensAsAFolder) {
  torvi::test_support::TempFolder dir;
  write_text(dir / "outside" / "target.bin", "outside");
  fs::create_directories(dir / "held");
  fs::create_symlink(dir / "outside" / "target.bin", dir / "held" / "file-link");
  fs::create_symlink(dir / "outside" / "absent.bin", dir / "held" / "dangling");
  fs::create_directory_symlink(dir / "outside", dir / "held" / "folder-link");
  auto held = Folder::open(dir / "held");
  ASSERT_TRUE(held);
  for (const char* name : {"file-link", "dangling"}) {
    for (WriteMode mode : {WriteMode::keep, WriteMode::append}) {
      // Both keep and append fail with ELOOP, even for the dangling link, so no file is ever
      // created at a link's target.
      auto file = held->open_write(name, mode);
      ASSERT_FALSE(file) << name;
      EXPECT_EQ(file.error().error, ELOOP) << name;
    }
    // After the refusals the name is still a link, untouched.
    EXPECT_EQ(held->lstat_info(name)->kind, EntryKind::link) << name;
  }
  // A folder link is refused as ELOOP or ENOTDIR, depending on where the check trips.
  const int refused = held->open_folder("folder-link").error().error;
  EXPECT_TRUE(refused == ELOOP || refused == ENOTDIR) << refused;
  // Creating a folder where a link already stands reports EEXIST instead of creating anything
  // through the link.
  EXPECT_EQ(held->create_folder("folder-link").error().error, EEXIST);
  EXPECT_EQ(held->create_folder("dangling").error().error, EEXIST);
  // A link is renamed and removed as a name, and a hard link of it is a link again.
  ASSERT_TRUE(held->hard_link("file-link", *held, "second-link"));
  EXPECT_EQ(held->lstat_info("second-link")->kind, EntryKind::link);
  ASSERT_TRUE(held->rename_replace("second-link", *held, "renamed-link"));
  ASSERT_TRUE(held->remove_file("renamed-link"));
  ASSERT_TRUE(held->remove_file("file-link"));
  // The folder link is removed as a file entry, and the folder it names stays.
  EXPECT_TRUE(held->remove_file("folder-link"));
  EXPECT_EQ(read_text(dir / "outside" / "target.bin"), "outside");
  // absent.bin was never created by the refused writes at "dangling".
  EXPECT_FALSE(fs::exists(dir / "outside" / "absent.bin"));
  // Only plain names of the folder itself.
  for (const std::string name : {"", ".", "..", "../outside", "sub/name"}) {
    EXPECT_EQ(held->open_folder(name).error().error, EINVAL) << name;
    EXPECT_EQ(held->open_write(name, WriteMode::keep).error().error, EINVAL) << name;
    EXPECT_EQ(held->remove_file(name).error().error, EINVAL) << name;
    EXPECT_EQ(held->rename_replace(name, *held, "x").error(), system_error_text(EINVAL)) << name;
    EXPECT_EQ(held->hard_link(name, *held, "x").error(), system_error_text(EINVAL)) << name;
  }
  // A well-formed but absent name reports ENOENT, not EINVAL.
  EXPECT_EQ(held->remove_file("absent").error().error, ENOENT);
}

// Unlike the single-name calls, open_no_follow_below takes a relative path with several parts.
// Only its last part is checked for being a link here.
TEST(HeldFolder, OpensAPathBelowItForReadingWithoutFollowingALinkAtItsEnd) {
  torvi::test_support::TempFolder dir;
  write_text(dir / "held" / "sub" / "file.bin", "inside");
  write_text(dir / "outside.bin", "outside");
  fs::create_symlink(dir / "outside.bin", dir / "held" / "sub" / "link");
  auto held = Folder::open(dir / "held");
  ASSERT_TRUE(held);
  auto file = held->open_no_follow_below("sub/file.bin");
  ASSERT_TRUE(file);
  char bytes[16];
  // The buffer holds 16 bytes, but read returns the 6 bytes of "inside", the whole file.
  EXPECT_EQ(file->read(bytes).value(), 6u);
  EXPECT_EQ(std::string(bytes, 6), "inside");
  // The last part "sub/link" is a link, so ELOOP is returned even though its target exists.
  EXPECT_EQ(held->open_no_follow_below("sub/link").error().error, ELOOP);
  EXPECT_EQ(held->open_no_follow_below("sub/absent").error().error, ENOENT);
  // Only paths below the folder: an absolute one would leave it.
  EXPECT_EQ(held->open_no_follow_below(dir / "outside.bin").error().error, EINVAL);
  EXPECT_EQ(held->open_no_follow_below("").error().error, EINVAL);
}

// A folder mounted from elsewhere is another mount than the folder that holds it, though a bind
// mount shows the same device: no removal enters it, whether it lies inside the tree or over the
// tree itself, and a file mounted over a file stays as well. The removal fails there; nothing
// of what is mounted changes.
TEST(HeldFolder, RemovesNothingThroughAMountPoint) {
  // Mounts made here must not outlive the test or show outside it.
  TORVI_WITH_PRIVATE_MOUNTS();
  torvi::test_support::TempFolder dir;
  // The canary is large and nested, so any partial removal through a mount shows up in the
  // snapshot taken at 203.
  write_text(dir / "canary" / "keep.bin", std::string(150000, 'c'));
  write_text(dir / "canary" / "inner" / "more.txt", "more");
  write_text(dir / "tree" / "a" / "file.txt", "x");
  write_text(dir / "tree" / "plain.txt", "plain");
  fs::create_directories(dir / "tree" / "mnt");
  const auto canary = tree_snapshot(dir / "canary");
  auto top = Folder::open(dir.path());
  ASSERT_TRUE(top);
  {
    BindMount inside(dir / "canary", dir / "tree" / "mnt");
    // Bind mounts need rights the test may lack, so it skips instead of failing.
    if (!inside.error().empty()) GTEST_SKIP() << "bind mounts are not possible here: " << inside.error();
    auto tree = top->open_folder("tree");
    ASSERT_TRUE(tree);
    auto mounted = tree->lstat_info("mnt");
    ASSERT_TRUE(mounted);
    // The two info records differ in mount, though both may show the same device.
    EXPECT_FALSE(on_same_mount(*mounted, *tree->info()));
    // open_folder_same_mount refuses the mount point with EXDEV, while the plain open_folder on
    // 216 enters it.
    EXPECT_EQ(tree->open_folder_same_mount("mnt").error().error, EXDEV);
    EXPECT_TRUE(tree->open_folder_same_mount("a"));
    EXPECT_TRUE(tree->open_folder("mnt")) << "a plain open enters it";
    // The whole removal fails with the text of EXDEV once it reaches "mnt".
    EXPECT_EQ(top->remove_tree("tree").error(), system_error_text(EXDEV));
    EXPECT_TRUE(tree_snapshot(dir / "canary") == canary) << "the canary changed";
  }
  {
    // Here the canary is mounted over the tree itself, so the removal must refuse at the top.
    BindMount over(dir / "canary", dir / "tree");
    ASSERT_EQ(over.error(), "");
    EXPECT_EQ(top->remove_tree("tree").error(), system_error_text(EXDEV));
    EXPECT_TRUE(tree_snapshot(dir / "canary") == canary) << "the canary changed";
  }
  {
    // The first removal may have taken the names listed before the mount point.
    write_text(dir / "tree" / "plain.txt", "plain");
    // A file is mounted over a file. Removing the name under it reports EBUSY instead of EXDEV.
    BindMount file(dir / "canary" / "inner" / "more.txt", dir / "tree" / "plain.txt");
    ASSERT_EQ(file.error(), "");
    EXPECT_EQ(top->remove_tree("tree").error(), system_error_text(EBUSY));
    EXPECT_TRUE(tree_snapshot(dir / "canary") == canary) << "the canary changed";
  }
  // Once nothing is mounted there, the tree goes.
  EXPECT_TRUE(top->remove_tree("tree"));
  EXPECT_FALSE(fs::exists(dir / "tree"));
  EXPECT_TRUE(tree_snapshot(dir / "canary") == canary) << "the canary changed";
}

}  // namespace
}  // namespace torvi::platform

#include "platform/folder.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "fakes/temp_folder.h"

namespace torvi::platform {
namespace {

namespace fs = std::filesystem;
using torvi::testing::read_text;
using torvi::testing::write_text;

TEST(OpenFolder, OpensOnlyPathsWithoutALinkOnTheWay) {
  torvi::testing::TempFolder dir;
  fs::create_directories(dir / "real" / "inner");
  fs::create_directory_symlink(dir / "real", dir / "link");
  EXPECT_TRUE(OpenFolder::open(dir / "real" / "inner"));
  EXPECT_TRUE(OpenFolder::open(dir.path().string() + "/real/./inner/"));
  for (const fs::path& refused : {dir / "link", dir / "link" / "inner", dir / "real" / ".." / "real",
                                  fs::path("relative/path")}) {
    auto opened = OpenFolder::open(refused);
    ASSERT_FALSE(opened) << refused;
    EXPECT_TRUE(opened.error() == ELOOP || opened.error() == ENOTDIR || opened.error() == EINVAL) << refused;
  }
  auto real = OpenFolder::open(dir / "real");
  ASSERT_TRUE(real);
  EXPECT_FALSE(real->open_folder(".."));
  EXPECT_FALSE(real->open_folder("inner/.."));
}

TEST(OpenFolder, RemovesATreeAndTheLinksInItButNothingTheyPointTo) {
  torvi::testing::TempFolder dir;
  write_text(dir / "outside" / "keep.txt", "keep");
  write_text(dir / "tree" / "a" / "b" / "file.txt", "x");
  write_text(dir / "tree" / "top.txt", "y");
  fs::create_directory_symlink(dir / "outside", dir / "tree" / "a" / "folder-link");
  fs::create_symlink(dir / "outside" / "keep.txt", dir / "tree" / "file-link");
  fs::create_symlink(dir / "missing", dir / "tree" / "a" / "b" / "dangling");
  auto parent = OpenFolder::open(dir.path());
  ASSERT_TRUE(parent);
  ASSERT_TRUE(parent->remove_tree("tree"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "tree")));
  EXPECT_EQ(read_text(dir / "outside" / "keep.txt"), "keep");
  // Gone already counts as removed; a link named like the tree goes as a link.
  EXPECT_TRUE(parent->remove_tree("tree"));
  fs::create_directory_symlink(dir / "outside", dir / "tree");
  ASSERT_TRUE(parent->remove_tree("tree"));
  EXPECT_EQ(read_text(dir / "outside" / "keep.txt"), "keep");
  EXPECT_EQ(parent->kind("tree").value(), std::nullopt);
}

TEST(OpenFolder, AnOpenedFolderKeepsItsTreeWhenItsPathIsSwappedForALink) {
  torvi::testing::TempFolder dir;
  write_text(dir / "tree" / "inner" / "file.txt", "x");
  write_text(dir / "outside" / "inner" / "keep.txt", "keep");
  auto tree = OpenFolder::open(dir / "tree");
  ASSERT_TRUE(tree);
  fs::rename(dir / "tree", dir / "moved");
  fs::create_directory_symlink(dir / "outside", dir / "tree");
  ASSERT_TRUE(tree->remove_tree("inner"));
  EXPECT_FALSE(fs::exists(dir / "moved" / "inner"));
  EXPECT_EQ(read_text(dir / "outside" / "inner" / "keep.txt"), "keep");
}

}  // namespace
}  // namespace torvi::platform

// The temporary folder's tree snapshot: what the tests that say a step "touches nothing" compare.
#include "support/temp_folder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>

namespace torvi::test_support {
namespace {

namespace fs = std::filesystem;

// Each case rebuilds the same tree, takes a snapshot, makes one change and expects the snapshot to
// differ. The test then checks the exact snapshot of the arranged tree, and that a missing folder
// gives an empty map.
TEST(TreeSnapshot, SeesEveryEntryMadeRemovedOrChanged) {
  TempFolder temp;
  const fs::path tree = temp / "tree";
  // The tree is removed first so that every case starts from the same state, whatever the previous
  // case changed.
  auto arrange = [&] {
    fs::remove_all(tree);
    write_text(tree / "file.txt", "text");
    write_text(tree / "sub" / "inner.txt", "inner");
    fs::create_directories(tree / "empty");
    // The relative target "file.txt" is stored as "-> file.txt" and never followed.
    fs::create_symlink("file.txt", tree / "link");
  };
  const struct {
    const char* what;
    std::function<void()> change;
  } cases[] = {
      {"an empty folder made", [&] { fs::create_directory(tree / "new"); }},
      {"an empty folder made inside another", [&] { fs::create_directory(tree / "sub" / "new"); }},
      {"an empty folder removed", [&] { fs::remove(tree / "empty"); }},
      {"an empty folder replaced by an empty file",
       [&] {
         // The key goes from "empty/" to "empty", with empty content both times, so only the
         // trailing slash tells a folder from a file.
         fs::remove(tree / "empty");
         write_text(tree / "empty", "");
       }},
      {"a file made", [&] { write_text(tree / "sub" / "new.txt", ""); }},
      {"a file removed", [&] { fs::remove(tree / "sub" / "inner.txt"); }},
      {"a file changed", [&] { write_text(tree / "file.txt", "other"); }},
      {"a link pointed elsewhere",
       [&] {
         fs::remove(tree / "link");
         fs::create_symlink("sub", tree / "link");
       }},
      {"a FIFO made", [&] { ASSERT_EQ(::mkfifo((tree / "fifo").c_str(), 0600), 0); }},
  };
  for (const auto& c : cases) {
    // Names the case in any failure reported inside this loop iteration.
    SCOPED_TRACE(c.what);
    arrange();
    const auto before = tree_snapshot(tree);
    c.change();
    EXPECT_NE(tree_snapshot(tree), before);
  }

  arrange();
  const std::map<std::string, std::string> expected = {
      {"empty/", ""}, {"file.txt", "text"}, {"link", "-> file.txt"}, {"sub/", ""}, {"sub/inner.txt", "inner"}};
  EXPECT_EQ(tree_snapshot(tree), expected);
  EXPECT_TRUE(tree_snapshot(temp / "missing").empty());
}

}  // namespace
}  // namespace torvi::test_support

// The tray icon's theme folder: every render in its place, files rewritten only when their bytes
// differ, and a failure reported rather than half a theme left unnoticed.
#include "shell/icon_theme.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/temp_folder.h"

namespace fs = std::filesystem;

namespace torvi::shell {
namespace {

using test_support::read_text;

class IconTheme : public ::testing::Test {
 protected:
  static ino_t inode(const fs::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
  }
  fs::path file(int size) const {
    const std::string folder = std::to_string(size) + "x" + std::to_string(size);
    return root_ / "icons" / "hicolor" / folder / "apps" / "com.example.app.png";
  }

  const std::vector<std::uint8_t> small_ = {0x89, 'P', 'N', 'G', 1};
  const std::vector<std::uint8_t> middle_ = {0x89, 'P', 'N', 'G', 3, 3, 3};
  const std::vector<std::uint8_t> large_ = {0x89, 'P', 'N', 'G', 2, 2};
  const std::vector<config::IconImage> images_ = {{16, small_}, {32, middle_}, {64, large_}};
  test_support::TempFolder temp_;
  fs::path root_ = temp_.path();
};

TEST_F(IconTheme, WritesMissingFilesAndOnlyThoseWhoseBytesDiffer) {
  const fs::path folder = root_ / "icons";
  ASSERT_TRUE(write_icon_theme(folder, "com.example.app", images_));
  EXPECT_EQ(read_text(file(16)), std::string(small_.begin(), small_.end()));
  EXPECT_EQ(read_text(file(64)), std::string(large_.begin(), large_.end()));

  // Same bytes: the file stays the one a host may have open; other bytes (a cut file, an older
  // picture) are replaced through a rename.
  const ino_t kept = inode(file(16));
  std::ofstream(file(64), std::ios::binary | std::ios::trunc) << "\x89PNG";
  const ino_t cut = inode(file(64));
  ASSERT_TRUE(write_icon_theme(folder, "com.example.app", images_));
  EXPECT_EQ(inode(file(16)), kept);
  EXPECT_NE(inode(file(64)), cut);
  EXPECT_EQ(read_text(file(64)), std::string(large_.begin(), large_.end()));

  std::vector<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file()) names.push_back(fs::relative(entry.path(), folder).string());
  }
  std::sort(names.begin(), names.end());
  // A render of twice another's size serves that size at scale 2 as well; no temporary is left.
  EXPECT_EQ(names, (std::vector<std::string>{
                       "hicolor/16x16/apps/com.example.app.png", "hicolor/16x16@2/apps/com.example.app.png",
                       "hicolor/32x32/apps/com.example.app.png", "hicolor/32x32@2/apps/com.example.app.png",
                       "hicolor/64x64/apps/com.example.app.png"}));
  EXPECT_EQ(read_text(folder / "hicolor/16x16@2/apps/com.example.app.png"),
            std::string(middle_.begin(), middle_.end()));
  EXPECT_EQ(read_text(folder / "hicolor/32x32@2/apps/com.example.app.png"), std::string(large_.begin(), large_.end()));
}

TEST_F(IconTheme, AFolderThatCannotBeMadeOrAFileThatCannotBeReplacedFails) {
  // A file where the size's folder belongs.
  const fs::path folder = root_ / "icons";
  fs::create_directories(folder / "hicolor");
  std::ofstream(folder / "hicolor" / "16x16") << "x";
  auto blocked = write_icon_theme(folder, "com.example.app", images_);
  ASSERT_FALSE(blocked);
  EXPECT_NE(blocked.error().find((folder / "hicolor" / "16x16").string()), std::string::npos) << blocked.error();

  // A folder where the picture belongs: the rename onto it fails and the temporary goes again.
  fs::remove(folder / "hicolor" / "16x16");
  fs::create_directories(file(16));
  auto refused = write_icon_theme(folder, "com.example.app", images_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().rfind("The tray icon's theme file " + file(16).string() + " could not be written: ", 0), 0u)
      << refused.error();
  EXPECT_EQ(std::distance(fs::directory_iterator(file(16).parent_path()), fs::directory_iterator()), 1);
}

TEST_F(IconTheme, TheFolderIsTheLaunchersOwnUnderLocalAppData) {
  const char* before = std::getenv("LOCALAPPDATA");
  const std::string saved = before != nullptr ? before : "";
  ::setenv("LOCALAPPDATA", root_.c_str(), 1);
  auto folder = icon_theme_folder();
  if (before != nullptr) {
    ::setenv("LOCALAPPDATA", saved.c_str(), 1);
  } else {
    ::unsetenv("LOCALAPPDATA");
  }
  ASSERT_TRUE(folder) << folder.error();
  EXPECT_EQ(*folder, fs::canonical(root_) / "torvi-kalde" / "icons");
}

}  // namespace
}  // namespace torvi::shell

#include "platform/profile.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/temp_folder.h"

namespace torvi::platform {
namespace {

namespace fs = std::filesystem;
using torvi::test_support::TempFolder;
using torvi::test_support::write_text;

TEST(ProfileTest, ExecutableMagicIsTheElfHeader) {
  EXPECT_TRUE(
      has_executable_magic(std::string_view("\x7f"
                                            "ELF\x02\x01",
                                            6)));
  EXPECT_TRUE(
      has_executable_magic(std::string_view("\x7f"
                                            "ELF",
                                            4)));
  EXPECT_FALSE(has_executable_magic("MZ\x90"));
  EXPECT_FALSE(
      has_executable_magic(std::string_view("\x7f"
                                            "EL",
                                            3)));
  EXPECT_FALSE(
      has_executable_magic(std::string_view("\x7f"
                                            "elf",
                                            4)));
  EXPECT_FALSE(has_executable_magic(""));
}

TEST(ProfileTest, MakeExecutableSetsTheModeOnTheFileItselfNeverThroughALink) {
  TempFolder temp;
  write_text(temp / "tool.exe", "x");
  fs::permissions(temp / "tool.exe", fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_TRUE(make_executable(temp / "tool.exe"));
  EXPECT_EQ(fs::status(temp / "tool.exe").permissions(), kExecutableMode);

  write_text(temp / "target", "y");
  fs::permissions(temp / "target", fs::perms::owner_read);
  fs::create_symlink(temp / "target", temp / "link.exe");
  EXPECT_FALSE(make_executable(temp / "link.exe"));
  EXPECT_EQ(fs::status(temp / "target").permissions(), fs::perms::owner_read);

  fs::create_directory(temp / "folder.exe");
  EXPECT_FALSE(make_executable(temp / "folder.exe"));
  EXPECT_FALSE(make_executable(temp / "missing.exe"));
}

}  // namespace
}  // namespace torvi::platform

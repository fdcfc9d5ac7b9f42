/*
 * Tests has_executable_magic, which accepts a byte string only when it starts with the four ELF
 * header bytes. Also tests make_executable, which sets kExecutableMode on a regular file and fails
 * on a link, a folder or a missing path.
 */
#include "platform/profile.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string_view>
#include <utility>

#include "support/temp_folder.h"

namespace torvi::platform {
namespace {

namespace fs = std::filesystem;
using torvi::test_support::TempFolder;
using torvi::test_support::write_text;

TEST(ProfileTest, ExecutableMagicIsTheElfHeader) {
  // \177 is the byte 0x7f; an octal escape ends after three digits, so "ELF" stays letters.
  const std::pair<std::string_view, bool> cases[] = {
      {"\177ELF\x02\x01", true}, {"\177ELF", true},  {"MZ\x90", false},
      {"\177EL", false},         {"\177elf", false}, {"", false},
  };
  // The four header bytes alone are enough. Three bytes, lowercase letters or an empty string are
  // not.
  for (const auto& [bytes, executable] : cases) EXPECT_EQ(has_executable_magic(bytes), executable) << bytes;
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
  // A link to a file is refused, and its target keeps owner_read only, as 534 checks.
  EXPECT_FALSE(make_executable(temp / "link.exe"));
  EXPECT_EQ(fs::status(temp / "target").permissions(), fs::perms::owner_read);

  fs::create_directory(temp / "folder.exe");
  EXPECT_FALSE(make_executable(temp / "folder.exe"));
  EXPECT_FALSE(make_executable(temp / "missing.exe"));
}

}  // namespace
}  // namespace torvi::platform

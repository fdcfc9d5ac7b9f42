/*
 * Tests verify_staged_artifact, which checks a downloaded file against its manifest entry for
 * size, SHA-256 digest and an ELF header. Each case pairs a path with an entry and the exact error
 * expected. Failures to open the file come back as the system's own error text.
 */
#include "update/stage.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/crypto.h"
#include "support/temp_folder.h"

namespace torvi::update {
namespace {

namespace fs = std::filesystem;

TEST(StagedArtifact, SizeDigestAndExecutableHeader) {
  torvi::test_support::TempFolder dir;
  // The literal is split because "\x7fELF" would read E and F as further hex digits. The count 4
  // keeps the magic's four bytes, and the padding makes 2048 bytes.
  const std::string elf = std::string(
                              "\x7f"
                              "ELF",
                              4) +
                          std::string(2044, 'x');
  const std::string not_elf = "MZ" + std::string(2046, 'x');
  torvi::test_support::write_text(dir / "Launcher.exe", elf);
  torvi::test_support::write_text(dir / "other.exe", not_elf);
  fs::create_directories(dir / "folder");
  const Artifact good{"Launcher.exe", elf.size(), crypto::sha256_hex(elf)};
  const std::string mismatch = "Launcher.exe failed verification. Nothing was installed.";
  struct Case {
    const char* what;
    fs::path path;
    Artifact artifact;
    std::string expected;
  };
  const Case cases[] = {
      {"the file of the entry", dir / "Launcher.exe", good, ""},
      {"another size", dir / "Launcher.exe", {"Launcher.exe", elf.size() + 1, good.sha256}, mismatch},
      {"another digest", dir / "Launcher.exe", {"Launcher.exe", elf.size(), crypto::sha256_hex(not_elf)}, mismatch},
      {"no executable header",
       dir / "other.exe",
       {"Launcher.exe", not_elf.size(), crypto::sha256_hex(not_elf)},
       "The downloaded file is not a Linux executable."},
      {"no file", dir / "missing.exe", good, "No such file or directory (os error 2)"},
      {"a folder", dir / "folder", good, "Is a directory (os error 21)"},
  };
  for (const Case& c : cases) {
    auto verified = verify_staged_artifact(c.path, c.artifact);
    if (c.expected.empty()) {
      EXPECT_TRUE(verified) << c.what << ": " << verified.error();
    } else {
      ASSERT_FALSE(verified) << c.what;
      EXPECT_EQ(verified.error(), c.expected) << c.what;
    }
  }
  // A link is followed to the file it names.
  fs::create_symlink(dir / "Launcher.exe", dir / "link.exe");
  // A symbolic link is checked as the file it points to, so the same entry verifies.
  EXPECT_TRUE(verify_staged_artifact(dir / "link.exe", good));
}

}  // namespace
}  // namespace torvi::update

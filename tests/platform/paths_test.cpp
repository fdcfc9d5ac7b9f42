/*
 * Tests the user-folder lookups of platform/paths.h by setting HOME, LOCALAPPDATA, XDG_DATA_HOME,
 * XDG_CONFIG_HOME and ProgramFiles through ScopedEnv. The fixture makes a fresh temporary root
 * with a home tree, a data folder and "linked-local", a link to real/local. Results can then be
 * compared with canonical paths inside the root, and TearDown removes it.
 */
#include "platform/paths.h"
#include "support/scoped_env.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace torvi::platform {
namespace {

namespace fs = std::filesystem;

using torvi::test_support::ScopedEnv;

class PathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in place, so the pattern must be a writable string, hence
    // pattern.data().
    std::string pattern = (fs::temp_directory_path() / "torvi-paths-XXXXXX").string();
    root_ = fs::path(::mkdtemp(pattern.data()));
    // The root is made canonical because the temporary folder may itself sit behind a link, and
    // results come back canonical.
    root_ = fs::canonical(root_);
    fs::create_directories(root_ / "home/.local/share");
    fs::create_directories(root_ / "real/local");
    fs::create_directories(root_ / "xdg-data");
    fs::create_directory_symlink(root_ / "real/local", root_ / "linked-local");
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_;
};

// LOCALAPPDATA wins when not empty, then an absolute XDG_DATA_HOME, then HOME/.local/share. The
// result is canonical, so linked-local becomes real/local and "xdg-data/" loses its slash. An
// empty LOCALAPPDATA or a relative XDG_DATA_HOME is skipped.
TEST_F(PathsTest, LocalAppDataPrefersLocalAppDataThenXdgThenHomeAndIsCanonical) {
  ScopedEnv home("HOME", (root_ / "home").string());
  struct Case {
    std::optional<std::string> local, xdg;
    fs::path expected;
  } cases[] = {
      {(root_ / "linked-local").string(), (root_ / "xdg-data").string(), root_ / "real/local"},
      {std::nullopt, (root_ / "xdg-data").string(), root_ / "xdg-data"},
      {"", (root_ / "xdg-data/").string(), root_ / "xdg-data"},
      {std::nullopt, "relative/data", root_ / "home/.local/share"},
      {std::nullopt, std::nullopt, root_ / "home/.local/share"},
  };
  for (const auto& c : cases) {
    // These are set for this case only, so one case's values do not carry into the next.
    ScopedEnv local("LOCALAPPDATA", c.local);
    ScopedEnv xdg("XDG_DATA_HOME", c.xdg);
    auto folder = local_app_data();
    ASSERT_TRUE(folder) << folder.error();
    EXPECT_EQ(*folder, c.expected);
  }
}

TEST_F(PathsTest, LocalAppDataThatDoesNotExistYetIsCreatedPrivate) {
  ScopedEnv local("LOCALAPPDATA", (root_ / "missing/AppData/Local").string());
  auto folder = local_app_data();
  ASSERT_TRUE(folder) << folder.error();
  EXPECT_EQ(*folder, root_ / "missing/AppData/Local");
  // Every level created on the way gets mode 0700, not just the last one.
  for (const fs::path level : {"missing", "missing/AppData", "missing/AppData/Local"}) {
    EXPECT_EQ(fs::status(root_ / level).permissions() & fs::perms::all, fs::perms::owner_all) << level;
  }
  // One that cannot be created (a file stands in the way) is still an error.
  std::ofstream(root_ / "plain-file") << "x";
  ScopedEnv blocked("LOCALAPPDATA", (root_ / "plain-file/Local").string());
  EXPECT_FALSE(local_app_data());
}

// HOME names a folder that does not exist yet, so the whole .local/share chain is made private.
TEST_F(PathsTest, MissingXdgDataFolderOfAFreshAccountIsCreatedPrivate) {
  ScopedEnv home("HOME", (root_ / "fresh").string());
  ScopedEnv local("LOCALAPPDATA", std::nullopt);
  ScopedEnv xdg("XDG_DATA_HOME", std::nullopt);
  auto folder = local_app_data();
  ASSERT_TRUE(folder) << folder.error();
  EXPECT_EQ(*folder, root_ / "fresh/.local/share");
  EXPECT_EQ(fs::status(*folder).permissions() & fs::perms::all, fs::perms::owner_all);
}

// Only an absolute XDG_CONFIG_HOME is used. Unset, relative and empty values all fall back to
// HOME/.config.
TEST_F(PathsTest, RoamingAppDataIsXdgConfigHomeOrHomeConfig) {
  ScopedEnv home("HOME", (root_ / "home").string());
  {
    ScopedEnv xdg("XDG_CONFIG_HOME", (root_ / "cfg").string());
    EXPECT_EQ(roaming_app_data().value(), root_ / "cfg");
  }
  for (std::optional<std::string> value :
       {std::optional<std::string>(), std::optional<std::string>("rel/cfg"), std::optional<std::string>("")}) {
    ScopedEnv xdg("XDG_CONFIG_HOME", value);
    EXPECT_EQ(roaming_app_data().value(), root_ / "home/.config");
  }
}

// An empty ProgramFiles counts as unset and gives no path.
TEST_F(PathsTest, ProgramFilesOnlyWhenSet) {
  {
    ScopedEnv env("ProgramFiles", std::nullopt);
    EXPECT_FALSE(program_files());
  }
  {
    ScopedEnv env("ProgramFiles", "");
    EXPECT_FALSE(program_files());
  }
  ScopedEnv env("ProgramFiles", "/opt/programs");
  EXPECT_EQ(program_files(), fs::path("/opt/programs"));
}

TEST_F(PathsTest, CanonicalPathResolvesLinksAndRefusesMissingPaths) {
  // The link is resolved before "..", so linked-local/.. is root_ and the result is real/local.
  EXPECT_EQ(canonical_path(root_ / "linked-local/../local").value(), root_ / "real/local");
  auto missing = canonical_path(root_ / "nope");
  ASSERT_FALSE(missing);
  // The error text names the missing path.
  EXPECT_NE(missing.error().find((root_ / "nope").string()), std::string::npos);
}

TEST_F(PathsTest, CurrentExecutableIsThisTestProgram) {
  auto exe = current_executable();
  ASSERT_TRUE(exe) << exe.error();
  EXPECT_TRUE(exe->is_absolute());
  // equivalent compares the files themselves, so the path need not match /proc/self/exe as text.
  EXPECT_TRUE(fs::equivalent(*exe, "/proc/self/exe"));
}

}  // namespace
}  // namespace torvi::platform

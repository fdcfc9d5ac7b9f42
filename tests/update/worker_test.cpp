/*
 * Tests the argument checks that decide whether a process runs as an update worker or as a
 * recovery-failure report, the parser for the launcher pid a worker is given, and
 * resolve_update_stage. The role checks look only at the argument right after the program, and the
 * pid must be plain decimal within 32 bits. A stage must first pass a name rule, then be a real
 * directory reached through no symlink or mount, both at the updates folder and at the stage
 * itself.
 */
#include "update/worker.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/files.h"
#include "support/private_mounts.h"
#include "support/temp_folder.h"

namespace torvi::update {
namespace {

namespace fs = std::filesystem;
using torvi::test_support::TempFolder;
using torvi::test_support::write_text;

// Only an exact, case-sensitive flag in position 1 makes a worker, and the arguments after it are
// not checked. The flag counts neither as the program itself nor after another argument.
TEST(UpdateWorkerRoleTest, OnlyAnExactFlagRightAfterTheProgram) {
  struct Case {
    std::vector<std::string> args;
    bool worker;
  } cases[] = {
      {{"Launcher.exe", "--apply-launcher-update"}, true},
      {{"Launcher.exe", "--recover-launcher-update", "1", "Launcher.exe"}, true},
      {{"Launcher.exe", "--apply-launcher-update", "1", "Launcher.exe", "extra"}, true},
      {{"Launcher.exe"}, false},
      {{"Launcher.exe", "--updated", "--recover-launcher-update"}, false},
      {{"Launcher.exe", "--Recover-launcher-update"}, false},
      {{"Launcher.exe", "--apply-launcher-update "}, false},
      {{"--apply-launcher-update"}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_update_worker(c.args), c.worker) << ::testing::PrintToString(c.args);
}

// The launcher that a failed recovery worker starts to tell why: the flag right after the program.
TEST(UpdateWorkerRoleTest, RecoveryFailureReportOnlyByTheExactFlagRightAfterTheProgram) {
  struct Case {
    std::vector<std::string> args;
    bool report;
  } cases[] = {
      {{"Launcher.exe", "--recovery-failed"}, true},
      {{"Launcher.exe", "--recovery-failed", "--background"}, true},
      {{"Launcher.exe"}, false},
      {{"Launcher.exe", "--updated", "--recovery-failed"}, false},
      {{"Launcher.exe", "--Recovery-failed"}, false},
      {{"--recovery-failed"}, false},
  };
  // Each report case is also checked against is_update_worker, so no argument list here matches
  // both roles.
  for (const Case& c : cases) {
    EXPECT_EQ(is_recovery_failure_report(c.args), c.report) << ::testing::PrintToString(c.args);
    EXPECT_FALSE(is_update_worker(c.args));
  }
}

// Accepted: decimal digits with at most one leading plus and any leading zeros, up to 4294967295.
// One more than that, a minus, hex, a space, an empty text or a bare plus give the single error
// text.
TEST(LauncherProcessIdTest, DigitsWithAnOptionalPlusUpTo32Bits) {
  struct Case {
    const char* text;
    std::optional<std::uint32_t> pid;
  } cases[] = {
      {"4242", 4242},     {"+1234", 1234},
      {"0012", 12},       {"4294967295", 4294967295u},
      {"4294967296", {}}, {"99999999999999999999", {}},
      {"-1", {}},         {"12a", {}},
      {"", {}},           {"+", {}},
      {"++1", {}},        {" 1", {}},
      {"1 ", {}},         {"0x10", {}},
  };
  for (const Case& c : cases) {
    auto pid = parse_launcher_process_id(c.text);
    if (c.pid) {
      ASSERT_TRUE(pid) << c.text;
      EXPECT_EQ(*pid, *c.pid) << c.text;
    } else {
      ASSERT_FALSE(pid) << c.text;
      EXPECT_EQ(pid.error(), "Invalid launcher process.") << c.text;
    }
  }
}

// The accepted names here use only digits and dashes, up to 80 characters. Eighty-one characters,
// a letter, an empty name or a parent step fail with the rule's text. A name that passes but is a
// symlink (555) or a plain file (556) gives kNotRegularFolderText, and a missing one (557) gives
// the OS error.
TEST(ResolveUpdateStageTest, StageNameRuleThenRegularFolders) {
  TempFolder temp;
  const fs::path updates = temp / kLauncherUpdatesFolder;
  const std::string longest(80, '7');
  for (const std::string& name : {std::string("1765-42"), longest, std::string("-")}) {
    fs::create_directories(updates / name);
  }
  // The link points at a real stage, so only its being a link can cause the refusal.
  fs::create_directory_symlink(updates / "1765-42", updates / "555");
  write_text(updates / "556", "a file");

  struct Case {
    std::string name;
    std::optional<std::string> error;
  } cases[] = {
      {"1765-42", {}},
      {longest, {}},
      {"-", {}},
      {std::string(81, '7'), "Invalid update stage."},
      {"12a", "Invalid update stage."},
      {"", "Invalid update stage."},
      {"../1765-42", "Invalid update stage."},
      {"555", kNotRegularFolderText},
      {"556", kNotRegularFolderText},
      {"557", "No such file or directory (os error 2)"},
  };
  for (const Case& c : cases) {
    auto stage = resolve_update_stage(temp.path(), c.name);
    if (!c.error) {
      ASSERT_TRUE(stage) << c.name << ": " << stage.error();
      EXPECT_EQ(*stage, updates / c.name);
    } else {
      ASSERT_FALSE(stage) << c.name;
      EXPECT_EQ(stage.error(), *c.error) << c.name;
    }
  }

  // Now the updates folder itself is a symlink to a folder holding the same stage name, and the
  // stage is still refused.
  fs::remove_all(updates);
  fs::create_directory_symlink(temp / "elsewhere", updates);
  fs::create_directories(temp / "elsewhere" / "1765-42");
  EXPECT_EQ(resolve_update_stage(temp.path(), "1765-42").error(), kNotRegularFolderText);
}

// A folder mounted at the updates folder or at the stage (a bind mount shows the same device) is
// refused like a junction; a launcher folder that is a mount of its own holds its stage on it.
TEST(ResolveUpdateStageTest, FolderMountedAtTheUpdatesFolderOrTheStageIsRefused) {
  TORVI_WITH_PRIVATE_MOUNTS();
  TempFolder temp;
  const fs::path launcher = temp / "app";
  const fs::path updates = launcher / kLauncherUpdatesFolder;
  fs::create_directories(updates / "1765-42");
  fs::create_directories(temp / "elsewhere" / "1765-42");
  // A folder is bind-mounted first over the stage, then over the updates folder. Either way the
  // stage is refused, although its path and name are unchanged.
  for (const fs::path& at : {updates / "1765-42", updates}) {
    SCOPED_TRACE(at.string());
    torvi::test_support::BindMount mount(at == updates ? temp / "elsewhere" : temp / "elsewhere" / "1765-42", at);
    ASSERT_EQ(mount.error(), "");
    auto stage = resolve_update_stage(launcher, "1765-42");
    ASSERT_FALSE(stage);
    EXPECT_EQ(stage.error(), kNotRegularFolderText);
  }
  // Mounting the launcher folder onto itself makes it a mount point, while the updates folder and
  // stage stay on that same mount; the stage is accepted.
  torvi::test_support::BindMount own(launcher, launcher);
  ASSERT_EQ(own.error(), "");
  auto stage = resolve_update_stage(launcher, "1765-42");
  ASSERT_TRUE(stage) << stage.error();
  EXPECT_EQ(*stage, updates / "1765-42");
}

}  // namespace
}  // namespace torvi::update

/*
 * Checks how the launcher finds its project root from the arguments or the executable's folders,
 * how it finds the service program, and what setup_launcher does to the app, the tray, the
 * start-up entry and the installer files. Each test runs in its own TempTree folder, named from
 * the process id and the test name, and removed when the test ends. inputs() points
 * XDG_CONFIG_HOME into that tree before building the start-up store, so start-up entries land
 * under root_/config. FakeApp and FakeTray record their calls and steps, so tests can check both
 * the order of visible effects and that none happened.
 */
#include "launcher/setup.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "game/game_update_status.h"
#include "launcher/startup.h"
#include "launcher/state.h"
#include "support/fake_app.h"
#include "support/fake_tray.h"
#include "support/scoped_env.h"
#include "support/temp_folder.h"
#include "update/launcher_update_status.h"

namespace fs = std::filesystem;
using namespace torvi;
using namespace torvi::launcher;

namespace {

class TempTree : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("torvi-setup-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears a tree left by an earlier run with the same process id and test name.
    fs::remove_all(root_);
    fs::create_directories(root_);
    // Resolving root_ once means it holds no links or relative parts, so paths built from it can
    // be compared exactly.
    root_ = fs::canonical(root_);
  }
  void TearDown() override { fs::remove_all(root_); }

  // Setup inputs whose start-up entry lives in this tree's config home.
  SetupInputs inputs(std::vector<std::string> args, std::function<Result<fs::path>()> executable) {
    // emplace destroys any earlier ScopedEnv before it makes the new one, so calling inputs again
    // in one test keeps a single override.
    config_home_.emplace("XDG_CONFIG_HOME", (root_ / "config").string());
    return {std::move(args), std::move(executable),
            platform::autostart_store("com.torvikalde.launcher", "Torvi Kalde")};
  }
  SetupInputs inputs(std::vector<std::string> args, const fs::path& executable) {
    // Wraps the fixed path in a function that always succeeds.
    return inputs(std::move(args), [executable] { return Result<fs::path>(executable); });
  }

  fs::path dir(const std::string& rel) {
    fs::create_directories(root_ / rel);
    return root_ / rel;
  }
  void touch(const fs::path& path) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "{}";
  }
  // A folder counts as a project root when it holds config/remote-launcher.json as a file.
  void mark(const fs::path& folder) { touch(folder / "config" / "remote-launcher.json"); }

  fs::path root_;
  std::optional<torvi::test_support::ScopedEnv> config_home_;
};

using FindProjectRoot = TempTree;

TEST_F(FindProjectRoot, SearchesTheExecutableFolderAndFiveAncestors) {
  fs::path exe5 = dir("a/b/c/d/e/f");  // five levels below root_/a
  mark(root_ / "a");
  // f is the executable folder and e, d, c, b, a are its five ancestors, so the marker in a is the
  // last one that can be reached.
  EXPECT_EQ(find_project_root({"Launcher.exe"}, exe5).value(), root_ / "a");

  fs::path exe6 = dir("a/b/c/d/e/f/g");  // six levels below: out of reach
  EXPECT_EQ(find_project_root({"Launcher.exe"}, exe6).error(),
            "Keep the launcher with the TORVI runtime, or start it with --project-root pointing to that runtime.");
}

TEST_F(FindProjectRoot, NearerMarkerWinsAndFolderMarkerIsSkipped) {
  mark(root_ / "a");
  mark(root_ / "a/b");
  fs::path exe = dir("a/b/c");
  EXPECT_EQ(find_project_root({"Launcher.exe"}, exe).value(), root_ / "a/b");

  // A marker that is a folder is no marker: the search goes on upwards.
  fs::create_directories(root_ / "a/b/c/config/remote-launcher.json");
  EXPECT_EQ(find_project_root({"Launcher.exe"}, exe).value(), root_ / "a/b");
}

TEST_F(FindProjectRoot, MarkerThroughLinkCounts) {
  mark(root_ / "real");
  fs::create_directories(root_ / "linked");
  fs::create_directory_symlink(root_ / "real/config", root_ / "linked/config");
  // The root reported is the folder the marker was reached through, not the target of the link.
  EXPECT_EQ(find_project_root({"Launcher.exe"}, root_ / "linked").value(), root_ / "linked");
}

TEST_F(FindProjectRoot, ExplicitRoot) {
  fs::path exe = dir("exe");
  mark(exe);  // the executable's own folder holds a marker: an explicit root never falls back to it
  fs::path chosen = dir("chosen");
  EXPECT_EQ(find_project_root({"L", "--project-root"}, exe).error(), "Missing project-root path.");
  EXPECT_EQ(find_project_root({"L", "--project-root", chosen.string()}, exe).error(),
            "The selected runtime has no config/remote-launcher.json.");
  mark(chosen);
  // An earlier flag is passed over, and the trailing "." does not appear in the returned root.
  EXPECT_EQ(find_project_root({"L", "--background", "--project-root", (chosen / ".").string()}, exe).value(), chosen);
  // Only the first occurrence counts.
  EXPECT_EQ(find_project_root({"L", "--project-root", chosen.string(), "--project-root"}, exe).value(), chosen);
  // Compared exactly.
  EXPECT_EQ(find_project_root({"L", "--Project-Root", chosen.string()}, exe).value(), exe);
}

using FindServiceExecutable = TempTree;

// The copy beside the executable wins over the one in resources, and a failed resources folder
// leaves only the executable's folder to search.
TEST_F(FindServiceExecutable, BesideThenResourcesThenMissing) {
  fs::path exe = dir("exe");
  fs::path res = dir("res");
  EXPECT_EQ(find_service_executable(exe, res).error(), "The launcher service is missing. Run Build-Launcher.ps1.");
  touch(res / "torvi-launcher-bridge.exe");
  EXPECT_EQ(find_service_executable(exe, res).value(), res / "torvi-launcher-bridge.exe");
  EXPECT_FALSE(find_service_executable(exe, fail("no resources")).has_value());
  touch(exe / "torvi-launcher-bridge.exe");
  EXPECT_EQ(find_service_executable(exe, res).value(), exe / "torvi-launcher-bridge.exe");
}

using SetupLauncher = TempTree;

TEST_F(SetupLauncher, QuitMakesStateAndExitsWithoutShowing) {
  fs::path exe = dir("exe");
  touch(exe / "torvi-launcher-bridge.exe");
  touch(exe / "README.txt");
  torvi::test_support::FakeApp app;
  LauncherContext context;
  // With --quit the state objects are still made, but no desktop is created and exit is the only
  // call on the app.
  ASSERT_TRUE(setup_launcher(app, context, inputs({"Launcher.exe", "--quit"}, exe / "Launcher.exe")));
  EXPECT_NE(context.native, nullptr);
  EXPECT_NE(context.updates, nullptr);
  EXPECT_NE(context.game_updates, nullptr);
  EXPECT_EQ(context.desktop, nullptr);
  EXPECT_EQ(app.calls(), std::vector<std::string>{"exit"});
  EXPECT_EQ(app.exit_code, 0);
  EXPECT_TRUE(fs::exists(exe / "README.txt"));  // nothing after the exit request runs
}

// The service sits beside the executable here, and in that case the installer files next to it are
// removed.
TEST_F(SetupLauncher, StoresMessagesShowsWindowAndRemovesInstallerFiles) {
  fs::path exe = dir("exe");
  touch(exe / "torvi-launcher-bridge.exe");
  touch(exe / "README.txt");
  touch(exe / "SHA256SUMS.txt");
  torvi::test_support::FakeApp app;
  LauncherContext context;
  ASSERT_TRUE(setup_launcher(app, context, inputs({"Launcher.exe"}, exe / "Launcher.exe")));
  auto native = context.native;
  const game::InstallationPlaces& places = *native->service.places;
  EXPECT_EQ(places.project_root.error(),
            "Keep the launcher with the TORVI runtime, or start it with --project-root pointing to that runtime.");
  // The layout cannot be resolved without a root, so it carries the root's failure unchanged.
  EXPECT_EQ(places.layout.error(), places.project_root.error()) << "the layout carries the root's sentence";
  EXPECT_EQ(native->service.service_executable.value(), exe / "torvi-launcher-bridge.exe");
  EXPECT_FALSE(native->exit_in_progress);
  EXPECT_FALSE(native->operation_in_progress);
  EXPECT_FALSE(fs::exists(exe / "README.txt"));
  EXPECT_FALSE(fs::exists(exe / "SHA256SUMS.txt"));
  EXPECT_EQ(app.calls(), (std::vector<std::string>{"show", "unminimize", "focus"}));
}

TEST_F(SetupLauncher, ResolvesTheInstallationsPlacesOnceForTheRun) {
  fs::path exe = dir("exe");
  // The executable's folder is root_/exe, so the marker in root_ is found one level up.
  mark(root_);
  torvi::test_support::ScopedEnv local("LOCALAPPDATA", dir("local").string());
  torvi::test_support::FakeApp app;
  LauncherContext context;
  // Setup has to resolve the places itself, since the test only reads them back from the state
  // afterwards.
  ASSERT_TRUE(setup_launcher(app, context, inputs({"L", "--background"}, exe / "Launcher.exe")));
  auto native = context.native;
  const game::InstallationPlaces& places = *native->service.places;
  EXPECT_EQ(places.project_root.value(), root_);
  ASSERT_TRUE(places.layout) << places.layout.error();
  EXPECT_EQ(places.layout->root, root_) << "the layout is the resolved root's";
  EXPECT_EQ(places.layout->game_files, root_ / "GameFiles");
  // LOCALAPPDATA points into the tree, so the runtime folder is placed under root_/local.
  EXPECT_EQ(places.layout->runtime.parent_path(), root_ / "local" / "torvi-kalde" / "Clients");
}

TEST_F(SetupLauncher, BackgroundStaysHiddenAndForeignInstallerFilesStay) {
  fs::path exe = dir("exe");
  touch(exe / "README.txt");  // no service beside the executable: left alone
  torvi::test_support::FakeTray tray;
  tray.shown = true;
  torvi::test_support::FakeApp app;
  app.set_tray(&tray);
  LauncherContext context;
  ASSERT_TRUE(setup_launcher(app, context, inputs({"Launcher.exe", "--background"}, exe / "L")));
  EXPECT_TRUE(app.calls().empty());
  EXPECT_TRUE(fs::exists(exe / "README.txt"));
  EXPECT_EQ(context.native->service.service_executable.error(),
            "The launcher service is missing. Run Build-Launcher.ps1.");
}

// The window stays hidden only when --background is given and the tray icon is shown; the flag is
// compared exactly, so "--Background" shows the window normally.
TEST_F(SetupLauncher, BackgroundWithoutATrayOnTheDesktopShowsTheWindowMinimized) {
  struct Case {
    std::vector<std::string> args;
    bool tray_shown;
    std::vector<std::string> calls;
  };
  const std::vector<Case> cases = {
      {{"L", "--background"}, true, {}},
      {{"L", "--background"}, false, {"show minimized"}},  // never a launcher nobody can find
      {{"L"}, false, {"show", "unminimize", "focus"}},
      {{"L", "--Background"}, true, {"show", "unminimize", "focus"}},
  };
  fs::path exe = dir("exe");
  for (const auto& c : cases) {
    torvi::test_support::FakeTray tray;
    tray.shown = c.tray_shown;
    torvi::test_support::FakeApp app;
    app.set_tray(&tray);
    LauncherContext context;
    ASSERT_TRUE(setup_launcher(app, context, inputs(c.args, exe / "Launcher.exe")));
    EXPECT_EQ(app.calls(), c.calls) << c.args.back() << " shown " << c.tray_shown;
  }
}

// A missing executable path stops setup before any state is made.
TEST_F(SetupLauncher, FailsWithoutExecutablePathOrTray) {
  torvi::test_support::FakeApp app;
  LauncherContext context;
  EXPECT_EQ(setup_launcher(app, context, inputs({"L"}, [] { return Result<fs::path>(fail("no path")); })).error(),
            "no path");
  EXPECT_EQ(context.native, nullptr);

  fs::path exe = dir("exe");
  // The tray menu is built before the icon, so a failing icon leaves a desktop behind while a
  // failing menu does not; either way nothing is shown and start-up is left untouched.
  for (bool menu_fails : {true, false}) {
    torvi::test_support::FakeTray tray;
    (menu_fails ? tray.fail_menu : tray.fail_icon) = "no tray host";
    torvi::test_support::FakeApp broken;
    broken.set_tray(&tray);
    LauncherContext made;
    EXPECT_EQ(setup_launcher(broken, made, inputs({"L"}, exe / "L")).error(), "no tray host");
    EXPECT_TRUE(broken.calls().empty());                   // never shown
    EXPECT_EQ(made.desktop != nullptr, !menu_fails);       // made between the two
    EXPECT_FALSE(fs::exists(root_ / "config/autostart"));  // start-up never touched
  }
}

// The tray is built before start-up is brought in line, and the mark on the tray is the last step.
TEST_F(SetupLauncher, BuildsTheTrayThenBringsStartupInLine) {
  fs::path exe = dir("exe");
  torvi::test_support::FakeTray tray;
  torvi::test_support::FakeApp app;
  app.set_tray(&tray);
  app.roaming = root_ / "config/com.torvikalde.launcher";
  tray.shown = true;  // the window stays hidden
  LauncherContext context;
  ASSERT_TRUE(setup_launcher(app, context, inputs({"L", "--background"}, exe / "Launcher.exe")));
  // The first run enables start-up; the mark shows it.
  EXPECT_EQ(tray.steps, (std::vector<std::string>{"menu", "icon", "mark startup on"}));
  EXPECT_TRUE(fs::is_regular_file(root_ / "config/autostart/com.torvikalde.launcher.desktop"));
  // The first-run record stores the executable path that start-up was enabled for.
  EXPECT_EQ(torvi::test_support::read_text(root_ / "config/com.torvikalde.launcher/startup-initialized"),
            (exe / "Launcher.exe").string());
  auto desktop = context.desktop;
  ASSERT_NE(desktop, nullptr);
  EXPECT_EQ(desktop->last_error.snapshot(), std::nullopt);
  EXPECT_TRUE(app.calls().empty());
}

// A start-up failure is stored in last_error, the tray is marked off, and setup still succeeds and
// shows the window.
TEST_F(SetupLauncher, AFailedStartupSyncIsStoredAndTheLauncherStarts) {
  fs::path exe = dir("exe");
  torvi::test_support::FakeTray tray;
  torvi::test_support::FakeApp app;  // no roaming folder
  app.set_tray(&tray);
  LauncherContext context;
  ASSERT_TRUE(setup_launcher(app, context, inputs({"L"}, exe / "Launcher.exe")));
  EXPECT_EQ(context.desktop->last_error.snapshot(), "Windows startup could not be enabled: no roaming folder");
  EXPECT_EQ(tray.steps.back(), "mark startup off");
  EXPECT_EQ(app.calls(), (std::vector<std::string>{"show", "unminimize", "focus"}));
}

}  // namespace

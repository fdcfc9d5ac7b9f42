/*
 * Tests the launcher's tray through a fake tray that records the menu, the icon and clicks, and a
 * fake app that records window calls and the exit code. The fixture builds the menu and then the
 * icon. It hands the icon handlers a context whose DesktopState uses an autostart store in a
 * temporary config folder, so clicking the startup item writes a real entry. The fixture keeps its
 * own pointer to that state so it can read the error stored after a failed change.
 */
#include "launcher/tray.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "launcher/startup.h"
#include "support/fake_app.h"
#include "support/fake_tray.h"
#include "support/scoped_env.h"
#include "support/temp_folder.h"

namespace fs = std::filesystem;
using namespace torvi;
using namespace torvi::launcher;
using launcher::TrayButton;
using launcher::TrayButtonState;
using launcher::TrayIconEventKind;
using launcher::TrayMenuItem;

namespace {

using Calls = std::vector<std::string>;
// The calls that bring the window forward, in the order every showing handler makes them.
const Calls kShown = {"show", "unminimize", "focus"};

class Tray : public ::testing::Test {
 protected:
  Tray() : config_home_("XDG_CONFIG_HOME", (root_ / "config").string()) {
    app_.set_tray(&tray_);
    auto desktop = std::make_shared<DesktopState>();
    desktop->startup_item = kStartupItemId;
    desktop->store = platform::autostart_store("com.torvikalde.launcher", "Torvi Kalde");
    // A launcher path inside the temporary tree. It need not exist, because only the entry that
    // names it is written.
    desktop->current_executable = [this] { return Result<fs::path>(root_ / "Launcher.exe"); };
    desktop_ = desktop;
    LauncherContext context;
    context.native = std::make_shared<NativeState>();
    context.desktop = desktop;
    EXPECT_TRUE(build_tray_menu(app_));
    EXPECT_TRUE(build_tray_icon(app_, context));  // the handlers keep their own copy
  }
  fs::path entry() const { return root_ / "config/autostart/com.torvikalde.launcher.desktop"; }

  torvi::test_support::TempFolder root_;
  torvi::test_support::ScopedEnv config_home_;
  torvi::test_support::FakeTray tray_;
  torvi::test_support::FakeApp app_;
  std::shared_ptr<DesktopState> desktop_;
};

TEST_F(Tray, MenuAndIcon) {
  ASSERT_EQ(tray_.menu.size(), 4u);
  const std::tuple<TrayMenuItem::Kind, const char*, const char*> expected[] = {
      {TrayMenuItem::Kind::plain, "open", "Open Torvi Kalde"},
      {TrayMenuItem::Kind::check, "startup", "Start with Windows"},
      {TrayMenuItem::Kind::separator, "", ""},
      {TrayMenuItem::Kind::plain, "exit", "Exit launcher"},
  };
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(tray_.menu[i].kind, std::get<0>(expected[i])) << i;
    EXPECT_EQ(tray_.menu[i].id, std::get<1>(expected[i])) << i;
    EXPECT_EQ(tray_.menu[i].text, std::get<2>(expected[i])) << i;
    EXPECT_FALSE(tray_.menu[i].checked) << i;
  }
  // The fake records the build order, and the menu must come before the icon.
  EXPECT_EQ(tray_.steps, (Calls{"menu", "icon"}));
  EXPECT_EQ(tray_.icon.id, "torvi-kalde-tray");
  EXPECT_EQ(tray_.icon.tooltip, "Torvi Kalde Launcher");
  // A left click does not open the menu; on_icon handles it and shows the window instead.
  EXPECT_FALSE(tray_.icon.menu_on_left_click);
}

TEST_F(Tray, OpenShowsAndUnknownIdsDoNothing) {
  tray_.click("open");
  EXPECT_EQ(app_.calls(), kShown);
  // Ids match exactly: a different case, a trailing space, an empty id or any other id does
  // nothing.
  for (const char* id : {"Open", "open ", "", "separator", "quit"}) tray_.click(id);
  EXPECT_EQ(app_.calls(), kShown);
}

TEST_F(Tray, StartupTogglesFromTheEntryNotFromTheMark) {
  // The click flips the mark before the handler runs. The handler then acts on whether the entry
  // exists and sets the mark from the result.
  tray_.click("startup");  // mark off → on by the click; the entry is absent: enable
  EXPECT_TRUE(fs::exists(entry()));
  EXPECT_TRUE(tray_.checked["startup"]);

  // set_checked turns the mark off while the entry still exists. The click's flip turns it on, yet
  // the handler disables startup because the entry is there.
  ASSERT_TRUE(tray_.set_checked("startup", false));  // a mark out of step with the entry
  tray_.click("startup");                            // flips it on; the entry is there: disable
  EXPECT_FALSE(fs::exists(entry()));
  EXPECT_FALSE(tray_.checked["startup"]);
  EXPECT_TRUE(app_.calls().empty());
  // A successful toggle neither shows the window nor stores an error.
  EXPECT_EQ(desktop_->last_error.snapshot(), std::nullopt);
}

TEST_F(Tray, StartupThatCannotBeReadOrWrittenShowsTheWindow) {
  fs::create_directories(entry());  // unreadable: nothing changes, the click's mark stays
  tray_.click("startup");
  EXPECT_EQ(app_.calls(), kShown);
  EXPECT_TRUE(tray_.checked["startup"]);
  EXPECT_TRUE(fs::is_directory(entry()));
  // A read failure shows the window but stores no error.
  EXPECT_EQ(desktop_->last_error.snapshot(), std::nullopt);

  fs::remove_all(entry().parent_path());
  torvi::test_support::write_text(entry().parent_path(), "not a folder");  // readable as absent, not writable
  tray_.click("startup");
  EXPECT_EQ(app_.calls(), (Calls{"show", "unminimize", "focus", "show", "unminimize", "focus"}));
  auto stored = desktop_->last_error.snapshot();
  ASSERT_TRUE(stored);
  // A write failure stores the framed error and shows the window a second time.
  EXPECT_TRUE(stored->starts_with("Windows startup could not be changed: ")) << *stored;
  EXPECT_FALSE(tray_.checked["startup"]);  // set from the entry again
}

TEST_F(Tray, ExitRunsTheGracefulExitDetached) {
  tray_.click("exit");  // no service was ever started: the exit is asked for at once
  // The exit runs off the click's thread, so this waits up to 200 rounds of 10 ms for the exit
  // code to become 0.
  for (int i = 0; i < 200 && app_.exit_code != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(app_.calls(), Calls{"exit"});
  EXPECT_EQ(app_.exit_code, 0);
}

TEST_F(Tray, OnlyTheReleaseOfALeftClickShowsTheWindow) {
  // Button presses, other buttons, double clicks and pointer movement are all ignored; only the
  // release of a left click shows the window.
  const launcher::TrayIconEvent ignored[] = {
      {TrayIconEventKind::click, TrayButton::left, TrayButtonState::down},
      {TrayIconEventKind::click, TrayButton::right, TrayButtonState::up},
      {TrayIconEventKind::click, TrayButton::middle, TrayButtonState::up},
      {TrayIconEventKind::double_click, TrayButton::left, TrayButtonState::up},
      {TrayIconEventKind::enter, TrayButton::left, TrayButtonState::up},
      {TrayIconEventKind::move, TrayButton::left, TrayButtonState::up},
      {TrayIconEventKind::leave, TrayButton::left, TrayButtonState::up},
  };
  for (const auto& event : ignored) tray_.icon.on_icon(event);
  EXPECT_TRUE(app_.calls().empty());
  tray_.icon.on_icon({TrayIconEventKind::click, TrayButton::left, TrayButtonState::up});
  EXPECT_EQ(app_.calls(), kShown);
}

}  // namespace

/*
 * Tests the launcher's autostart handling against real files in a temporary folder. Each test
 * points XDG_CONFIG_HOME and XDG_CONFIG_DIRS at its own tree, so place() can fill one user
 * autostart folder and two system ones. The fixture's DesktopState reports executable_, so a test
 * changes the registered path by assigning that member before it calls set_startup,
 * write_startup_registration or sync_startup_registration. Results are checked by parsing the
 * entry back with GLib's key-file and shell parsers, by launching it through GDesktopAppInfo and
 * through systemd's generator, and by reading the fake tray's check mark and the marker file that
 * holds the last synced path.
 */
#include "launcher/startup.h"

#include <gio/gdesktopappinfo.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "launcher/commands.h"
#include "support/fake_app.h"
#include "support/fake_tray.h"
#include "support/scoped_env.h"
#include "support/temp_folder.h"

namespace fs = std::filesystem;
using namespace torvi;
using namespace torvi::launcher;
using torvi::test_support::read_text;
using torvi::test_support::write_text;

namespace {

// Names both the roaming folder that holds the marker and the autostart store. entry() and
// marker() spell the same name out by hand, so a change here must be repeated there.
constexpr const char* kIdentifier = "com.torvikalde.launcher";
// The opening lines every written entry must carry, as EnableThenDisable checks. The reading cases
// append keys to it, so each built entry differs from the others in a single line.
const std::string kHead = "[Desktop Entry]\nType=Application\nName=Torvi Kalde\n";
// Folder names under which every reader of the entry starts exactly the written program.
const char* const kStartableFolders[] = {"with space", "ünïcödé 日本", "semi;colon#hash=eq", "[brackets]&and|pipe",
                                         "<angle>*star?(paren)"};

// The outcome of one run_program call.
struct Finished {
  int status = -1;     // the exit status, -1 when the program did not end normally
  std::string output;  // standard output and error
};

// Runs the command synchronously without a shell and with no path search, so the first word must
// be a full path. It collects both output streams; if the spawn itself fails, status stays -1 and
// the output is GLib's message.
Finished run_program(const std::vector<std::string>& command) {
  std::vector<char*> argv;
  for (const auto& word : command) argv.push_back(const_cast<char*>(word.c_str()));
  // g_spawn_sync needs the argument vector to end with a null pointer.
  argv.push_back(nullptr);
  char* out = nullptr;
  char* err = nullptr;
  int wait_status = 0;
  GError* error = nullptr;
  Finished finished;
  if (!g_spawn_sync(nullptr, argv.data(), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, &out, &err, &wait_status,
                    &error)) {
    finished.output = error->message;
    g_error_free(error);
    return finished;
  }
  finished.output = std::string(out) + err;
  g_free(out);
  g_free(err);
  // A program killed by a signal is not WIFEXITED, so its status stays -1 and can never be read as
  // a successful exit.
  if (WIFEXITED(wait_status)) finished.status = WEXITSTATUS(wait_status);
  return finished;
}

// What lies in the user's autostart folder and in the two system-wide ones; nothing where unset.
struct Entries {
  // The members fill in the order user, first, second. So {{}, on} places an entry only in the
  // first system folder, and {{}, {}, on} only in the second.
  std::optional<std::string> user, first, second;
};

class Startup : public ::testing::Test {
 protected:
  Startup()
      : config_home_("XDG_CONFIG_HOME", (root_ / "config").string()),
        config_dirs_("XDG_CONFIG_DIRS", (root_ / "system-a").string() + ":relative:" + (root_ / "system-b").string()) {
    app_.set_tray(&tray_);
    app_.roaming = root_ / "config" / kIdentifier;
    desktop_.startup_item = "startup";
    desktop_.store = platform::autostart_store(kIdentifier, "Torvi Kalde");
    // The lambda reads executable_ on every call rather than keeping a copy, so assigning
    // executable_ later in a test changes the path the registration code sees.
    desktop_.current_executable = [this] { return Result<fs::path>(executable_); };
    executable_ = root_ / "install" / "Launcher.exe";
  }

  fs::path entry() const { return root_ / "config/autostart/com.torvikalde.launcher.desktop"; }
  // The entry of the name in the first and in the second system-wide config folder.
  fs::path system_entry(int folder) const {
    // Folder 0 means system-a and any other value means system-b, the same order as in
    // XDG_CONFIG_DIRS.
    return root_ / (folder == 0 ? "system-a" : "system-b") / "autostart/com.torvikalde.launcher.desktop";
  }
  // Lies inside app_.roaming, where sync_startup_registration records the launcher path it last
  // synced.
  fs::path marker() const { return root_ / "config/com.torvikalde.launcher/startup-initialized"; }
  // The same file name under a different application folder. Sync reads it only when marker() is
  // missing, as SyncCarriesTheEarlierMarkerOver shows.
  fs::path earlier_marker() const { return root_ / "config/com.torvimendar.launcher/startup-initialized"; }

  void place(const Entries& entries) {
    for (const auto& [path, text] : {std::pair{entry(), entries.user}, std::pair{system_entry(0), entries.first},
                                     std::pair{system_entry(1), entries.second}}) {
      // All three paths are removed first, so no entry from an earlier case in the same loop
      // survives into the next one.
      fs::remove(path);
      if (text) write_text(path, *text);
    }
  }

  // Unwraps the read with value(), so use it only where the entry is known to parse. Tests that
  // expect read errors call is_startup_enabled directly.
  bool enabled() { return is_startup_enabled(*desktop_.store).value(); }
  // An entry registered for another launcher path.
  void register_other() {
    // Swaps executable_ only for the length of the write. The entry then names
    // elsewhere/Launcher.exe while the fixture still reports the original path, which gives the
    // sync and refusal tests an entry that is enabled but stale.
    fs::path mine = executable_;
    executable_ = root_ / "elsewhere" / "Launcher.exe";
    ASSERT_TRUE(write_startup_registration(desktop_, true));
    executable_ = mine;
  }
  // The launcher path as the session would run it: the entry's Exec, read the way GLib reads it.
  std::vector<std::string> exec_arguments() {
    GKeyFile* file = g_key_file_new();
    EXPECT_TRUE(g_key_file_load_from_file(file, entry().c_str(), G_KEY_FILE_NONE, nullptr));
    char* exec = g_key_file_get_string(file, "Desktop Entry", "Exec", nullptr);
    g_key_file_free(file);
    // GLib hands back Exec already unescaped. The loop turns each "%%" into "%" by skipping the
    // first of the pair, so 100%%x becomes 100%x, and copies every other character as it is.
    std::string expanded;  // field codes: only "%%" may occur
    for (const char* p = exec; p != nullptr && *p != '\0'; ++p) {
      if (p[0] == '%' && p[1] == '%') ++p;
      expanded += *p;
    }
    g_free(exec);
    int argc = 0;
    char** argv = nullptr;
    std::vector<std::string> args;
    // g_shell_parse_argv splits and unquotes the way a shell would, without running one. If
    // parsing fails, args stays empty, and no expected vector matches an empty one.
    if (g_shell_parse_argv(expanded.c_str(), &argc, &argv, nullptr)) args.assign(argv, argv + argc);
    g_strfreev(argv);
    return args;
  }

  // root_ is declared before the two ScopedEnv members. Members are built in declaration order,
  // not in initializer-list order, so the temporary folder exists before the environment variables
  // take their paths from it.
  torvi::test_support::TempFolder root_;
  torvi::test_support::ScopedEnv config_home_;
  torvi::test_support::ScopedEnv config_dirs_;
  torvi::test_support::FakeTray tray_;
  torvi::test_support::FakeApp app_;
  // Holds the tray item id, the autostart store and the executable callback that every startup
  // call in these tests receives.
  DesktopState desktop_;
  fs::path executable_;
};

TEST_F(Startup, EnableThenDisable) {
  // A fresh temporary tree holds no entry, so startup begins disabled.
  EXPECT_FALSE(enabled());
  auto on = set_startup(app_, desktop_, true);
  ASSERT_TRUE(on) << on.error();
  EXPECT_TRUE(on->enabled);
  EXPECT_EQ(serialize_startup_status(*on), R"({"enabled":true,"error":null})");
  EXPECT_TRUE(tray_.checked["startup"]);
  // Parsed back the way the session parses it, the Exec line must give exactly two words: the
  // launcher path and --background.
  EXPECT_EQ(exec_arguments(), (std::vector<std::string>{executable_.string(), "--background"}));
  const std::string text = read_text(entry());
  EXPECT_TRUE(text.starts_with("[Desktop Entry]\nType=Application\nName=Torvi Kalde\n")) << text;

  auto off = set_startup(app_, desktop_, false);
  ASSERT_TRUE(off);
  EXPECT_FALSE(off->enabled);
  // With no system entry to hide, disabling deletes the user's entry instead of switching it off.
  EXPECT_FALSE(fs::exists(entry()));
  EXPECT_FALSE(tray_.checked["startup"]);
  EXPECT_TRUE(set_startup(app_, desktop_, false));  // nothing to remove is success
}

TEST_F(Startup, DisablingWithoutAnEntryCreatesNothing) {
  ASSERT_TRUE(write_startup_registration(desktop_, false));
  // Disabling with nothing registered must not even create the config folder.
  EXPECT_FALSE(fs::exists(root_ / "config"));
}

TEST_F(Startup, TheEntryTheSessionGoesBy) {
  const std::string on = kHead + "Exec=x\n";
  // The first entry found in the order user, system-a, system-b decides on its own. It counts as
  // off when Hidden=true, when either Autostart-enabled key is false, or when Exec is empty or
  // missing. Any other value of those keys counts as on, and CRLF line ends are accepted. A user
  // entry that is on outweighs hidden system entries, as the last case shows.
  const std::pair<Entries, bool> cases[] = {
      {{kHead + "Exec=/somewhere/else --background\n"}, true},  // any command counts
      {{on + "Hidden=true\n"}, false},
      {{on + "Hidden=false\n"}, true},
      {{on + "X-GNOME-Autostart-enabled=false\n"}, false},
      {{on + "X-GNOME-Autostart-enabled=true\n"}, true},
      {{on + "X-GNOME-Autostart-enabled=maybe\n"}, true},
      {{on + "X-MATE-Autostart-enabled=false\n"}, false},
      {{on + "X-MATE-Autostart-enabled=true\n"}, true},
      {{kHead + "Exec=\n"}, false},
      {{kHead}, false},
      {{"[Desktop Entry]\r\nExec=x\r\n"}, true},
      {{{}, on}, true},      // a system entry alone
      {{{}, {}, on}, true},  // in a later system folder
      {{{}, on + "X-MATE-Autostart-enabled=false\n"}, false},
      {{{}, on + "Hidden=true\n", on}, false},  // the first system folder wins
      {{on + "Hidden=true\n", on}, false},      // the user's entry hides the system's
      {{kHead + "Exec=\n", on}, false},
      {{on, on + "Hidden=true\n", on + "Hidden=true\n"}, true},  // and switched-off ones too
  };
  // place() clears all three folders each round, so every case sees only the entries it lists.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    place(cases[i].first);
    EXPECT_EQ(is_startup_enabled(*desktop_.store), cases[i].second) << "case " << i;
  }
}

TEST_F(Startup, EnablingAndDisablingOverOtherEntries) {
  const std::string on = kHead + "Exec=/usr/bin/torvi --background\n";
  // Carries all three switch-off keys together, so one case checks that enabling drops every one
  // of them.
  const std::string switched_off = "X-GNOME-Autostart-enabled=false\nX-MATE-Autostart-enabled=false\nHidden=true\n";
  struct Case {
    const char* name;
    Entries before;
    bool enable;
  };
  const Case cases[] = {
      {"enabling clears every switch-off", {on + switched_off}, true},
      {"enabling over a system entry", {{}, on}, true},
      {"enabling over a switched-off system entry", {{}, on + switched_off}, true},
      {"disabling the user's entry", {on}, false},
      {"disabling a system entry", {{}, on}, false},
      {"disabling a later system entry", {{}, {}, on}, false},
      {"disabling the user's entry over a system entry", {on, on}, false},
  };
  for (const auto& c : cases) {
    place(c.before);
    auto status = set_startup(app_, desktop_, c.enable);
    ASSERT_TRUE(status) << c.name << ": " << status.error();
    EXPECT_EQ(status->enabled, c.enable) << c.name;
    EXPECT_EQ(tray_.checked["startup"], c.enable) << c.name;
    // Whether any system entry existed decides what disabling must leave: a user entry that hides
    // it, instead of no file at all.
    const bool system = c.before.first || c.before.second;
    if (c.enable) {
      EXPECT_EQ(exec_arguments(), (std::vector<std::string>{executable_.string(), "--background"})) << c.name;
      const std::string text = read_text(entry());
      // Enabling rewrites the user's entry without any of the switch-off keys, even when it held
      // them before.
      EXPECT_EQ(text.find("Hidden"), std::string::npos) << c.name;
      EXPECT_EQ(text.find("Autostart-enabled"), std::string::npos) << c.name;
    } else if (system) {
      // The user's entry now hides the system one, as GLib's own reader sees it.
      GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry().c_str());
      ASSERT_NE(info, nullptr) << c.name;
      EXPECT_TRUE(g_desktop_app_info_get_is_hidden(info)) << c.name;
      g_object_unref(info);
    } else {
      EXPECT_FALSE(fs::exists(entry())) << c.name;
    }
    if (c.before.first) {
      EXPECT_EQ(read_text(system_entry(0)), *c.before.first) << c.name;  // never touched
    }
  }
}

TEST_F(Startup, UnreadableEntriesAnswerAMessage) {
  // Each of these fails to read: a byte that is not valid UTF-8 inside a value, text with no group
  // at all, and a file without the [Desktop Entry] group. The error must name the entry's path.
  const std::string broken[] = {"[Desktop Entry]\nExec=\xff\n", "not a key file\n", "[Other]\nExec=x\n"};
  for (const auto& text : broken) {
    write_text(entry(), text);
    auto read = is_startup_enabled(*desktop_.store);
    ASSERT_FALSE(read) << text;
    EXPECT_NE(read.error().find(entry().string()), std::string::npos) << read.error();
  }
  fs::remove(entry());
  // A folder at the entry's path is a read failure too. read_startup_status passes that failure on
  // instead of folding it into the status, unlike the write failures in
  // AFailedWriteIsFramedInTheStatus.
  fs::create_directories(entry());
  EXPECT_FALSE(is_startup_enabled(*desktop_.store));
  EXPECT_FALSE(read_startup_status(app_, desktop_));

  // A broken system entry is named too; enabling hides it behind the user's.
  fs::remove(entry());
  write_text(system_entry(0), "not a key file\n");
  auto read = is_startup_enabled(*desktop_.store);
  ASSERT_FALSE(read);
  EXPECT_NE(read.error().find(system_entry(0).string()), std::string::npos) << read.error();
  // Enabling succeeds despite the broken system entry because only the user's file is written. The
  // readable user entry then decides on its own.
  ASSERT_TRUE(set_startup(app_, desktop_, true));
  EXPECT_TRUE(enabled());
}

TEST_F(Startup, ExecLineKeepsEveryPathOneArgument) {
  // Each folder name holds characters that a shell, a key file or a field code would treat
  // specially. The written Exec must still parse back into the full path as a single argument.
  for (const char* name : kStartableFolders) {
    executable_ = root_ / "install" / name / "Launcher.exe";
    ASSERT_TRUE(write_startup_registration(desktop_, true)) << name;
    EXPECT_EQ(exec_arguments(), (std::vector<std::string>{executable_.string(), "--background"})) << name;
  }
}

TEST_F(Startup, GLibStartsTheEntryAsWritten) {
  // Field codes aside, GLib's own loader runs exactly the written program and its argument.
  const fs::path record = root_ / "argv";
  for (const char* name : kStartableFolders) {
    executable_ = root_ / "install" / name / "Launcher.exe";
    write_text(executable_, "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > \"" + record.string() + ".tmp\"\nmv \"" +
                                record.string() + ".tmp\" \"" + record.string() + "\"\n");
    // owner_all gives the owner read, write and execute permission, which is enough for GLib to
    // run the script.
    fs::permissions(executable_, fs::perms::owner_all);
    // Removed before each launch, so the wait below cannot pick up the previous round's record.
    fs::remove(record);
    ASSERT_TRUE(write_startup_registration(desktop_, true));
    GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry().c_str());
    ASSERT_NE(info, nullptr) << name;
    ASSERT_TRUE(g_app_info_launch(G_APP_INFO(info), nullptr, nullptr, nullptr)) << name;
    g_object_unref(info);
    // The launch is asynchronous, so this waits up to 200 rounds of 25 ms, five seconds in all,
    // for the record to appear.
    for (int i = 0; i < 200 && !fs::exists(record); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    // The expected text is exactly the path followed by --background. Any splitting, leftover
    // quoting or field expansion shows up as a mismatch.
    EXPECT_EQ(read_text(record), executable_.string() + "\n--background\n") << name;
  }
}

// systemd's autostart generator turns the entry into a user unit, and systemd's check of that unit
// finds its program. The program exists at the launcher's path alone, so a path changed on the way
// fails the check. The check needs a runtime folder but no running systemd.
TEST_F(Startup, SystemdStartsTheEntryAsWritten) {
  const fs::path generator = "/usr/lib/systemd/user-generators/systemd-xdg-autostart-generator";
  const fs::path analyze = "/usr/bin/systemd-analyze";
  if (!fs::exists(generator) || !fs::exists(analyze)) {
    GTEST_SKIP() << "systemd's autostart generator or systemd-analyze is not installed (Debian package systemd)";
  }
  // systemd-analyze needs a runtime folder, so one is pointed into the temporary tree for this
  // test only.
  torvi::test_support::ScopedEnv runtime("XDG_RUNTIME_DIR", (root_ / "runtime").string());
  fs::create_directories(root_ / "runtime");
  int round = 0;
  for (const char* name : kStartableFolders) {
    executable_ = root_ / "install" / name / "Launcher.exe";
    // An empty script is enough, because verify only checks that the unit's program exists and can
    // be executed.
    write_text(executable_, "#!/bin/sh\n");
    fs::permissions(executable_, fs::perms::owner_all);
    ASSERT_TRUE(write_startup_registration(desktop_, true)) << name;
    // Each round writes its units into a fresh numbered folder, so a unit left over from an
    // earlier round cannot satisfy the existence check.
    const std::string units = (root_ / ("units-" + std::to_string(++round))).string();
    fs::create_directories(units);
    // The generator takes three output folders, and all three point at the same one.
    const auto generated = run_program({generator.string(), units, units, units});
    ASSERT_EQ(generated.status, 0) << name << ": " << generated.output;
    // The generator ends with success also when it skipped the entry.
    const std::string unit = units + "/app-com.torvikalde.launcher@autostart.service";
    ASSERT_TRUE(fs::exists(unit)) << name << ": " << generated.output;
    // --man=no stops verify from checking the unit's documentation references, so only the unit
    // itself is judged.
    const auto verified = run_program({analyze.string(), "--user", "verify", "--man=no", unit});
    EXPECT_EQ(verified.status, 0) << name << ": " << verified.output << "\n" << read_text(unit);
  }
}

TEST_F(Startup, RefusedPathsChangeNothing) {
  // Each folder name carries a character that the entry, its Exec quoting or one of its readers
  // cannot carry through. The byte that is not valid UTF-8 gets its own sentence. The explicit
  // length 3 keeps the NUL inside the string instead of ending it after "n".
  const std::pair<std::string, std::string> cases[] = {
      {"quo\"te", "The launcher path is invalid for Windows startup."},
      {"line\nfeed", "The launcher path is invalid for Windows startup."},
      {"carriage\rreturn", "The launcher path is invalid for Windows startup."},
      {std::string("n\0l", 3), "The launcher path is invalid for Windows startup."},
      {"100%", "The launcher path is invalid for Windows startup."},  // the session could not start it
      {"%u %f", "The launcher path is invalid for Windows startup."},
      // Paths the readers of the entry would not start although it is well written.
      {"Rob's Games", "The launcher path is invalid for Windows startup."},
      {"tab\there", "The launcher path is invalid for Windows startup."},
      {"bell\a", "The launcher path is invalid for Windows startup."},
      {"escape\x1b[0m", "The launcher path is invalid for Windows startup."},
      {"delete\x7f", "The launcher path is invalid for Windows startup."},
      {"$HOME", "The launcher path is invalid for Windows startup."},
      {"back`tick`", "The launcher path is invalid for Windows startup."},
      {"back\\slash", "The launcher path is invalid for Windows startup."},
      {"end\\", "The launcher path is invalid for Windows startup."},
      {"bad\xff", "The launcher path is not valid Unicode."},
  };
  for (const auto& [name, sentence] : cases) {
    fs::remove(entry());
    executable_ = fs::path("/opt/" + name + "/Launcher.exe");
    // A refused enable writes nothing, yet the refusal is remembered. The next status read reports
    // disabled with the sentence behind the fixed prefix, and the tray mark stays clear.
    EXPECT_EQ(set_startup(app_, desktop_, true).error(), sentence);
    EXPECT_FALSE(fs::exists(entry()));
    auto status = read_startup_status(app_, desktop_);
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(
        serialize_startup_status(*status),
        nlohmann::ordered_json({{"enabled", false}, {"error", "Windows startup could not be changed: " + sentence}})
            .dump());
    EXPECT_FALSE(tray_.checked["startup"]);

    // With a valid entry for another path already in place, the refused write must leave that file
    // exactly as it was, byte for byte.
    register_other();
    const std::string before = read_text(entry());
    EXPECT_EQ(write_startup_registration(desktop_, true).error(), sentence);
    EXPECT_EQ(read_text(entry()), before);
  }
}

TEST_F(Startup, TheCommandMayHold260Units) {
  const std::string frame = "\"\" --background";  // 15 units around the path
  // The whole command, including the quotes around the path and the argument, may be at most 260
  // UTF-16 units. One slash plus 244 letters makes 245, and 245 + 15 = 260 is accepted, while one
  // more letter gives 261 and is refused. The four-byte character counts as two units, so 1 + 242
  // + 2 = 245 passes and 1 + 243 + 2 = 246 does not.
  const std::pair<std::string, bool> cases[] = {
      {"/" + std::string(260 - frame.size() - 1, 'a'), true},
      {"/" + std::string(260 - frame.size(), 'a'), false},
      {"/" + std::string(260 - frame.size() - 3, 'a') + "\xF0\x9F\x98\x80", true},  // outside the BMP: two
      {"/" + std::string(260 - frame.size() - 2, 'a') + "\xF0\x9F\x98\x80", false},
  };
  for (const auto& [path, accepted] : cases) {
    // The path lies outside the temporary tree, but the entry is still written to the temporary
    // config folder.
    executable_ = path;
    auto written = write_startup_registration(desktop_, true);
    if (accepted) {
      EXPECT_TRUE(written) << written.error();
    } else {
      EXPECT_EQ(written.error(), "Move the launcher to a shorter folder path to enable Windows startup.");
    }
  }
}

TEST_F(Startup, AFailedWriteIsFramedInTheStatus) {
  // A file where the autostart folder belongs makes the entry impossible to write, while the entry
  // still reads as absent.
  write_text(root_ / "config/autostart", "a file where the folder belongs");
  auto answer = set_startup(app_, desktop_, true);
  ASSERT_FALSE(answer);
  auto status = read_startup_status(app_, desktop_);
  ASSERT_TRUE(status) << status.error();
  EXPECT_FALSE(status->enabled);
  // The status repeats the failed set_startup's own error behind the fixed prefix.
  EXPECT_EQ(status->error, "Windows startup could not be changed: " + answer.error());
  EXPECT_EQ(serialize_startup_status(*status),
            nlohmann::ordered_json({{"enabled", false}, {"error", *status->error}}).dump());

  fs::remove(root_ / "config/autostart");
  ASSERT_TRUE(set_startup(app_, desktop_, true));
  // A later successful change clears the remembered error.
  EXPECT_EQ(read_startup_status(app_, desktop_)->error, std::nullopt);
}

TEST_F(Startup, AFailedMarkAnswersTheTraysError) {
  tray_.fail_mark = "the menu is gone";
  // The tray's failure to set its mark is what both reading and setting return. The file write of
  // set_startup has still gone through, as the last check shows.
  EXPECT_EQ(read_startup_status(app_, desktop_).error(), "the menu is gone");
  EXPECT_EQ(set_startup(app_, desktop_, true).error(), "the menu is gone");
  EXPECT_TRUE(enabled());  // the write itself went through
}

// The marker and the entry at each start.
TEST_F(Startup, SyncFirstRunEnablesOnce) {
  // No marker means a first run: sync enables startup and records the current path in the marker.
  ASSERT_TRUE(sync_startup_registration(app_, desktop_));
  EXPECT_EQ(read_text(marker()), executable_.string());
  EXPECT_TRUE(enabled());

  ASSERT_TRUE(set_startup(app_, desktop_, false));
  ASSERT_TRUE(sync_startup_registration(app_, desktop_));  // marker equal: the user's choice stays
  EXPECT_FALSE(enabled());
}

TEST_F(Startup, SyncAfterAMove) {
  struct Case {
    const char* name;
    std::string marker;
    bool enabled_before;
    bool enabled_after;
    bool marker_rewritten;
  };
  const std::string here = executable_.string();
  std::string other_case = here;
  // other_case differs from the current path only in the case of its last letter. Its expected
  // rewrite shows that the comparison with the marker is exact.
  other_case.back() = 'E';  // "Launcher.exE"
  // Sync re-registers only when the marker differs from the current path and startup is enabled.
  // The marker is rewritten in exactly those cases, so a disabled launcher keeps its old marker.
  const Case cases[] = {
      {"moved, enabled", "/old/place/Launcher.exe", true, true, true},
      {"moved, disabled", "/old/place/Launcher.exe", false, false, false},
      {"letter case differs", other_case, true, true, true},
      {"longer marker", here + "x", true, true, true},
      {"equal", here, false, false, false},
  };
  for (const auto& c : cases) {
    fs::remove(entry());
    // An enabled case starts from an entry naming elsewhere/Launcher.exe, so a re-registration
    // shows up as the Exec path changing to here.
    if (c.enabled_before) register_other();
    write_text(marker(), c.marker);
    ASSERT_TRUE(sync_startup_registration(app_, desktop_)) << c.name;
    EXPECT_EQ(enabled(), c.enabled_after) << c.name;
    if (c.enabled_after) {
      EXPECT_EQ(exec_arguments().front(), here) << c.name;
    }
    EXPECT_EQ(read_text(marker()), c.marker_rewritten ? here : c.marker) << c.name;
  }
  // A switched-off entry counts as disabled: nothing is re-registered.
  register_other();
  // Appending Hidden=true switches the stale entry off, and sync then leaves both the entry and
  // the marker alone.
  write_text(entry(), read_text(entry()) + "Hidden=true\n");
  write_text(marker(), "/old/place/Launcher.exe");
  ASSERT_TRUE(sync_startup_registration(app_, desktop_));
  EXPECT_EQ(read_text(marker()), "/old/place/Launcher.exe");
  EXPECT_NE(exec_arguments().front(), here);
}

TEST_F(Startup, SyncCarriesTheEarlierMarkerOver) {
  // An earlier marker equal to the current path is copied over and counts as a previous run, so
  // nothing is enabled.
  write_text(earlier_marker(), executable_.string());
  ASSERT_TRUE(sync_startup_registration(app_, desktop_));
  EXPECT_EQ(read_text(marker()), executable_.string());
  EXPECT_FALSE(enabled());  // the earlier edition already ran here: no first run

  fs::remove(marker());
  // A differing earlier marker with an enabled stale entry makes sync re-register and write the
  // current path, just as it does with its own marker.
  write_text(earlier_marker(), "/earlier/Launcher.exe");
  register_other();
  ASSERT_TRUE(sync_startup_registration(app_, desktop_));
  EXPECT_EQ(read_text(marker()), executable_.string());
  EXPECT_EQ(exec_arguments().front(), executable_.string());

  fs::remove(marker());
  fs::remove(entry());
  ASSERT_TRUE(sync_startup_registration(app_, desktop_));
  EXPECT_EQ(read_text(marker()), "/earlier/Launcher.exe");  // carried over, not enabled
  EXPECT_FALSE(enabled());
}

TEST_F(Startup, SyncIgnoresAnEarlierMarkerThatIsNoFile) {
  write_text(root_ / "target", executable_.string());
  fs::create_directories(earlier_marker().parent_path());
  // The earlier marker is a link to a file that holds the current path. It is not followed, so
  // sync treats this as a first run and enables startup.
  fs::create_symlink(root_ / "target", earlier_marker());
  ASSERT_TRUE(sync_startup_registration(app_, desktop_));
  EXPECT_TRUE(enabled());  // a first run after all

  fs::remove(marker());
  fs::remove(entry());
  fs::remove(earlier_marker());
  // A folder in the earlier marker's place is likewise ignored rather than reported as an error.
  fs::create_directories(earlier_marker());
  ASSERT_TRUE(sync_startup_registration(app_, desktop_));
  EXPECT_TRUE(enabled());
}

TEST_F(Startup, SyncWithAMarkerThatIsAFolderOrALink) {
  // A folder at the launcher's own marker is an error, and sync registers nothing when it cannot
  // read the marker.
  fs::create_directories(marker());
  auto folder = sync_startup_registration(app_, desktop_);
  ASSERT_FALSE(folder);
  EXPECT_FALSE(fs::exists(entry()));
  fs::remove(marker());

  write_text(root_ / "target", executable_.string());
  fs::create_symlink(root_ / "target", marker());
  ASSERT_TRUE(sync_startup_registration(app_, desktop_));  // read through the link: equal
  EXPECT_FALSE(fs::exists(entry()));
  fs::remove(marker());

  fs::create_symlink(root_ / "nowhere", marker());  // a dangling link is no marker
  ASSERT_TRUE(sync_startup_registration(app_, desktop_));
  EXPECT_TRUE(enabled());
  // The new marker replaces the dangling link with a regular file instead of writing through it,
  // so nothing is created at the link's target.
  EXPECT_FALSE(fs::is_symlink(marker()));
  EXPECT_FALSE(fs::exists(root_ / "nowhere"));
}

TEST_F(Startup, AFailedFirstRunIsNotRepeated) {
  // Enabling is refused for each of these folder names. The first sync reports that error but
  // still writes the marker, so the next sync finds the marker equal and succeeds without trying
  // again.
  for (const char* folder : {"in\"stall", "Rob's Games"}) {
    fs::remove(marker());
    executable_ = root_ / folder / "Launcher.exe";
    EXPECT_EQ(sync_startup_registration(app_, desktop_).error(), "The launcher path is invalid for Windows startup.")
        << folder;
    EXPECT_FALSE(fs::exists(entry())) << folder;
    EXPECT_EQ(read_text(marker()), executable_.string()) << folder;
    EXPECT_TRUE(sync_startup_registration(app_, desktop_)) << folder;
  }
}

TEST_F(Startup, SyncWithoutAFolderAnswersWhy) {
  // Without a roaming folder there is nowhere to keep the marker, and sync returns that as its
  // error.
  app_.roaming.reset();
  EXPECT_EQ(sync_startup_registration(app_, desktop_).error(), "no roaming folder");
}

TEST_F(Startup, TheCommandsAnswerTheStatusAsJson) {
  LauncherContext context;  // as a setup step that ended at "--quit" leaves it: no DesktopState
  auto call = [&](const char* name, const char* args) {
    auto responder = std::make_shared<torvi::test_support::RecordingResponder>();
    // dispatch_command's own result only says the command was accepted. The command's success or
    // failure arrives through the responder, whose wait() returns it as a flag and a text.
    EXPECT_TRUE(dispatch_command(app_, context, {name, nlohmann::json::parse(args), responder}));
    return responder->wait();
  };
  using Answer = std::pair<bool, std::string>;
  EXPECT_EQ(call("startup_status", "{}"),
            Answer(false, "The command startup_status needs the state DesktopState, which is not registered."));
  EXPECT_EQ(call("set_startup", R"({"enabled":true})"),
            Answer(false, "The command set_startup needs the state DesktopState, which is not registered."));
  // A different command in the same dispatcher rejects a link name it does not know.
  EXPECT_EQ(call("open_community_link", R"({"link":"Website"})"), Answer(false, "Unknown community link."));

  // The new state shares the fixture's store and executable callback, so the commands act on the
  // same temporary entry.
  auto desktop = std::make_shared<DesktopState>();
  desktop->startup_item = "startup";
  desktop->store = desktop_.store;
  desktop->current_executable = desktop_.current_executable;
  context.desktop = desktop;
  // The unknown key extra is ignored rather than refused.
  EXPECT_EQ(call("set_startup", R"({"enabled":true,"extra":1})"), Answer(true, R"({"enabled":true,"error":null})"));
  EXPECT_EQ(call("startup_status", "{}"), Answer(true, R"({"enabled":true,"error":null})"));
  EXPECT_EQ(call("set_startup", R"({"enabled":false})"), Answer(true, R"({"enabled":false,"error":null})"));
}

}  // namespace

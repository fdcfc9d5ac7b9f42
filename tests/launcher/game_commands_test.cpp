/*
 * Tests the game-side launcher commands: checking the installed release against the signed
 * catalog, uninstalling, and installing. GameCheckTest builds on GameServiceTest, which serves a
 * release folder as a catalog, and points the native state at the project's installation places.
 * Its check runs check_game_update against the shared GameUpdates record. The uninstall and
 * install tests drive a fake launcher service through NativeState. They check that refusals,
 * failures and successes are published to the update record with the right phase and sentence, and
 * that operation_in_progress ends cleared.
 */
#include "launcher/game_commands.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "../../tools/sign_envelope/publish.h"
#include "support/game_service_fixture.h"
#include "support/service_world.h"

namespace torvi::game {
namespace {

using test_support::GameServiceTest;
using test_support::write_text;

// The places of `root` as the setup step resolves them.
std::shared_ptr<const InstallationPlaces> places_of(Result<std::filesystem::path> root) {
  // resolve_installation_places takes the root as a Result, so a failed root can be passed in and
  // its error surfaces from whichever command later needs the places.
  return std::make_shared<const InstallationPlaces>(resolve_installation_places(std::move(root)));
}

class GameCheckTest : public GameServiceTest {
 protected:
  void SetUp() override {
    GameServiceTest::SetUp();
    // Every check starts pointed at the project's places; individual tests replace them to provoke
    // failures.
    state_.service.places = places_of(project());
  }

  // The installed release record of release `version` of the files in release1, signed by `key`.
  void install_record(std::uint64_t version, const signing::KeyPair& key) {
    // The record is the envelope publish_folder signs over release1, so its files match what the
    // service publishes and only the version and signing key vary.
    write_text(game_folder() / kInstalledReleaseName,
               signing::publish_folder(temp_ / "release1", version, key).envelope);
  }

  // Sums the sizes of every file in release1; a check writes this sum as the status total.
  std::uint64_t release_size() {
    std::uint64_t total = 0;
    for (const auto& file : signing::scan_game_files(temp_ / "release1")) total += file.size;
    return total;
  }

  // Counts the log lines that requested the game catalog, showing whether a check went to the
  // network.
  static std::size_t catalog_requests(const test_support::DevService& service) {
    auto log = service.log();
    return static_cast<std::size_t>(std::count_if(log.begin(), log.end(), [](const std::string& line) {
      return line.find("/desktop-updates/game.json") != std::string::npos;
    }));
  }

  Result<std::string> check() { return launcher::check_game_update(state_, updates_, options_.settings); }

  launcher::NativeState state_;
};

// Each case starts from an empty game folder and a status holding placeholder values, so every
// field the check writes is visible. Downloaded stays 3 from before, total becomes the release
// size, version is the installed release or null, and available is 7 only when the catalog is
// newer. For example, 6 of 7 gives version 6, available 7 and the update sentence, while 8 of 7 is
// up to date with nothing available. A record signed by another key counts as nothing installed.
TEST_F(GameCheckTest, InstalledReleaseAgainstTheCatalogDecidesVersionAvailableAndSentence) {
  auto service = start(temp_ / "release1", 7);
  const std::uint64_t size = release_size();
  const signing::KeyPair stranger = signing::make_keypair();
  struct Case {
    const char* name;
    std::optional<std::uint64_t> installed;
    const signing::KeyPair* signer;
    std::optional<std::uint64_t> version;
    std::optional<std::uint64_t> available;
    const char* message;
  };
  const Case cases[] = {
      {"nothing installed", std::nullopt, nullptr, std::nullopt, 7, "Install the game and runtime from the CDN."},
      {"7 of 7", 7, pair_, 7, std::nullopt, "Your game files are up to date. Use Repair to check every file."},
      {"8 of 7", 8, pair_, 8, std::nullopt, "Your game files are up to date. Use Repair to check every file."},
      {"6 of 7", 6, pair_, 6, 7, "A game update is available."},
      {"record signed by another key", 7, &stranger, std::nullopt, 7, "Install the game and runtime from the CDN."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(game_folder());
    if (c.installed) install_record(*c.installed, *c.signer);
    updates_.record->update([](GameUpdateStatus& s) { s = GameUpdateStatus{"idle", "before", 3, 1, 1, 1}; });
    auto answer = check();
    ASSERT_TRUE(answer) << answer.error();
    const GameUpdateStatus expected{"idle", c.message, 3, size, c.version, c.available};
    EXPECT_EQ(*answer, serialize_game_update_status(expected));
    // The command's answer and the published status are the same JSON.
    EXPECT_EQ(game_update_status(updates_), *answer);
  }
  // A check reads the game folder only: it creates nothing there.
  std::filesystem::remove_all(game_folder());
  ASSERT_TRUE(check());
  EXPECT_FALSE(std::filesystem::exists(game_folder()));
  EXPECT_FALSE(std::filesystem::exists(temp_ / "local" / "torvi-kalde"));
}

// While an install is working, the check rewrites only version, total and available, never phase,
// message or downloaded; with record 6 and catalog 7, available becomes 7 over the stale 9.
TEST_F(GameCheckTest, PhaseAndProgressAreNeverWrittenAndAnInstallAtWorkKeepsItsSentence) {
  auto service = start(temp_ / "release1", 7);
  install_record(6, *pair_);
  for (const char* phase : {"verifying", "downloading", "installing"}) {
    updates_.record->update([&](GameUpdateStatus& s) { s = GameUpdateStatus{phase, "working", 42, 0, 6, 9}; });
    ASSERT_TRUE(check());
    const auto status = updates_.record->snapshot();
    EXPECT_EQ(status.phase, phase);
    EXPECT_EQ(status.message, "working");
    EXPECT_EQ(status.downloaded, 42u);
    EXPECT_EQ(status.available, 7u);
  }
  // After a failed install: the phase stays "error", the sentence is the check's.
  updates_.record->update([](GameUpdateStatus& s) { s = GameUpdateStatus{"error", "Install failed.", 42, 0, 6, 9}; });
  ASSERT_TRUE(check());
  const GameUpdateStatus expected{"error", "A game update is available.", 42, release_size(), 6, 7};
  EXPECT_EQ(game_update_status(updates_), serialize_game_update_status(expected));
}

// With operation_in_progress set, the check answers the current record without resolving the
// project root or contacting the service.
TEST_F(GameCheckTest, DuringALongOperationTheRecordIsAnsweredWithoutARequest) {
  auto service = start(temp_ / "release1", 7);
  set_game_update_status(*updates_.record, "downloading", "Downloading missing or changed game files...");
  const std::string before = game_update_status(updates_);
  state_.operation_in_progress = true;
  // Not even the project root is looked at.
  state_.service.places = places_of(fail("No project root."));
  EXPECT_EQ(check().value_or("failed"), before);
  EXPECT_EQ(catalog_requests(*service), 0u);
  EXPECT_TRUE(state_.operation_in_progress) << "the flag is only read";
}

// Whether the places fail, the service is unreachable or the catalog's signature does not verify,
// the check returns an error and the record stays as the last successful check left it.
TEST_F(GameCheckTest, FailuresLeaveTheRecordUnchanged) {
  auto service = start(temp_ / "release1", 7);
  install_record(6, *pair_);
  ASSERT_TRUE(check());
  const std::string before = game_update_status(updates_);

  state_.service.places = places_of(fail("The launcher folder was not found."));
  EXPECT_EQ(check().error(), "The launcher folder was not found.");
  EXPECT_EQ(game_update_status(updates_), before);

  state_.service.places = places_of(project());
  service->stop();
  EXPECT_EQ(check().error(), "Could not reach the game CDN. Try again.");
  EXPECT_EQ(game_update_status(updates_), before);

  // A catalog that does not verify is the catalog's own failure, never "nothing installed".
  service = start(temp_ / "release1", 7);
  // A fresh key that did not sign the catalog makes verification fail.
  options_.settings.update_public_key = signing::make_keypair().public_text();
  auto refused = check();
  ASSERT_FALSE(refused);
  EXPECT_EQ(game_update_status(updates_), before);
}

// The uninstall command against the fake launcher service (a real child process).
class UninstallCommandTest : public ::testing::Test {
 protected:
  // A fresh launcher state whose service starts with `script`.
  std::unique_ptr<launcher::NativeState> launcher_with(const std::string& script) {
    world_.script(script);
    auto state = std::make_unique<launcher::NativeState>();
    world_.attach(state->service);
    return state;
  }
  // Lays out an installed game: an executable and a release record in GameFiles, plus a runtime
  // folder whose ownership record ties it to this root and a file inside so its removal can be
  // seen.
  void install() {
    torvi::test_support::write_text(game() / "Game" / "torvi.exe", "game");
    torvi::test_support::write_text(game() / kInstalledReleaseName, "{}");
    auto layout = resolve_game_layout(world_.root());
    ASSERT_TRUE(layout) << layout.error();
    runtime_ = layout->runtime;
    ASSERT_TRUE(write_runtime_ownership(*layout));
    torvi::test_support::write_text(runtime_ / "Runtime.exe", "runtime");
  }
  std::filesystem::path game() const { return world_.root() / "GameFiles"; }

  torvi::test_support::ServiceWorld world_;
  GameUpdates updates_;
  std::filesystem::path runtime_;
};

// A missing confirmation or a running operation is refused before the service is started, and
// neither refusal touches the progress record, the flag or the installed files.
TEST_F(UninstallCommandTest, WithoutConfirmationOrDuringAnotherOperationOnlyTheAnswerSaysSo) {
  install();
  auto state = launcher_with("");
  const GameUpdateStatus progress{"downloading", "Downloading missing or changed game files...", 5, 9, 6, 7};
  updates_.record->update([&](GameUpdateStatus& s) { s = progress; });
  EXPECT_EQ(launcher::uninstall_game(*state, updates_, false).error(), "Confirm uninstalling the game first.");
  state->operation_in_progress = true;
  EXPECT_EQ(launcher::uninstall_game(*state, updates_, true).error(),
            "Wait for the current installation or update to finish.");
  EXPECT_TRUE(state->operation_in_progress) << "the install's flag is left to the install";
  EXPECT_EQ(game_update_status(updates_), serialize_game_update_status(progress));
  EXPECT_EQ(world_.starts(), 0) << "the service is not asked";
  EXPECT_TRUE(std::filesystem::exists(game() / kInstalledReleaseName));
}

// Removal needs a status object with active_run false. A running game, a missing or null
// active_run, and an array all give the close-the-game sentence, while a service error is passed
// through. Each refusal is published as the error phase and leaves the flag cleared.
TEST_F(UninstallCommandTest, NothingIsRemovedUnlessTheServiceSaysNoGameRuns) {
  install();
  struct Case {
    const char* script;
    const char* sentence;
  };
  const Case cases[] = {
      {"running", "Close the game before uninstalling."},
      {"on status data {\"username\":\"ada\"}", "Close the game before uninstalling."},
      {"on status data {\"active_run\":null}", "Close the game before uninstalling."},
      {"on status data [false]", "Close the game before uninstalling."},
      {"on status error The service is busy.", "The service is busy."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    auto state = launcher_with(c.script);
    EXPECT_EQ(launcher::uninstall_game(*state, updates_, true).error(), c.sentence);
    const auto status = updates_.record->snapshot();
    EXPECT_EQ(status.phase, "error");
    EXPECT_EQ(status.message, c.sentence);
    EXPECT_FALSE(state->operation_in_progress);
    EXPECT_TRUE(std::filesystem::exists(game() / kInstalledReleaseName));
    EXPECT_TRUE(std::filesystem::exists(runtime_ / "Runtime.exe"));
  }
  // Each case uses a new state, so the status request always carries id 1.
  EXPECT_EQ(world_.requests().back(), "{\"action\":\"status\",\"data\":{},\"id\":1}");
}

// A successful uninstall answers null, deletes the game folder and runtime, and resets the record
// to idle with no version and downloaded 0; total 900 is kept, and available takes the removed
// release 7 so it is offered again.
TEST_F(UninstallCommandTest, SuccessForgetsTheInstalledReleaseAndOffersItAgain) {
  install();
  auto state = launcher_with("");
  updates_.record->update([](GameUpdateStatus& s) {
    s = GameUpdateStatus{"complete", "Game files are installed and verified.", 900, 900, 7, std::nullopt};
  });
  EXPECT_EQ(launcher::uninstall_game(*state, updates_, true).value_or("failed"), "null");
  const GameUpdateStatus after{
      "idle", "Game uninstalled. You can install it again whenever you are ready.", 0, 900, std::nullopt, 7};
  EXPECT_EQ(game_update_status(updates_), serialize_game_update_status(after));
  EXPECT_FALSE(std::filesystem::exists(game()));
  EXPECT_FALSE(std::filesystem::exists(runtime_));
  EXPECT_FALSE(state->operation_in_progress);

  // Nothing installed is a success too; an offered release keeps its number.
  updates_.record->update([](GameUpdateStatus& s) {
    s.version = 3;
    s.available = 8;
  });
  EXPECT_TRUE(launcher::uninstall_game(*state, updates_, true));
  EXPECT_EQ(updates_.record->snapshot().available, 8u);
  EXPECT_EQ(updates_.record->snapshot().version, std::nullopt);
}

// A runtime whose ownership record names another root stops the job before the game files are
// removed, and a failed places lookup is published as the message; both leave the flag cleared.
TEST_F(UninstallCommandTest, JobFailuresAndAMissingProjectRootArePublished) {
  install();
  torvi::test_support::write_text(runtime_ / kOwnershipRecordName, ownership_record_json("/another/root"));
  auto state = launcher_with("");
  EXPECT_EQ(launcher::uninstall_game(*state, updates_, true).error(),
            "This AppData runtime belongs to another launcher installation.");
  EXPECT_EQ(updates_.record->snapshot().phase, "error");
  EXPECT_TRUE(std::filesystem::exists(game() / kInstalledReleaseName));

  state->service.places = places_of(fail("The launcher folder was not found."));
  EXPECT_EQ(launcher::uninstall_game(*state, updates_, true).error(), "The launcher folder was not found.");
  EXPECT_EQ(updates_.record->snapshot().message, "The launcher folder was not found.");
  EXPECT_FALSE(state->operation_in_progress);
}

}  // namespace
}  // namespace torvi::game

namespace torvi::launcher {
namespace {

using game::set_game_update_status;

// The fixture's service, updates and install options, for the command around the job.
class InstallGameTest : public test_support::GameServiceTest {};

// install_game refuses a busy state without touching the record or calling authorize. Otherwise it
// calls authorize, requires a reply with a signed-in username and active_run false, and publishes
// any refusal or failure as the error phase. The pool has one worker.
TEST_F(InstallGameTest, InstallCommandTakesTheFlagAsksTheServiceAndPublishesFailures) {
  auto service = start(temp_ / "release1", 1);
  TaskPool tasks(TaskPoolOptions{.workers = 1});
  InstallGameOptions command;
  command.install = options_;
  NativeState state;
  state.service.places = game::places_of(project());
  nlohmann::json reply = {{"username", "ada"}, {"active_run", false}};
  int asked = 0;
  command.authorize = [&](ServiceBridge&) -> Result<nlohmann::json> {
    ++asked;
    // try_lock failing shows that service_lock is held while authorize runs.
    EXPECT_FALSE(state.service_lock.try_lock()) << "the service lock is held around the exchange";
    return reply;
  };

  // Busy: nothing is published.
  state.operation_in_progress = true;
  set_game_update_status(*updates_.record, "downloading", "busy");
  EXPECT_EQ(install_game(state, updates_, tasks, command).error(), "An update is already running.");
  EXPECT_EQ(updates_.record->snapshot().message, "busy");
  EXPECT_EQ(asked, 0);
  state.operation_in_progress = false;

  // An active run, a null or missing username and a non-object reply all give the same sentence.
  for (const nlohmann::json& refusal : {nlohmann::json{{"username", "ada"}, {"active_run", true}},
                                        nlohmann::json{{"username", nullptr}, {"active_run", false}},
                                        nlohmann::json{{"active_run", false}}, nlohmann::json::array()}) {
    reply = refusal;
    EXPECT_EQ(install_game(state, updates_, tasks, command).error(), "Sign in and close the game before installing.");
    EXPECT_EQ(updates_.record->snapshot().phase, "error");
    EXPECT_FALSE(state.operation_in_progress);
  }

  reply = {{"username", "ada"}, {"active_run", false}};
  // Authorization passes, so this failure comes from resolving the places and is published as the
  // message.
  state.service.places = game::places_of(fail("No project root was found."));
  EXPECT_EQ(install_game(state, updates_, tasks, command).error(), "No project root was found.");
  EXPECT_EQ(updates_.record->snapshot().message, "No project root was found.");

  command.authorize = [&](ServiceBridge&) -> Result<nlohmann::json> { return fail("The service is gone."); };
  EXPECT_EQ(install_game(state, updates_, tasks, command).error(), "The service is gone.");
  EXPECT_EQ(updates_.record->snapshot().phase, "error");

  // A cancel left from before never reaches the next install.
  command.authorize = [&](ServiceBridge&) -> Result<nlohmann::json> { return reply; };
  state.service.places = game::places_of(project());
  *updates_.cancel_requested = true;
  // A cancel flag set before the call does not stop this install, which runs to the complete
  // phase.
  ASSERT_TRUE(install_game(state, updates_, tasks, command));
  EXPECT_EQ(updates_.record->snapshot().phase, "complete");
  EXPECT_FALSE(state.operation_in_progress);

  // A job failure is published with its sentence.
  service->stop();
  // With the service stopped, the job cannot reach the CDN, and its sentence becomes both the
  // error and the published message.
  EXPECT_EQ(install_game(state, updates_, tasks, command).error(), "Could not reach the game CDN. Try again.");
  EXPECT_EQ(updates_.record->snapshot().phase, "error");
  EXPECT_EQ(updates_.record->snapshot().message, "Could not reach the game CDN. Try again.");
}

}  // namespace
}  // namespace torvi::launcher

/*
 * Tests check_launcher_update against a development service started by the fixture. Each test
 * publishes a release manifest, starts the service, runs checks and reads the status record that
 * the shared Updates object keeps. A check's answer is the serialized record, so tests compare it
 * either with literal JSON or with serialize_launcher_update_status of a snapshot. Versions come
 * from support/version.h, so a published release is deliberately above, equal to or below the
 * build's own version. Failures are produced by stopping the service, by making it answer with a
 * chosen status, by padding the manifest, or by signing it with another key.
 */
#include "update/check.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/launcher_service_fixture.h"
#include "support/version.h"

namespace torvi::update {
namespace {

using test_support::kCurrentVersion;
using test_support::kEarlierVersion;
using test_support::kLaterVersion;
using test_support::kNextVersion;

// Each test gets a fresh Updates whose first message is the text given to create_updates. Tests
// that need a different first message replace updates_ with a new one.
class LauncherCheck : public test_support::LauncherServiceTest {
 protected:
  // Returns a copy of the record, so a status held in a local does not change when later checks
  // update the record.
  LauncherUpdateStatus record() const { return updates_->record->snapshot(); }
  std::shared_ptr<Updates> updates_ = create_updates("Check for launcher updates.");
};

TEST_F(LauncherCheck, AvailableThenCurrentThenOlder) {
  publish(release(kNextVersion, "Faster downloads."));
  auto service = start();

  // Nothing has been downloaded, so downloaded and total stay 0 even though a release is
  // available.
  auto answer = check_launcher_update(*updates_, settings_);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, R"({"current_version":")" + kCurrentVersion + R"(","available_version":")" + kNextVersion +
                         R"(","notes":"Faster downloads.","phase":"available","message":"Version )" + kNextVersion +
                         R"( is available.","downloaded":0,"total":0})");

  // The service keeps running, and the next check has to see the release that was just published
  // over the previous one.
  publish(release(kCurrentVersion, "The running release."));
  answer = check_launcher_update(*updates_, settings_);
  ASSERT_TRUE(answer) << answer.error();
  auto s = record();
  EXPECT_EQ(s.phase, "current");
  EXPECT_EQ(s.message, "Your launcher is up to date.");
  // Being current clears available_version, but the notes are still taken from the manifest.
  EXPECT_EQ(s.available_version, std::nullopt);
  EXPECT_EQ(s.notes, "The running release.");
  EXPECT_EQ(*answer, serialize_launcher_update_status(s));

  // This release has no notes. kLaterVersion is a minor release above kNextVersion.
  publish(release(kLaterVersion));
  ASSERT_TRUE(check_launcher_update(*updates_, settings_));
  EXPECT_EQ(record().available_version, kLaterVersion);
  EXPECT_EQ(record().message, "Version " + kLaterVersion + " is available.");

  // A release below the build's version counts as current, not as one to install.
  publish(release(kEarlierVersion, "An older release."));
  ASSERT_TRUE(check_launcher_update(*updates_, settings_));
  s = record();
  EXPECT_EQ(s.phase, "current");
  EXPECT_EQ(s.available_version, std::nullopt);
  EXPECT_EQ(s.notes, "An older release.");

  // Every check asked anew, past any cache.
  const auto lines = log_lines(*service, "/desktop-updates/launcher.json");
  // Four checks produced four requests. The log file is not read from any cache.
  ASSERT_EQ(lines.size(), 4u);
  for (const auto& line : lines) {
    EXPECT_NE(line.find(" query=check="), std::string::npos) << line;
    EXPECT_NE(line.find("cache-control=no-cache"), std::string::npos) << line;
  }
}

// A failed check sets the phase and message to the error but keeps the version and notes found by
// the last successful check.
TEST_F(LauncherCheck, FailurePublishedWithTheLastOutcomeKept) {
  publish(release(kNextVersion, "Faster downloads."));
  auto service = start();
  ASSERT_TRUE(check_launcher_update(*updates_, settings_));
  // With the service stopped, the next request cannot connect. That is the cause of the "could not
  // reach" message.
  service->stop();

  auto answer = check_launcher_update(*updates_, settings_);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "Could not reach the launcher CDN. Try again later.");
  auto s = record();
  EXPECT_EQ(s.phase, "error");
  EXPECT_EQ(s.message, "Could not reach the launcher CDN. Try again later.");
  EXPECT_EQ(s.available_version, kNextVersion);
  EXPECT_EQ(s.notes, "Faster downloads.");

  // A check after an error runs normally.
  publish(release(kCurrentVersion, "Same release."));
  // A new service is started after the error. The next check shows no trace of the earlier
  // failure.
  service = start();
  ASSERT_TRUE(check_launcher_update(*updates_, settings_));
  EXPECT_EQ(record().phase, "current");
  EXPECT_EQ(record().notes, "Same release.");
}

// The page checks as soon as it loads: the outcome of the last update, the record's first message,
// has to outlive the checks that find the launcher current.
TEST_F(LauncherCheck, LastUpdateOutcomeStaysUntilACheckHasSomethingNewer) {
  publish(release(kCurrentVersion, "The running release."));
  auto service = start();
  // The first message stands for the outcome of the last update. Its version text is fixed and is
  // not derived from the build.
  updates_ = create_updates("Launcher updated to 0.2.9.");
  // Two checks in a row prove that finding the launcher current does not overwrite that outcome.
  for (int i = 0; i < 2; ++i) {
    auto answer = check_launcher_update(*updates_, settings_);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, R"({"current_version":")" + kCurrentVersion +
                           R"(","available_version":null,"notes":"The running release.","phase":"current",)"
                           R"("message":"Launcher updated to 0.2.9.","downloaded":0,"total":0})");
  }

  // A newer release is news: it replaces the outcome for the rest of the run.
  publish(release(kLaterVersion));
  // After a newer release has replaced the message, publishing the current release again gives "up
  // to date". The old outcome does not come back.
  ASSERT_TRUE(check_launcher_update(*updates_, settings_));
  EXPECT_EQ(record().message, "Version " + kLaterVersion + " is available.");
  publish(release(kCurrentVersion));
  ASSERT_TRUE(check_launcher_update(*updates_, settings_));
  EXPECT_EQ(record().message, "Your launcher is up to date.");

  // So is a failure; an empty outcome says nothing and is not kept.
  for (const char* outcome : {"An interrupted update was rolled back. Check for updates to retry.", ""}) {
    // A non-empty outcome is first replaced by a failed check, and the next success then says "up
    // to date". With the empty outcome, the first check already says "up to date".
    updates_ = create_updates(outcome);
    if (*outcome != '\0') {
      service->stop();
      ASSERT_FALSE(check_launcher_update(*updates_, settings_));
      EXPECT_EQ(record().message, "Could not reach the launcher CDN. Try again later.");
      service = start();
    }
    ASSERT_TRUE(check_launcher_update(*updates_, settings_));
    EXPECT_EQ(record().phase, "current") << outcome;
    EXPECT_EQ(record().message, "Your launcher is up to date.") << outcome;
  }
}

// A check the player starts with the button shows that it runs and how it ended, whatever the
// outcome of the last update; the automatic checks after it show their own outcome too.
TEST_F(LauncherCheck, APlayersCheckReplacesTheLastUpdateOutcome) {
  publish(release(kCurrentVersion, "The running release."));
  auto service = start();
  updates_ = create_updates("Launcher updated to 0.2.9.");
  // What the record says while the manifest's request goes out.
  std::vector<std::string> during;
  // The callback also runs during the automatic check below. So during.front() comes from that
  // check, where the old message stays while the phase is checking, and during.back() comes from
  // the player's check. Returning false lets each request go on.
  settings_.client.stop_requested = [&] {
    during.push_back(record().phase + ": " + record().message);
    return false;
  };
  ASSERT_TRUE(check_launcher_update(*updates_, settings_));
  EXPECT_EQ(record().message, "Launcher updated to 0.2.9.");

  // A check started by the player changes the message while it runs and at its end.
  auto answer = check_launcher_update(*updates_, settings_, CheckStart::by_player);
  ASSERT_TRUE(answer) << answer.error();
  ASSERT_FALSE(during.empty());
  EXPECT_EQ(during.front(), "checking: Launcher updated to 0.2.9.");
  EXPECT_EQ(during.back(), "checking: Checking the launcher CDN...");
  EXPECT_EQ(record().phase, "current");
  EXPECT_EQ(record().message, "Your launcher is up to date.");
  // The automatic check that follows keeps the message set by the player's check.
  ASSERT_TRUE(check_launcher_update(*updates_, settings_));
  EXPECT_EQ(record().message, "Your launcher is up to date.");

  // A fresh record brings back the old outcome. Even when the player's check fails, the error
  // replaces that outcome.
  updates_ = create_updates("Launcher updated to 0.2.9.");
  service->stop();
  EXPECT_FALSE(check_launcher_update(*updates_, settings_, CheckStart::by_player));
  EXPECT_EQ(record().message, "Could not reach the launcher CDN. Try again later.");
}

TEST_F(LauncherCheck, ServiceRefusalsAndOversizedManifests) {
  publish(release(kNextVersion));
  // The fixture's --manifest-status option makes the service answer with that status. Every one of
  // these statuses gives the same "unavailable" error.
  for (const char* status : {"204", "304", "404", "503"}) {
    auto service = start({"--manifest-status", status});
    auto answer = check_launcher_update(*updates_, settings_);
    ASSERT_FALSE(answer) << status;
    EXPECT_EQ(answer.error(), "The launcher update service is unavailable. Try again later.") << status;
    EXPECT_EQ(record().phase, "error");
  }

  // The body is read to 32769 bytes at most; the envelope's cap then refuses it.
  const std::string envelope = publish(release(kNextVersion));
  // 40000 spaces after the envelope go beyond what is read, so the manifest is refused as too
  // large.
  test_support::write_text(published() / "launcher.json", envelope + std::string(40000, ' '));
  auto service = start();
  auto answer = check_launcher_update(*updates_, settings_);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "The update manifest is too large.");
  // Padding the file to exactly 32768 bytes (an envelope of n bytes plus 32768 - n spaces) is
  // accepted. This assumes the envelope is shorter than 32768 bytes.
  test_support::write_text(published() / "launcher.json", envelope + std::string(32768 - envelope.size(), ' '));
  EXPECT_TRUE(check_launcher_update(*updates_, settings_));

  // A manifest signed with another key.
  auto release_text = signing::launcher_manifest_payload(release(kNextVersion));
  // The payload is the same release, but it is signed by a newly made key pair. The settings do
  // not trust that key.
  test_support::write_text(published() / "launcher.json",
                           signing::make_envelope(release_text, signing::make_keypair()));
  answer = check_launcher_update(*updates_, settings_);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "Update signature verification failed. Nothing was installed.");
}

TEST_F(LauncherCheck, BusyPhasesAnswerTheRecordWithoutARequest) {
  publish(release(kNextVersion));
  auto service = start();
  for (const char* phase : {"downloading", "restarting", "checking"}) {
    // downloaded and total are set to nonzero values, so the answer has to be the record exactly
    // as it stands, not a freshly built status.
    updates_->record->update([&](LauncherUpdateStatus& s) {
      s.phase = phase;
      s.message = std::string("In phase ") + phase + ".";
      s.downloaded = 5;
      s.total = 10;
    });
    const std::string before = serialize_launcher_update_status(record());
    auto answer = check_launcher_update(*updates_, settings_);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, before) << phase;
    EXPECT_EQ(serialize_launcher_update_status(record()), before) << phase;
  }
  // No request for the manifest reached the service in any of the three phases.
  EXPECT_TRUE(log_lines(*service, "launcher.json").empty());
}

}  // namespace
}  // namespace torvi::update

/*
 * Checks the JSON status text built from a fresh update record. No release is known yet, the phase
 * is idle, both progress counts are zero, and the message given at creation is passed through
 * unchanged.
 */
#include "update/launcher_update_status.h"

#include <gtest/gtest.h>

#include "support/version.h"

using namespace torvi::update;

namespace {

using torvi::test_support::kCurrentVersion;

TEST(LauncherUpdateStatus, InitialRecord) {
  // The creation text becomes the status message, and the running build's version fills
  // current_version.
  auto updates = create_updates("Check for launcher updates.");
  EXPECT_EQ(
      launcher_update_status(*updates),
      R"({"current_version":")" + kCurrentVersion +
          R"(","available_version":null,"notes":"","phase":"idle","message":"Check for launcher updates.","downloaded":0,"total":0})");
  // The outcome of the last update is sent as the message and nothing more.
  EXPECT_EQ(
      launcher_update_status(*create_updates("Launcher updated to 0.2.9.")),
      R"({"current_version":")" + kCurrentVersion +
          R"(","available_version":null,"notes":"","phase":"idle","message":"Launcher updated to 0.2.9.","downloaded":0,"total":0})");
}

}  // namespace

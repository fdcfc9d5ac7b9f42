/*
 * Checks that cancel_game_install sets the cancel flag in every phase except "installing", matched
 * exactly, so "Installing" still cancels. Also checks that serialize_game_update_status writes its
 * fields in a fixed order, with an empty available written as null and the largest 64-bit value
 * written in full.
 */
#include "game/game_update_status.h"

#include <gtest/gtest.h>

using namespace torvi::game;

TEST(GameUpdateStatus, CancelIsIgnoredOnlyWhileInstalling) {
  for (const char* phase : {"idle", "verifying", "downloading", "complete", "error", "Installing"}) {
    GameUpdates updates;
    set_game_update_status(*updates.record, phase, "m");
    cancel_game_install(updates);
    EXPECT_TRUE(updates.cancel_requested->load()) << phase;
  }
  GameUpdates installing;
  set_game_update_status(*installing.record, "installing", "Installing verified game files...");
  cancel_game_install(installing);
  EXPECT_FALSE(installing.cancel_requested->load());
}

TEST(GameUpdateStatus, SerialisesInDeclaredOrderWithNulls) {
  GameUpdateStatus s{"complete", "Game files are installed and verified.", 10, 10, 7, std::nullopt};
  EXPECT_EQ(
      serialize_game_update_status(s),
      R"({"phase":"complete","message":"Game files are installed and verified.","downloaded":10,"total":10,"version":7,"available":null})");
  s.available = 18446744073709551615ull;
  EXPECT_NE(serialize_game_update_status(s).find("\"available\":18446744073709551615"), std::string::npos);
}

// The game update check: the current signed catalog against the installed release record, and
// what the outcome writes into the game update record. Touches no game file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "game/catalog.h"
#include "game/game_update_status.h"
#include "platform/result.h"

namespace torvi::game {

struct GameUpdateCheck {
  Catalog catalog;                   // the verified current catalog
  std::optional<Catalog> installed;  // none when nothing (valid) is installed
};

// The job, on a blocking thread: fetch and verify the catalog, then read the installed release
// (a record that cannot be read or verified counts as nothing installed).
Result<GameUpdateCheck> run_game_update_check(const std::filesystem::path& game_folder, const GameSettings& settings);

// The release a check offers beside the installed one: the catalog's, unless the installed
// release is the same or newer. An install that ends before it completes offers the same.
std::optional<std::uint64_t> offered_release(std::optional<std::uint64_t> installed, std::uint64_t catalog);

// Writes `version`, `available` and `total`, and the check's sentence unless an install is in
// one of its working phases, in one lock hold; gives the record as it then stands. `phase` and
// `downloaded` are never written.
GameUpdateStatus record_game_update_check(GameUpdateRecord& record, const GameUpdateCheck& check);

}  // namespace torvi::game

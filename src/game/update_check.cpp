/*
 * Compares the fetched signed catalog with the installed release and writes the outcome into the
 * game update record. run_game_update_check does the blocking work, failing only when the fetch
 * does; record_game_update_check then turns the two versions into an offered release and a status
 * sentence.
 */
#include "game/update_check.h"

namespace torvi::game {

Result<GameUpdateCheck> run_game_update_check(const std::filesystem::path& game_folder, const GameSettings& settings) {
  auto fetched = fetch_game_catalog(settings);
  if (!fetched) return fail(fetched.error());
  GameUpdateCheck check{std::move(fetched->catalog), read_installed_release(game_folder, settings.update_public_key)};
  return check;
}

// E.g. installed 7 and catalog 7 offer none, installed 8 offers none, installed 6 offers 7, and
// nothing installed offers 7.
std::optional<std::uint64_t> offered_release(std::optional<std::uint64_t> installed, std::uint64_t catalog) {
  if (installed && *installed >= catalog) return std::nullopt;
  return catalog;
}

GameUpdateStatus record_game_update_check(GameUpdateRecord& record, const GameUpdateCheck& check) {
  const std::optional<std::uint64_t> installed =
      check.installed ? std::optional<std::uint64_t>(check.installed->version) : std::nullopt;
  const std::optional<std::uint64_t> offered = offered_release(installed, check.catalog.version);
  // Up to date needs an installed release and no offer; with nothing installed an offer always
  // exists.
  const bool current = check.installed && !offered;
  const char* sentence = !check.installed ? "Install the game and runtime from the CDN."
                         : current        ? "Your game files are up to date. Use Repair to check every file."
                                          : "A game update is available.";
  // Computed before the update, so the lock is held only for the assignments.
  const std::uint64_t total = check.catalog.total_size();
  GameUpdateStatus copy;
  record.update([&](GameUpdateStatus& s) {
    s.version = installed;
    s.available = offered;
    s.total = total;
    // An install at work keeps its own progress sentence.
    if (s.phase != "verifying" && s.phase != "downloading" && s.phase != "installing") s.message = sentence;
    copy = s;
  });
  return copy;
}

}  // namespace torvi::game

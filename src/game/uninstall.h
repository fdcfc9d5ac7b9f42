// The removal of one installation's game: the installed release record, the per-installation
// runtime folder (its ownership record last) and the whole game folder. Every check runs
// before anything is removed, and the removal works through opened folders, never following a
// link nor entering a mount point, so nothing outside the two trees is ever removed.
#pragma once

#include <filesystem>
#include <functional>

#include "game/layout.h"
#include "platform/result.h"

namespace torvi::game {

struct UninstallHooks {
  // Runs once every check has passed, just before the first removal.
  std::function<void()> before_removal;
  // Runs with the runtime folder once it is inspected for the last time, and with the game
  // folder, each just before it is emptied.
  std::function<void(const std::filesystem::path& tree)> before_emptying;
};

// The job on the installation's layout, on a blocking thread.
Status run_game_uninstall(const GameLayout& layout, const UninstallHooks& hooks = {});

// Removes the runtime folder: every entry but the ownership record, then the record, then the
// folder itself.
Status remove_appdata_runtime(const GameLayout& layout, const UninstallHooks& hooks = {});

}  // namespace torvi::game

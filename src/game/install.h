// The install job of the game (install, verify, repair and update): it keeps the files already
// in place, brings the others into the download cache, places them, verifies the release and
// records it.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "common/task_pool.h"
#include "game/catalog.h"
#include "game/game_update_status.h"
#include "game/layout.h"
#include "game/legacy_source.h"
#include "platform/result.h"

namespace torvi::game {

// The lookup of earlier game clients' files for one install in the layout (see ReuseLookup).
using ReuseLookups = std::function<ReuseLookup(const GameLayout&)>;

struct InstallOptions {
  GameSettings settings = game_settings_from_build();
  ReuseLookups reuse = reuse_lookup_for;  // empty: nothing is reused
  // Called each time a group of downloads is on disk, before any of them gets its digest name
  // (tests end the process there).
  std::function<void()> after_download_flush;
  // Called with a folder the install has checked, just before it writes there: the game folder
  // before the cache is made in it and again before the placement, the download cache before
  // the downloads, and the folder of each
  // placed file once it is opened, before the file is made there (tests swap the folder for a
  // link).
  std::function<void(const std::filesystem::path& folder)> before_writing_into;
  // The task pool whose blocking threads run the passes over many files; none: one the process
  // keeps for such callers.
  TaskPool* tasks = nullptr;
};

// The job on the installation's game folder, on a thread where waiting is allowed. A missing
// project root ends it at once, a missing layout where the job first needs the runtime folder.
Status run_game_install(const InstallationPlaces& places, std::shared_ptr<GameUpdateRecord> record,
                        std::shared_ptr<std::atomic<bool>> cancel, const InstallOptions& options);

Status check_install_cancelled(const std::atomic<bool>& cancel);

// The check of the installed files that starts an install: the entries that do not lie in their
// install path, in catalog order. A `default` entry is in place when any regular file is there,
// every other one when `file_matches_entry` holds. The files are checked on a few threads, the
// largest first, on blocking threads of `tasks` (as in InstallOptions). A path that cannot be
// resolved gives its message (the first such entry in catalog order); a cancel seen before every
// entry was checked gives the cancel sentence.
Result<std::vector<const Entry*>> find_missing_files(const GameLayout& layout, const std::vector<Entry>& files,
                                                     const std::atomic<bool>& cancel, TaskPool* tasks = nullptr);

}  // namespace torvi::game

// The launcher update check: one check at a time, guarded by the phase of the status record,
// and its outcome ("available", "current" or "error") published there.
#pragma once

#include <string>

#include "platform/result.h"
#include "update/launcher_update_status.h"
#include "update/manifest.h"

namespace torvi::update {

// Who started a check: the page by itself (at load, when its settings open, on its timer) or
// the player with the check button.
enum class CheckStart { automatic, by_player };

// The check's job: a fresh fetch and verification of the signed manifest.
Result<FetchedRelease> run_launcher_update_check(const LauncherUpdateSettings& settings);

// The command body, on a thread that may block. Answers the serialised record; while a check,
// download or restart is under way it answers the record unchanged without a request. A failed
// check is published as "error" and is also the command's failure. The outcome of the last update
// stays the message through automatic checks until one has something newer to say than that the
// launcher is current; a check the player starts shows that it runs and how it ended.
Result<std::string> check_launcher_update(
    Updates& updates, const LauncherUpdateSettings& settings = launcher_update_settings_from_build(),
    CheckStart start = CheckStart::automatic);

}  // namespace torvi::update

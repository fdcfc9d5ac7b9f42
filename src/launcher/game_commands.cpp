#include "launcher/game_commands.h"

#include <exception>
#include <mutex>

#include "game/update_check.h"

namespace torvi::launcher {

Result<std::string> check_game_update(NativeState& state, game::GameUpdates& updates,
                                      const game::GameSettings& settings) {
  std::shared_ptr<game::GameStatusRecord> record = updates.record;
  if (state.operation_in_progress.load()) return game::serialize_game_update_status(record->snapshot());

  std::filesystem::path game_folder;
  {
    std::lock_guard lock(state.service_lock);
    if (!state.service.project_root) return fail(state.service.project_root.error());
    game_folder = *state.service.project_root / "GameFiles";
  }

  // The command already runs on a blocking thread, so the job runs here.
  auto check = [&]() -> Result<game::GameUpdateCheck> {
    try {
      return game::run_game_update_check(game_folder, settings);
    } catch (const std::exception& error) {
      return fail(error.what());
    }
  }();
  if (!check) return fail(check.error());
  return game::serialize_game_update_status(game::record_game_update_check(*record, *check));
}

}  // namespace torvi::launcher

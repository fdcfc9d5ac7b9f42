// GameUpdates: the one status record through which every game operation reports to the page,
// and the cancel flag of a running install.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/guarded.h"

namespace torvi::game {

struct GameUpdateStatus {
  std::string phase;
  std::string message;
  std::uint64_t downloaded = 0;
  std::uint64_t total = 0;
  std::optional<std::uint64_t> version;
  std::optional<std::uint64_t> available;
};

inline constexpr const char* kGameIdleMessage = "Install game files from the Torvi Kalde CDN.";

using GameUpdateRecord = Guarded<GameUpdateStatus>;

struct GameUpdates {
  std::shared_ptr<GameUpdateRecord> record =
      std::make_shared<GameUpdateRecord>(GameUpdateStatus{"idle", kGameIdleMessage, 0, 0, std::nullopt, std::nullopt});
  std::shared_ptr<std::atomic<bool>> cancel_requested = std::make_shared<std::atomic<bool>>(false);
};

void set_game_update_status(GameUpdateRecord& record, const std::string& phase, const std::string& message);
std::string serialize_game_update_status(const GameUpdateStatus& status);

// The two quick commands.
std::string game_update_status(GameUpdates& updates);
void cancel_game_install(GameUpdates& updates);

}  // namespace torvi::game

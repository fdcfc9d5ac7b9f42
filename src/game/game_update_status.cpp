/*
 * Sets the phase and message of the shared game status record in one update, turns a status into
 * ordered JSON for the page, and raises the shared cancel flag only while the record does not say
 * "installing".
 */
#include "game/game_update_status.h"

#include <nlohmann/json.hpp>

#include "common/json.h"

namespace torvi::game {

void set_game_update_status(GameUpdateRecord& record, const std::string& phase, const std::string& message) {
  record.update([&](GameUpdateStatus& s) {
    s.phase = phase;
    s.message = message;
  });
}

std::string serialize_game_update_status(const GameUpdateStatus& status) {
  nlohmann::ordered_json out;
  out["phase"] = status.phase;
  out["message"] = status.message;
  out["downloaded"] = status.downloaded;
  out["total"] = status.total;
  // An unset version or available is written as JSON null, not left out, so every output carries
  // all six keys in this order.
  out["version"] = status.version ? nlohmann::ordered_json(*status.version) : nlohmann::ordered_json(nullptr);
  out["available"] = status.available ? nlohmann::ordered_json(*status.available) : nlohmann::ordered_json(nullptr);
  return write_json_ordered(out);
}

std::string game_update_status(GameUpdates& updates) {
  return serialize_game_update_status(updates.record->snapshot());
}

void cancel_game_install(GameUpdates& updates) {
  bool installing = false;
  updates.record->update([&](GameUpdateStatus& s) { installing = s.phase == "installing"; });
  // The lock is released before the flag is set; a job that has just switched to installing
  // no longer reads it.
  if (!installing) updates.cancel_requested->exchange(true);
}

}  // namespace torvi::game

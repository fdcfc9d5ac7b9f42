// The hand-off of an interrupted update to a recovery worker, run by the process entry for every
// start that is no update worker, before the window shell exists; and what the player is told
// when it cannot be done.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace torvi::update {

enum class HandOff {
  no_journal,  // no interrupted update: the launcher starts normally
  handed_off,  // a recovery worker has taken over, or one at work already has it: the process
               // ends with 0, without a window
};

// What a start does with an interrupted update.
enum class HandOffMode {
  recover,  // hand it to a recovery worker
  // Started by a recovery worker that failed: tell the failure recorded for the journal, and
  // start no worker, so that a failing recovery is never retried in a loop.
  tell_failed_recovery,
};

// Why the hand-off ended the start: the process ends with 1, without the launcher's window.
struct HandOffFailure {
  std::string reason;  // one sentence
  // False while another update worker holds the update lock: that worker finishes the update or
  // rolls it back, so there is nothing for the player to repair.
  bool tell_player = true;
  // True when the reason is the recorded failure of the last recovery of this journal: a new
  // recovery worker has been started all the same and tries again once this process has ended.
  bool retrying = false;
};

// Hands an update interrupted before it was committed off to a recovery worker, once everything
// the recovery would refuse has been checked without changing anything. The update lock is held
// from before the checks on and handed to the worker, so that it is never free until the worker
// has done: a start meanwhile sees a live worker and leaves the update to it, touching nothing.
std::expected<HandOff, HandOffFailure> hand_off_interrupted_update(HandOffMode mode = HandOffMode::recover);
// The same for the launcher executable at `executable`, which is copied as the recovery worker.
std::expected<HandOff, HandOffFailure> hand_off_interrupted_update_of(const std::filesystem::path& executable,
                                                                      HandOffMode mode = HandOffMode::recover);

// What the player is told of a failed hand-off: the reason unchanged, and what mends its cause.
std::string hand_off_failure_message(std::string_view reason);

}  // namespace torvi::update

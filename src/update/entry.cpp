#include "update/entry.h"

#include <filesystem>
#include <iostream>

#include "common/result.h"
#include "platform/paths.h"
#include "update/handoff.h"
#include "update/transaction.h"
#include "update/worker.h"

namespace torvi::update {
namespace {

constexpr int kHandedOver = 0;
constexpr int kHandOffFailed = 1;

// Nothing when there is no journal; else the worker that took over, or why none did.
Result<bool> start_recovery_worker() {
  auto executable = platform::current_executable();
  if (!executable) return fail(executable.error());
  if (!executable->has_relative_path()) return fail("Missing launcher folder.");
  const std::filesystem::path launcher_folder = executable->parent_path();
  if (!journal_exists(launcher_folder)) return false;
  auto transaction = read_journal(launcher_folder);
  if (!transaction) return fail(transaction.error());
  auto stage = resolve_update_stage(launcher_folder, transaction->stage);
  if (!stage) return fail(stage.error());
  auto worker = start_update_worker(*stage, transaction->target, WorkerMode::recover);
  if (!worker) return fail(worker.error());
  worker->release();  // it waits for this process to end, then restores the backups
  return true;
}

}  // namespace

std::optional<int> hand_off_interrupted_update() {
  auto handed = start_recovery_worker();
  if (!handed) {
    std::cerr << handed.error() << "\n";
    std::cerr.flush();
    return kHandOffFailed;
  }
  if (*handed) return kHandedOver;
  return std::nullopt;
}

}  // namespace torvi::update

// NativeState: the launcher's own managed state — the service bridge (with the installation's
// places) behind a first-come, first-served lock, and the two flags the long operations and the
// exit share.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>

#include "common/task_pool.h"
#include "game/layout.h"
#include "platform/result.h"

namespace torvi::launcher {

struct ServiceConnection;  // service_bridge.h

struct ServiceBridge {
  // Set by the first service request that starts the service; kept for the whole run.
  std::shared_ptr<ServiceConnection> connection;
  // Where the installation lives: the service is started for it, and the game commands work on
  // it. The setup step sets it once, before any command runs, and nothing assigns it afterwards,
  // so the commands read it without the service lock.
  std::shared_ptr<const game::InstallationPlaces> places = std::make_shared<const game::InstallationPlaces>();
  // The service executable as it was joined, or the missing-service sentence.
  Result<std::filesystem::path> service_executable = fail("");
  bool timed_out = false;
};

struct NativeState {
  FifoMutex service_lock;  // guards `service`, except its places (see there)
  ServiceBridge service;
  std::atomic<bool> exit_in_progress{false};
  std::atomic<bool> operation_in_progress{false};
};

}  // namespace torvi::launcher

// The launcher's own managed state: NativeState — the service bridge (with the installation's
// places) behind a first-come, first-served lock, and the two flags the long operations and the
// exit share — and DesktopState, the start-up entry's store with the last start-up error.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/guarded.h"
#include "common/task_pool.h"
#include "game/layout.h"
#include "platform/result.h"
#include "platform/startup_store.h"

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

struct DesktopState {
  std::string startup_item;  // the tray's check item whose mark shows the entry's state
  Guarded<std::optional<std::string>> last_error;
  // Where the start-up entry lives, and the running executable that it starts.
  std::shared_ptr<platform::StartupStore> store;
  std::function<Result<std::filesystem::path>()> current_executable;
};

}  // namespace torvi::launcher

// NativeState: the launcher's own managed state — the installation's places, the service bridge
// behind a first-come, first-served lock, and the two flags the long operations and the exit
// share.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>

#include "common/result.h"
#include "common/task_pool.h"
#include "game/layout.h"

namespace torvi::launcher {

struct ServiceConnection;  // service_bridge.h

struct ServiceBridge {
  // Set by the first service request that starts the service; kept for the whole run.
  std::shared_ptr<ServiceConnection> connection;
  // The installation the service is started for: NativeState's places.
  std::shared_ptr<const game::InstallationPlaces> places = std::make_shared<const game::InstallationPlaces>();
  // The service executable as it was joined, or the missing-service sentence.
  Result<std::filesystem::path> service_executable = fail("");
  bool timed_out = false;
};

struct NativeState {
  // Where the installation lives, resolved once by the setup step. It never changes afterwards,
  // so it is read without the service lock.
  std::shared_ptr<const game::InstallationPlaces> places = std::make_shared<const game::InstallationPlaces>();
  FifoMutex service_lock;  // guards `service`
  ServiceBridge service;
  std::atomic<bool> exit_in_progress{false};
  std::atomic<bool> operation_in_progress{false};

  // Hands the installation's places to the commands and to the service's start alike.
  void set_places(std::shared_ptr<const game::InstallationPlaces> resolved) {
    places = resolved;
    service.places = std::move(resolved);
  }
};

// Holds the operation flag from a successful take until it goes out of scope, so every way out
// of a long operation lowers it.
class OperationGuard {
 public:
  explicit OperationGuard(std::atomic<bool>& flag) : flag_(flag), held_(!flag.exchange(true)) {}
  ~OperationGuard() {
    if (held_) flag_.store(false);
  }
  OperationGuard(const OperationGuard&) = delete;
  OperationGuard& operator=(const OperationGuard&) = delete;
  // False when another operation held the flag already.
  bool held() const { return held_; }

 private:
  std::atomic<bool>& flag_;
  const bool held_;
};

}  // namespace torvi::launcher

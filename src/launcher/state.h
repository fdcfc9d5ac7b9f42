// NativeState: the launcher's own managed state — the service bridge behind a first-come,
// first-served lock, and the two flags the long operations and the exit share.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>

#include "common/result.h"
#include "common/runtime.h"

namespace torvi::launcher {

struct ServiceConnection;  // service_bridge.h

struct ServiceBridge {
  // Set by the first service request that starts the service; kept for the whole run.
  std::shared_ptr<ServiceConnection> connection;
  // The canonical project root, or why none was found.
  Result<std::filesystem::path> project_root = fail("");
  // The service executable as it was joined, or the missing-service sentence.
  Result<std::filesystem::path> service_executable = fail("");
  bool timed_out = false;
};

struct NativeState {
  FifoMutex service_lock;  // guards `service`
  ServiceBridge service;
  std::atomic<bool> exit_in_progress{false};
  std::atomic<bool> operation_in_progress{false};
};

}  // namespace torvi::launcher

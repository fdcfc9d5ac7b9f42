// The single-instance guard: the first launcher of a user listens on a private local socket; a
// later start delivers its argument list and working folder to it and ends.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/result.h"

namespace torvi::platform {

struct SecondStart {
  std::vector<std::string> args;  // program first
  std::string cwd;
};

// The largest second-start message the running launcher reads.
inline constexpr std::size_t kMaxSecondStartBytes = 64 * 1024;

class SingleInstanceGuard {
 public:
  virtual ~SingleInstanceGuard() = default;
  // From now on every queued and later second start goes to `deliver`, on the guard's own thread.
  virtual void start(std::function<void(SecondStart)> deliver) = 0;
  virtual const std::filesystem::path& socket_path() const = 0;
};

struct InstanceClaim {
  // Held by the first instance for its whole run; empty when the start was delivered.
  std::unique_ptr<SingleInstanceGuard> guard;
};

// The per-user folder that holds the guard's socket: $XDG_RUNTIME_DIR when it is private to the
// user, else the private folder `identifier` in the user's state folder ($XDG_STATE_HOME, else
// ~/.local/state), created when missing.
Result<std::filesystem::path> single_instance_folder(const std::string& identifier);

// Becomes the first instance for `identifier` in `folder`, or delivers `self` to the running one.
// `folder` must be a folder private to the user (not a link); its path may be of any length.
// Fails when neither is possible (the folder is not private, the running launcher did not take
// the delivery in time, or the message would be too large).
Result<InstanceClaim> claim_single_instance(const std::filesystem::path& folder, const std::string& identifier,
                                            const SecondStart& self);

}  // namespace torvi::platform

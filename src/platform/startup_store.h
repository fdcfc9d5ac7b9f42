// The per-user entry that starts the launcher with the desktop session, and the user's own
// switch-off of that entry in the session's start-up settings.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"

namespace torvi::platform {

struct StartupEntry {
  std::string command;        // the command line as stored; empty when the entry names none
  bool switched_off = false;  // the user turned the entry off in the session's settings
};

class StartupStore {
 public:
  virtual ~StartupStore() = default;
  // The entry, or nothing when there is none.
  virtual Result<std::optional<StartupEntry>> read() = 0;
  // Replaces the entry, an earlier switch-off included, with one that runs `program` with
  // `arguments`. The program must hold no NUL, line feed, carriage return or double quotation
  // mark, and must be valid UTF-8.
  virtual Status write(const std::string& program, const std::vector<std::string>& arguments) = 0;
  // Removes the entry; an entry that is not there is success.
  virtual Status remove() = 0;
};

// The XDG autostart entry "{config home}/autostart/{identifier}.desktop" named `name`. The
// config home ($XDG_CONFIG_HOME, else ~/.config) is looked up at each call.
std::shared_ptr<StartupStore> autostart_store(std::string identifier, std::string name);

// The autostart folder of the current config home.
Result<std::filesystem::path> autostart_folder();

}  // namespace torvi::platform

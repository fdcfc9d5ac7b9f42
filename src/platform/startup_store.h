// The entry that starts the launcher with the desktop session, and the user's own switch-off of
// that entry in the session's start-up settings.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/result.h"

namespace torvi::platform {

// The entry the session goes by. It counts as registered when it names a command, and as
// approved unless the user switched it off.
struct StartupEntry {
  std::string command;        // the command line as stored; empty when the entry names none
  bool switched_off = false;  // the user turned the entry off in the session's settings
};

class StartupStore {
 public:
  virtual ~StartupStore() = default;
  // The entry the session goes by, or nothing when there is none.
  virtual Result<std::optional<StartupEntry>> read() = 0;
  // Whether an entry can name `program` so that the session starts exactly that file.
  virtual bool accepts_program(const std::string& program) const = 0;
  // Replaces the user's entry, an earlier switch-off included, with one that runs `program` with
  // `arguments`. The program must be one the store accepts; the arguments must be valid UTF-8
  // without NUL, line feed, carriage return or double quotation mark.
  virtual Status write(const std::string& program, const std::vector<std::string>& arguments) = 0;
  // Leaves the session nothing of this name to start; an entry that is not there is success.
  virtual Status remove() = 0;
};

// The XDG autostart entry "{identifier}.desktop" named `name`: the user's in
// "{config home}/autostart" ($XDG_CONFIG_HOME, else ~/.config), which hides one of the same name
// in the "autostart" folder of a system-wide config folder ($XDG_CONFIG_DIRS, else /etc/xdg).
// Both are looked up at each call.
std::shared_ptr<StartupStore> autostart_store(std::string identifier, std::string name);

// The autostart folder of the current config home.
Result<std::filesystem::path> autostart_folder();

}  // namespace torvi::platform

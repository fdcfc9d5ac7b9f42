// The platform profile: the few technical facts of a release that differ by platform — the
// release manifest's platform name, how a downloaded executable is recognised, and the mode that
// every executable and every copy of one is given.
#pragma once

#include <filesystem>
#include <string_view>

#include "platform/result.h"

namespace torvi::platform {

// The `platform` a launcher release manifest must name.
inline constexpr std::string_view kReleasePlatform = "linux-x86_64";

// The first bytes of every executable of this platform (the ELF magic), and the sentence for a
// downloaded file that does not start with them.
inline constexpr std::string_view kExecutableMagic =
    "\x7f"
    "ELF";
inline constexpr const char* kNotExecutableMessage = "The downloaded file is not a Linux executable.";

// The mode of downloaded executables and of every copy of one.
inline constexpr std::filesystem::perms kExecutableMode = static_cast<std::filesystem::perms>(0755);

// True when `head` (the first bytes of a file) begins with the executable magic.
constexpr bool has_executable_magic(std::string_view head) { return head.starts_with(kExecutableMagic); }

// Gives the file at `path` the executable mode, without following a link; the system's error text
// on failure.
Status make_executable(const std::filesystem::path& path);

}  // namespace torvi::platform

// The platform profile: the few technical facts of a release that differ by platform.
#pragma once

#include <filesystem>
#include <string_view>

namespace torvi::platform {

// The `platform` a launcher release manifest must name.
inline constexpr std::string_view kReleasePlatform = "linux-x86_64";

// The first bytes of every executable of this platform (the ELF magic), and the sentence for a
// downloaded file that does not start with them.
inline constexpr std::string_view kExecutableMagic = "\x7f" "ELF";
inline constexpr const char* kNotExecutableMessage = "The downloaded file is not a Linux executable.";

// The mode of downloaded executables and of every copy of one.
inline constexpr std::filesystem::perms kExecutableMode = static_cast<std::filesystem::perms>(0755);

}  // namespace torvi::platform

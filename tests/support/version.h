// The version this build reports, and versions on either side of it for tests that publish or
// compare launcher releases. The others are derived from the build's own, so that each stays on
// its side when the project's version moves.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include "build_settings.h"
#include "common/semver.h"

namespace torvi::test_support {

// The project's version (CMakeLists.txt: numbers only), as the launcher reports it.
inline const std::string kCurrentVersion = build::kVersion;

inline SemanticVersion current_version() {
  auto version = parse_semantic_version(kCurrentVersion);
  if (!version) throw std::logic_error("the build's version is not a semantic version: " + kCurrentVersion);
  return *version;
}

inline std::string version_text(std::uint64_t major, std::uint64_t minor, std::uint64_t patch) {
  return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
}

// The next patch release ("0.2.9" beside "0.2.8").
inline const std::string kNextVersion = [] {
  const auto v = current_version();
  return version_text(v.major, v.minor, v.patch + 1);
}();

// The next minor release, above kNextVersion ("0.3.0").
inline const std::string kLaterVersion = [] {
  const auto v = current_version();
  return version_text(v.major, v.minor + 1, 0);
}();

// A release below the build's: one patch down ("0.2.7"), or where the patch is 0 a lower minor
// or major with higher numbers after it.
inline const std::string kEarlierVersion = [] {
  const auto v = current_version();
  if (v.patch > 0) return version_text(v.major, v.minor, v.patch - 1);
  if (v.minor > 0) return version_text(v.major, v.minor - 1, v.patch + 1);
  if (v.major > 0) return version_text(v.major - 1, v.minor + 1, v.patch + 1);
  throw std::logic_error("no release lies below " + kCurrentVersion);
}();

}  // namespace torvi::test_support

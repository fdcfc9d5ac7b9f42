// Semantic Versioning 2.0.0: strict parsing, the canonical text and precedence.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace torvi {

struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre_release;  // dot-separated identifiers, empty when none
  std::vector<std::string> build;        // build metadata identifiers, empty when none
};

// The whole text must be one version: three decimal numbers without leading zeros (each within
// 64 bits), an optional "-" pre-release and an optional "+" build part of non-empty identifiers
// of [0-9A-Za-z-]; numeric pre-release identifiers have no leading zeros. No prefix ("v"), no
// blanks. The error is a short technical reason.
Result<SemanticVersion> parse_semantic_version(std::string_view text);

// "MAJOR.MINOR.PATCH[-PRE][+BUILD]".
std::string to_string(const SemanticVersion& version);

// Precedence: the three numbers, then the pre-release (none ranks above any), then the build
// metadata (none ranks below any), identifiers compared numerically when both are numeric,
// numeric below alphanumeric, a shorter list below a longer one with the same start.
std::strong_ordering compare(const SemanticVersion& a, const SemanticVersion& b);

}  // namespace torvi

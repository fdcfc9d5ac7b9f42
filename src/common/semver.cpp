/*
 * Parses Semantic Versioning texts into three numbers and two identifier lists, writes them back
 * as text, and ranks two versions. parse_semantic_version cuts off the build part at the first
 * '+', then the pre-release at the first '-' of what is left. It reads the three core numbers with
 * an overflow check and validates each dot-separated identifier list. compare ranks versions with
 * the identifier and list helpers below. An identifier compares equal only to an identical text,
 * so two versions compare equal only when every field matches.
 */
#include "common/semver.h"

#include <algorithm>

namespace torvi {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_identifier_char(char c) { return is_digit(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-'; }
bool all_digits(std::string_view text) { return std::all_of(text.begin(), text.end(), is_digit); }

Result<std::uint64_t> read_number(std::string_view text) {
  if (text.empty() || !all_digits(text)) return fail("not a number");
  if (text.size() > 1 && text.front() == '0') return fail("leading zero");
  std::uint64_t value = 0;
  for (char c : text) {
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Checked before multiplying, so the value never wraps: 18446744073709551615 is read, and
    // 18446744073709551616 fails at its last digit because 1844674407370955161 exceeds (UINT64_MAX
    // - 6) / 10.
    if (value > (UINT64_MAX - digit) / 10) return fail("number out of range");
    value = value * 10 + digit;
  }
  return value;
}

Result<std::vector<std::string>> read_identifiers(std::string_view text, bool numeric_without_leading_zero) {
  std::vector<std::string> out;
  for (;;) {
    const auto dot = text.find('.');
    const std::string_view part = text.substr(0, dot);
    // Every dot-separated part must be non-empty, so "a..b", ".a" and "a." all fail.
    if (part.empty() || !std::all_of(part.begin(), part.end(), is_identifier_char)) {
      return fail("invalid identifier");
    }
    // The leading-zero rule applies only to all-digit parts and only when asked, so pre-release
    // "01" fails while build "001" and pre-release "0a" pass.
    if (numeric_without_leading_zero && all_digits(part) && part.size() > 1 && part.front() == '0') {
      return fail("leading zero");
    }
    out.emplace_back(part);
    if (dot == std::string_view::npos) return out;
    text.remove_prefix(dot + 1);
  }
}

std::strong_ordering compare_identifier(const std::string& a, const std::string& b) {
  const bool a_numeric = all_digits(a);
  const bool b_numeric = all_digits(b);
  if (a_numeric && b_numeric) {
    // Without leading zeros a longer numeral is the larger number; build identifiers may carry
    // them, so they are skipped first.
    auto strip = [](std::string_view s) {
      const auto first = s.find_first_not_of('0');
      return first == std::string_view::npos ? std::string_view() : s.substr(first);
    };
    const std::string_view x = strip(a);
    const std::string_view y = strip(b);
    if (x.size() != y.size()) return x.size() <=> y.size();
    if (auto c = x.compare(y); c != 0) return c <=> 0;
    // Equal after stripping zeros, the longer text ranks higher, so "01" > "1" and only identical
    // texts compare equal.
    return a.size() <=> b.size();
  }
  if (a_numeric != b_numeric) return a_numeric ? std::strong_ordering::less : std::strong_ordering::greater;
  // Plain byte order, so "Z" ranks below "a".
  return a.compare(b) <=> 0;
}

std::strong_ordering compare_lists(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    if (auto c = compare_identifier(a[i], b[i]); c != 0) return c;
  }
  // With a common start, the shorter list ranks lower: ["alpha"] < ["alpha", "1"].
  return a.size() <=> b.size();
}

void join(std::string& out, const std::vector<std::string>& parts) {
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '.';
    out += parts[i];
  }
}

}  // namespace

Result<SemanticVersion> parse_semantic_version(std::string_view text) {
  SemanticVersion version;
  std::string_view core = text;
  std::string_view pre;
  std::string_view build;
  // Flags, not empty views, record that a part was present, so "1.0.0-" reaches read_identifiers
  // and fails on its empty identifier.
  bool has_pre = false;
  bool has_build = false;
  // '+' is split first so a '-' inside build metadata starts no pre-release: "1.0.0+b-1" has build
  // ["b-1"]; "1.0.0-rc-1" has pre-release ["rc-1"].
  if (const auto plus = core.find('+'); plus != std::string_view::npos) {
    build = core.substr(plus + 1);
    core = core.substr(0, plus);
    has_build = true;
  }
  if (const auto dash = core.find('-'); dash != std::string_view::npos) {
    pre = core.substr(dash + 1);
    core = core.substr(0, dash);
    has_pre = true;
  }
  std::uint64_t* numbers[] = {&version.major, &version.minor, &version.patch};
  for (std::size_t i = 0; i < 3; ++i) {
    const auto dot = core.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) return fail("not three numbers");
    auto number = read_number(core.substr(0, dot));
    if (!number) return fail(number.error());
    *numbers[i] = *number;
    if (i < 2) core.remove_prefix(dot + 1);
  }
  if (has_pre) {
    auto identifiers = read_identifiers(pre, true);
    if (!identifiers) return fail(identifiers.error());
    version.pre_release = std::move(*identifiers);
  }
  if (has_build) {
    auto identifiers = read_identifiers(build, false);
    if (!identifiers) return fail(identifiers.error());
    version.build = std::move(*identifiers);
  }
  return version;
}

std::string to_string(const SemanticVersion& version) {
  std::string out =
      std::to_string(version.major) + '.' + std::to_string(version.minor) + '.' + std::to_string(version.patch);
  // Empty lists omit their separator, so a parsed text is written back as it was read.
  if (!version.pre_release.empty()) {
    out += '-';
    join(out, version.pre_release);
  }
  if (!version.build.empty()) {
    out += '+';
    join(out, version.build);
  }
  return out;
}

std::strong_ordering compare(const SemanticVersion& a, const SemanticVersion& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  if (a.pre_release.empty() != b.pre_release.empty()) {
    // A version without a pre-release ranks above one with it: 1.0.0 > 1.0.0-rc.1.
    return a.pre_release.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  if (auto c = compare_lists(a.pre_release, b.pre_release); c != 0) return c;
  // Build metadata breaks the remaining ties, an empty list lowest: 1.0.0 < 1.0.0+b.
  return compare_lists(a.build, b.build);
}

}  // namespace torvi

// Text helpers: UTF-8 validation and conversion to and from UTF-16, counting
// code points and UTF-16 units, Unicode white-space trimming, ASCII case
// mapping and the FNV-1a hash over UTF-16 units that names installations.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace torvi {

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view bytes);

// Strict: invalid UTF-8 is refused.
Result<std::u16string> utf8_to_utf16(std::string_view bytes);
// Unpaired surrogates become U+FFFD.
std::string utf16_to_utf8(std::u16string_view units);

// Each byte that does not begin a well-formed UTF-8 sequence becomes U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Counts of a UTF-8 text; each byte that does not begin a well-formed
// sequence counts as one U+FFFD.
std::size_t code_point_count(std::string_view utf8);
std::size_t utf16_unit_count(std::string_view utf8);

// The Unicode White_Space property: U+0009..U+000D, U+0020, U+0085, U+00A0,
// U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool is_unicode_white_space(char32_t c);
// Removes white-space characters at both ends of a UTF-8 text. Invalid bytes
// are never white space, so they stop the trimming.
std::string_view trim_unicode_white_space(std::string_view utf8);

// ASCII case mapping: only A-Z / a-z change; every other byte or unit stays.
char ascii_lower(char c);
char ascii_upper(char c);
std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);
std::u16string ascii_lower(std::u16string_view units);

// 64-bit FNV-1a where each step takes a whole 16-bit unit (not its bytes).
inline constexpr std::uint64_t kFnv1a64OffsetBasis = 14695981039346656037ull;  // 0xcbf29ce484222325
inline constexpr std::uint64_t kFnv1a64Prime = 1099511628211ull;               // 0x100000001b3
std::uint64_t fnv1a64_utf16(std::u16string_view units);

}  // namespace torvi

// Text helpers (see text.h).
#include "common/text.h"

namespace torvi {
namespace {

// Returned for each ill-formed byte, so each bad byte maps to exactly one replacement.
constexpr char32_t kReplacement = 0xFFFD;

// Decodes one scalar value at `pos` and advances past it. An ill-formed
// sequence gives U+FFFD, sets `ok` to false and advances by one byte.
char32_t decode_one(std::string_view s, std::size_t& pos, bool& ok) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  // Callers guarantee pos < s.size(); every loop checks this before calling.
  const unsigned char b0 = byte(pos);
  ok = true;
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  std::size_t length = 0;
  char32_t value = 0;
  unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
  // C0 and C1 are excluded because they could only start overlong two-byte forms.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2;
    value = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3;
    value = b0 & 0x0F;
    if (b0 == 0xE0) low = 0xA0;   // no overlong forms
    if (b0 == 0xED) high = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4;
    value = b0 & 0x07;
    if (b0 == 0xF0) low = 0x90;   // no overlong forms
    if (b0 == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    // Lone continuation bytes, C0/C1 and F5..FF are never valid lead bytes.
    ok = false;
    ++pos;
    return kReplacement;
  }
  // A sequence cut off by the end of input consumes only its lead byte. The bytes after it are
  // then decoded on their own, each becoming U+FFFD.
  if (pos + length > s.size()) {
    ok = false;
    ++pos;
    return kReplacement;
  }
  // For E2 82 AC, value starts at 2, then becomes 0x82, then 0x20AC.
  for (std::size_t i = 1; i < length; ++i) {
    const unsigned char b = byte(pos + i);
    const unsigned char lo = i == 1 ? low : 0x80;
    const unsigned char hi = i == 1 ? high : 0xBF;
    if (b < lo || b > hi) {
      ok = false;
      // Only the lead byte is skipped, so "E2 41" yields U+FFFD followed by 'A'.
      ++pos;
      return kReplacement;
    }
    value = (value << 6) | (b & 0x3F);
  }
  pos += length;
  return value;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    // Code points from U+10000 up take four bytes; callers pass only decoded scalars or U+FFFD.
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  std::size_t pos = 0;
  bool ok = true;
  while (pos < bytes.size()) {
    // Runs of ASCII are the common case.
    if (static_cast<unsigned char>(bytes[pos]) < 0x80) {
      ++pos;
      continue;
    }
    // Only reached for non-ASCII lead bytes; the first ill-formed sequence ends the check.
    decode_one(bytes, pos, ok);
    if (!ok) return false;
  }
  return true;
}

Result<std::u16string> utf8_to_utf16(std::string_view bytes) {
  std::u16string out;
  // Each UTF-8 byte yields at most one UTF-16 unit (4 bytes give 2), so this reserve is always
  // enough.
  out.reserve(bytes.size());
  std::size_t pos = 0;
  bool ok = true;
  while (pos < bytes.size()) {
    const char32_t c = decode_one(bytes, pos, ok);
    // On failure decode_one advanced by exactly one byte, so pos - 1 is the offset of the bad lead
    // byte.
    if (!ok) return fail("invalid UTF-8 at byte " + std::to_string(pos - 1));
    if (c < 0x10000) {
      out.push_back(static_cast<char16_t>(c));
    } else {
      // Surrogate pair: U+1F600 gives v = 0xF600, high unit 0xD83D, low unit 0xDE00.
      const char32_t v = c - 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (v >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (v & 0x3FF)));
    }
  }
  return out;
}

std::string utf16_to_utf8(std::u16string_view units) {
  std::string out;
  out.reserve(units.size());
  for (std::size_t i = 0; i < units.size(); ++i) {
    const char16_t u = units[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
      // The inverse of the pair split: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
      append_utf8(out, 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (units[i + 1] - 0xDC00));
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      append_utf8(out, kReplacement);
    } else {
      append_utf8(out, u);
    }
  }
  return out;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t pos = 0;
  bool ok = true;
  while (pos < bytes.size()) append_utf8(out, decode_one(bytes, pos, ok));
  return out;
}

std::size_t code_point_count(std::string_view utf8) {
  std::size_t count = 0, pos = 0;
  bool ok = true;
  while (pos < utf8.size()) {
    decode_one(utf8, pos, ok);
    ++count;
  }
  return count;
}

std::size_t utf16_unit_count(std::string_view utf8) {
  std::size_t count = 0, pos = 0;
  bool ok = true;
  while (pos < utf8.size()) {
    // Supplementary code points need a surrogate pair; each U+FFFD counts one.
    count += decode_one(utf8, pos, ok) >= 0x10000 ? 2 : 1;
  }
  return count;
}

bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_unicode_white_space(std::string_view utf8) {
  std::size_t begin = 0;
  bool ok = true;
  while (begin < utf8.size()) {
    std::size_t next = begin;
    const char32_t c = decode_one(utf8, next, ok);
    // Stops at the first character that is not white space, or at an invalid byte.
    if (!ok || !is_unicode_white_space(c)) break;
    begin = next;
  }
  std::size_t end = utf8.size();
  while (end > begin) {
    // Step back to the start of the last sequence (at most 4 bytes).
    std::size_t start = end - 1;
    while (start > begin && end - start < 4 && (static_cast<unsigned char>(utf8[start]) & 0xC0) == 0x80) --start;
    std::size_t next = start;
    const char32_t c = decode_one(utf8, next, ok);
    // Stops unless the bytes from start form exactly one valid sequence ending at end.
    if (!ok || next != end || !is_unicode_white_space(c)) break;
    end = start;
  }
  return utf8.substr(begin, end - begin);
}

// 32 is the distance between the ASCII upper- and lower-case letters.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; }

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_upper(c);
  return out;
}

std::u16string ascii_lower(std::u16string_view units) {
  std::u16string out(units);
  for (char16_t& u : out) {
    if (u >= u'A' && u <= u'Z') u = static_cast<char16_t>(u + 32);
  }
  return out;
}

// Each unit is XORed in, then the hash is multiplied by the prime; the unsigned multiply wraps
// modulo 2^64.
std::uint64_t fnv1a64_utf16(std::u16string_view units) {
  std::uint64_t hash = kFnv1a64OffsetBasis;
  for (char16_t u : units) {
    hash ^= static_cast<std::uint64_t>(u);
    hash *= kFnv1a64Prime;
  }
  return hash;
}

}  // namespace torvi

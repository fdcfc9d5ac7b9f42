/*
 * Tests the text helpers: strict UTF-8 validation and conversion to and from UTF-16, counts of
 * code points and UTF-16 units, trimming of Unicode White_Space, ASCII-only case mapping, and the
 * 64-bit FNV-1a hash over UTF-16 units. Validation and conversion run against the same table, so
 * both must reject exactly the same byte sequences. Conversion from UTF-8 fails on invalid input,
 * while conversion from UTF-16, counting and trimming carry on through it.
 */
#include "common/text.h"

#include <string>

#include <gtest/gtest.h>

namespace torvi {
namespace {

TEST(Utf8, ValidationFollowsTheStrictForm) {
  struct Case {
    std::string bytes;
    bool valid;
  };
  // Overlong forms, encoded surrogates and values above U+10FFFF are rejected even though their
  // lead and continuation bytes have valid shapes.
  const Case cases[] = {
      {"", true},
      {"plain ASCII", true},
      {std::string("nul\0inside", 10), true},
      {"\xC3\xA4", true},           // U+00E4
      {"\xE2\x82\xAC", true},       // U+20AC
      {"\xF0\x9F\x98\x80", true},   // U+1F600
      {"\xF4\x8F\xBF\xBF", true},   // U+10FFFF
      {"\xEF\xBB\xBF", true},       // U+FEFF is a character like any other
      {"\x80", false},              // lone continuation byte
      {"\xC3", false},              // truncated
      {"\xC0\xAF", false},          // overlong "/"
      {"\xC1\xBF", false},          // overlong
      {"\xE0\x80\xAF", false},      // overlong
      {"\xF0\x80\x80\xAF", false},  // overlong
      {"\xED\xA0\x80", false},      // U+D800 encoded
      {"\xED\xBF\xBF", false},      // U+DFFF encoded
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"\xF5\x80\x80\x80", false},
      {"\xFF", false},
      {"\xE2\x82", false},       // truncated three-byte form
      {"a\xE2\x28\xA1", false},  // bad second byte
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << testing::PrintToString(c.bytes);
    // utf8_to_utf16 fails exactly where validation fails.
    EXPECT_EQ(utf8_to_utf16(c.bytes).has_value(), c.valid) << testing::PrintToString(c.bytes);
  }
}

TEST(Utf8, ConvertsToUtf16AndBack) {
  struct Case {
    std::string utf8;
    std::u16string utf16;
  };
  const Case cases[] = {
      {"", u""},
      {"C:\\Games\\Launcher", u"C:\\Games\\Launcher"},
      {"\xC3\x84\xE2\x82\xAC", u"\u00C4\u20AC"},
      {"\xF0\x9F\x98\x80x", u"\U0001F600x"},
      {"\xF4\x8F\xBF\xBF", u"\U0010FFFF"},
      {std::string("\0", 1), std::u16string(1, u'\0')},
  };
  for (const auto& c : cases) {
    auto units = utf8_to_utf16(c.utf8);
    ASSERT_TRUE(units) << c.utf8;
    EXPECT_EQ(*units, c.utf16) << c.utf8;
    // Each case converts both ways as an exact round trip, including the embedded NUL and the
    // four-byte forms that become surrogate pairs.
    EXPECT_EQ(utf16_to_utf8(c.utf16), c.utf8);
  }
}

TEST(Utf16, UnpairedSurrogatesBecomeReplacementCharacters) {
  // Each unpaired surrogate, whether leading, trailing, high or low, becomes one three-byte
  // U+FFFD, and its neighbours stay unchanged.
  const std::u16string lone_high = {u'a', 0xD800, u'b'};
  const std::u16string lone_low = {0xDC00};
  // A low unit before a high one is two unpaired units, hence two replacements.
  const std::u16string reversed = {0xDC00, 0xD800};
  const std::u16string trailing_high = {u'x', 0xDBFF};
  EXPECT_EQ(utf16_to_utf8(lone_high),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(utf16_to_utf8(lone_low), "\xEF\xBF\xBD");
  EXPECT_EQ(utf16_to_utf8(reversed), "\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(utf16_to_utf8(trailing_high), "x\xEF\xBF\xBD");
}

TEST(Utf8, CountsCodePointsAndUtf16Units) {
  struct Case {
    std::string utf8;
    std::size_t code_points;
    std::size_t units;
  };
  const Case cases[] = {
      {"", 0, 0},
      {"abc", 3, 3},
      {"\xC3\xA4\xC3\xA4", 2, 2},
      {"\xE3\x80\x80", 1, 1},
      {"\xF0\x9F\x98\x80\xF0\x9F\x98\x80", 2, 4},
      {"a\xFF"
       "b",
       3, 3},  // an invalid byte counts as one U+FFFD
  };
  // The two counts differ only for characters above U+FFFF, which take two units each, as in the
  // four-byte case: 2 characters and 4 units.
  for (const auto& c : cases) {
    EXPECT_EQ(code_point_count(c.utf8), c.code_points) << c.utf8;
    EXPECT_EQ(utf16_unit_count(c.utf8), c.units) << c.utf8;
  }
  // 64 characters of two bytes and 1024 of four bytes: counted as characters.
  std::string name;
  // name is 128 bytes and password 4096 bytes, so these counts differ from their byte sizes.
  for (int i = 0; i < 64; ++i) name += "\xC3\xA4";
  EXPECT_EQ(code_point_count(name), 64u);
  std::string password;
  for (int i = 0; i < 1024; ++i) password += "\xF0\x9F\x98\x80";
  EXPECT_EQ(code_point_count(password), 1024u);
  EXPECT_EQ(utf16_unit_count(password), 2048u);
}

TEST(Trim, RemovesUnicodeWhiteSpaceAtBothEnds) {
  struct Case {
    std::string in;
    std::string out;
  };
  // Trimming decodes whole characters from each end against the White_Space set, so zero-width
  // characters and a lone continuation byte are kept.
  const Case cases[] = {
      {"", ""},
      {"  name  ", "name"},
      {"\t\n\v\f\r name \r\n", "name"},
      {"\xE3\x80\x80name\xE3\x80\x80", "name"},  // U+3000
      {"\xC2\x85\xC2\xA0name\xC2\xA0", "name"},  // U+0085, U+00A0
      {"\xE1\x9A\x80\xE2\x80\x80\xE2\x80\x8A"
       "a",
       "a"},                                                       // U+1680, U+2000, U+200A
      {"a\xE2\x80\xA8\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\x9F", "a"},  // U+2028 U+2029 U+202F U+205F
      {"a b\xE3\x80\x80"
       "c",
       "a b\xE3\x80\x80"
       "c"},  // inner blanks stay
      {" \xE3\x80\x80\t", ""},
      {"\xEF\xBB\xBFname", "\xEF\xBB\xBFname"},  // U+FEFF is not White_Space
      {"\xE2\x80\x8Bname", "\xE2\x80\x8Bname"},  // U+200B neither
      {"\xE1\xA0\x8Ename", "\xE1\xA0\x8Ename"},  // U+180E neither
      {" \xFF ", "\xFF"},                        // invalid bytes stop trimming
      {"\xC3\xA4 ", "\xC3\xA4"},
      {" \x80\xA0", "\x80\xA0"},  // a lone continuation is no U+00A0
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim_unicode_white_space(c.in), c.out) << testing::PrintToString(c.in);
  }
  // The predicate is checked directly on code points; U+2060 and the backspace control are not
  // White_Space.
  EXPECT_TRUE(is_unicode_white_space(U'\u3000'));
  EXPECT_FALSE(is_unicode_white_space(U'\u200B'));
  EXPECT_FALSE(is_unicode_white_space(U'\u2060'));
  EXPECT_FALSE(is_unicode_white_space(U'\u0008'));
}

TEST(Ascii, CaseMappingTouchesOnlyTheLatinLetters) {
  // Only A-Z and a-z change; the non-ASCII bytes and the ASCII neighbours of the letter ranges (@
  // [ ` {) stay as they are.
  EXPECT_EQ(ascii_lower("Game/Data/A.PAK"), "game/data/a.pak");
  EXPECT_EQ(ascii_upper("com1.txt"), "COM1.TXT");
  EXPECT_EQ(ascii_lower("\xC3\x84@[`{Z"), "\xC3\x84@[`{z");
  // The UTF-16 overload likewise leaves U+00C4 alone.
  EXPECT_EQ(ascii_lower(std::u16string(u"C:\\\u00C4Z")), u"c:\\\u00C4z");
}

TEST(Fnv1a, HashesWholeUtf16Units) {
  // Hashing no units leaves the offset basis unchanged.
  EXPECT_EQ(fnv1a64_utf16(u""), 14695981039346656037ull);
  // The installation id hashes the root text with A-Z lowered.
  const std::u16string root = u"C:\\Games\\Launcher";
  EXPECT_EQ(fnv1a64_utf16(ascii_lower(root)), 10957148686446832437ull);
  // Lowering first makes differently cased roots give one hash.
  EXPECT_EQ(fnv1a64_utf16(ascii_lower(std::u16string(u"c:\\GAMES\\launcher"))), 10957148686446832437ull);
  EXPECT_NE(fnv1a64_utf16(u"\u00C4"), fnv1a64_utf16(u"\u00E4"));
  // One step per unit, not per byte: U+0100 differs from the bytes 01 00.
  EXPECT_NE(fnv1a64_utf16(u"\u0100"), fnv1a64_utf16(u"\u0001\u0000"));
  // Each step XORs the unit into the state and then multiplies by the prime, modulo 2^64.
  EXPECT_EQ(fnv1a64_utf16(u"a"), (kFnv1a64OffsetBasis ^ 0x61u) * kFnv1a64Prime);
}

}  // namespace
}  // namespace torvi

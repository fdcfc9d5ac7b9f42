/*
 * Checks the strict semantic-version parser and its ordering. Each accepted string must print back
 * exactly. Each rejected form must fail, including leading zeros, missing or extra parts, empty
 * pre-release or build parts, stray spaces, a non-ASCII character and a major part one past the
 * 64-bit maximum. A chain of versions must compare strictly ascending.
 */
#include "common/semver.h"

#include <gtest/gtest.h>

using namespace torvi;

namespace {

TEST(SemanticVersion, ParsesOnlyTheStrictForm) {
  for (const char* good : {"0.0.0", "1.2.3", "10.20.30", "1.2.3-rc.1", "1.0.0-alpha-a.b-c", "1.2.3+build.001",
                           "1.2.3-0.a+exp.sha.5114f85", "18446744073709551615.0.0"}) {
    auto parsed = parse_semantic_version(good);
    ASSERT_TRUE(parsed) << good << ": " << parsed.error();
    EXPECT_EQ(to_string(*parsed), good);
  }
  for (const char* bad : {"",          "1",          "1.2",       "1.2.3.4", "v1.2.3", "01.2.3",
                          "1.02.3",    "1.2.03",     " 1.2.3",    "1.2.3 ",  "1.2.3-", "1.2.3+",
                          "1.2.3-01",  "1.2.3-a..b", "1.2.3-a_b", "-1.2.3",  "1.2.-3", "18446744073709551616.0.0",
                          "1.2.3+a+b", "1.2.3-é"}) {
    EXPECT_FALSE(parse_semantic_version(bad)) << bad;
  }
}

TEST(SemanticVersion, Precedence) {
  // The ordering example of Semantic Versioning 2.0.0, then build metadata last.
  const char* ascending[] = {
      "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",
      "1.0.0",       "1.0.0+1",       "1.0.0+2",          "1.0.0+10",   "1.0.0+a",      "1.0.1",         "1.1.0",
      "2.0.0"};
  // Each neighbouring pair is checked both ways and against itself, so the order is antisymmetric
  // and reflexive along the chain. The build entries order numerically (2 before 10) and come
  // after the plain 1.0.0.
  for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
    auto a = parse_semantic_version(ascending[i]);
    auto b = parse_semantic_version(ascending[i + 1]);
    ASSERT_TRUE(a && b);
    EXPECT_TRUE(compare(*a, *b) < 0) << ascending[i] << " < " << ascending[i + 1];
    EXPECT_TRUE(compare(*b, *a) > 0) << ascending[i + 1] << " > " << ascending[i];
    EXPECT_TRUE(compare(*a, *a) == 0) << ascending[i];
  }
}

}  // namespace

/*
 * Tests version ordering and parsing against semantic versioning rules: numeric fields compare as
 * numbers, a pre-release sorts before its release, and malformed strings parse to nothing and
 * compare to nothing.
 */
#include "agent/version.h"

#include <gtest/gtest.h>

namespace tallywick {
namespace {

TEST(CompareVersions, SemanticVersioningPrecedence) {
  // Each version is earlier than the next.
  const char* ordered[] = {"0.5.9",         "0.6.0-rc.1",    "0.6.0",      "0.10.0",
                           "1.0.0-alpha",   "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
                           "1.0.0-beta.2",  "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0",
                           "18446744073709551615.0.0"};
  const size_t n = sizeof ordered / sizeof ordered[0];
  // Every pair is compared in both directions and with itself, so ordering, symmetry and equality
  // are all checked.
  for (size_t i = 0; i < n; i++) {
    for (size_t j = 0; j < n; j++) {
      auto c = compareVersions(ordered[i], ordered[j]);
      ASSERT_TRUE(c.has_value()) << ordered[i] << " vs " << ordered[j];
      // The expected sign comes from the two positions in the list.
      int want = i < j ? -1 : i > j ? 1 : 0;
      EXPECT_EQ(*c, want) << ordered[i] << " vs " << ordered[j];
    }
  }
}

TEST(CompareVersions, InvalidVersionsHaveNoOrder) {
  // Refused include a leading v, two or four fields, build metadata, an empty or underscored
  // pre-release, leading zero or sign or space, a major one past the largest 64-bit unsigned
  // value, and over-long text.
  for (const char* bad : {"", "v0.7.0", "0.7", "0.7.0.1", "0.7.0+build", "0.7.0-", "0.7.0-rc_1", "a.b.c",
                          "01.2.3x", "-1.0.0", " 0.7.0", "18446744073709551616.0.0",
                          "0.7.0-aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa" /* 41 bytes */}) {
    EXPECT_FALSE(compareVersions(bad, "0.6.0").has_value()) << bad;
    EXPECT_FALSE(parseVersion(bad).has_value()) << bad;
  }
  // Exactly 40 bytes is still valid.
  EXPECT_TRUE(parseVersion("0.7.0-aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa").has_value());
}

}  // namespace
}  // namespace tallywick

/*
 * Pins down the version rules through tables of texts and expected answers: what parses, which of
 * two versions is newer, and what each channel offers. The failure messages name the texts, so a
 * failing row can be told from its neighbours.
 */
#include "platform/update/versions.h"

#include <gtest/gtest.h>

namespace keldra::platform::update {
namespace {

TEST(VersionsTest, ParseSemver) {
  struct Case {
    const char* text;
    bool ok;
    long long major, minor, patch;
  } cases[] = {
      {"1.2", true, 1, 2, 0},     {"v1.2.3-rc.1+7", true, 1, 2, 3}, {" 007.0.1 ", true, 7, 0, 1},
      {"V1.2.3", false, 0, 0, 0}, {"1.2.3.4", false, 0, 0, 0},      {"1.x", false, 0, 0, 0},
      {"", false, 0, 0, 0},       {"dev", false, 0, 0, 0},          {"1..2", false, 0, 0, 0},
  };
  for (const Case& c : cases) {
    Semver v = parseSemver(c.text);
    EXPECT_EQ(v.ok, c.ok) << c.text;
    // The numbers are compared only for texts that parse; the zeros in the refused rows are
    // fillers.
    if (c.ok) {
      EXPECT_EQ(v.major, c.major) << c.text;
      EXPECT_EQ(v.minor, c.minor) << c.text;
      EXPECT_EQ(v.patch, c.patch) << c.text;
    }
  }
}

// Both directions matter: a finished release follows its own candidates, but a candidate does not
// follow the release. rc.10 over rc.2 shows numeric order, where text order would give the
// opposite. The last row has 20 and 21 digits, more than long long holds, so it passes only while
// identifiers are compared by length.
TEST(VersionsTest, NewerAvailable) {
  struct Case {
    const char* current;
    const char* candidate;
    bool want;
  } cases[] = {
      {"1.2.3-rc.1", "1.2.3", true},
      {"1.2.3", "1.2.3-rc.9", false},
      {"1.2.3-rc.2", "1.2.3-rc.10", true},
      {"1.2.3-rc", "1.2.3-rc.1", true},
      {"1.2.3-1", "1.2.3-alpha", true},
      {"1.2.3+5", "1.2.3", true},
      {"1.2.3", "1.2.3", false},
      {"dev", "1.2.3", false},
      {"1.2.3", "latest", false},
      {"v1.9.9", "v1.10.0", true},
      {"2.0.0", "1.99.99", false},
      {"1.0.0-rc.99999999999999999999", "1.0.0-rc.100000000000000000000", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(newerAvailable(c.current, c.candidate), c.want) << c.current << " -> " << c.candidate;
  }
}

TEST(VersionsTest, SameReleaseAndAvailability) {
  // The capital V and the trailing space are ignored here, though parseSemver refuses that
  // capital.
  EXPECT_TRUE(sameRelease("V1.2.3 ", "v1.2.3"));
  EXPECT_FALSE(sameRelease("1.2.3", "1.2.4"));

  // The stable channel follows whatever is published, older releases too.
  EXPECT_TRUE(stableUpdateAvailable("1.4.0", "v1.3.0", "native"));
  EXPECT_FALSE(stableUpdateAvailable("1.4.0", "v1.4.0", "native"));
  EXPECT_FALSE(stableUpdateAvailable("1.4.0", "", "docker"));
  EXPECT_FALSE(stableUpdateAvailable("dev", "v1.3.0", "native"));
  EXPECT_TRUE(stableUpdateAvailable("dev", "v1.3.0", "docker"));

  // Beta moves from rc.1 to rc.2 but, unlike stable, not from 1.4.0 back to 1.3.0.
  EXPECT_TRUE(betaUpdateAvailable("1.3.0-rc.1", "v1.3.0-rc.2"));
  EXPECT_FALSE(betaUpdateAvailable("1.4.0", "v1.3.0"));
  EXPECT_FALSE(betaUpdateAvailable("dev", "v1.3.0"));
}

}  // namespace
}  // namespace keldra::platform::update

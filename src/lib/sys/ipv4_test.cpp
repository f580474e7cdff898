/*
 * Checks the IPv4 conversions with tables of accepted and refused text. Results are mostly
 * compared in dotted form, so String is exercised together with the parsers.
 */
#include "lib/sys/ipv4.h"

#include <gtest/gtest.h>

namespace keldra::sys {
namespace {

TEST(IPv4Test, ParseAcceptsOnlyStrictDottedQuads) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {"192.168.0.1", true}, {"0.0.0.0", true},    {"255.255.255.255", true}, {"256.1.1.1", false},
      {"1.2.3", false},      {"1.2.3.4.5", false}, {"01.2.3.4", false},       {"1.2.3.4 ", false},
      {"", false},           {"1..2.3", false},    {"1234.1.1.1", false},     {"::1", false},
  };
  for (const Case& c : cases) {
    auto got = ParseIPv4(c.text);
    EXPECT_EQ(got.has_value(), c.ok) << c.text;
    if (got) {
      // Strict parsing leaves one spelling per address, so printing an accepted text must give it
      // back unchanged.
      EXPECT_EQ(got->String(), c.text);
    }
  }
}

// The number is read first and its bytes are reversed afterwards, so short text is valid too: "1"
// is the number 1, whose lowest byte becomes the first octet, giving 1.0.0.0. "1FFFFFFFF" needs 33
// bits and is refused, as are a "0x" prefix and a sign.
TEST(IPv4Test, HexLittleEndianAsTheRoutingTableWritesIt) {
  struct Case {
    const char* text;
    const char* want;  // null: no address
  } cases[] = {
      {"0100A8C0", "192.168.0.1"},
      {"0100a8c0", "192.168.0.1"},
      {"00000000", "0.0.0.0"},
      {"00FFFFFF", "255.255.255.0"},
      {"0000FFFF", "255.255.0.0"},
      {"1", "1.0.0.0"},
      {"FFFFFFFF", "255.255.255.255"},
      {"000000000100A8C0", "192.168.0.1"},  // leading zeros keep it within 32 bits
      {"1FFFFFFFF", nullptr},
      {"", nullptr},
      {"0x0100A8C0", nullptr},
      {"-1", nullptr},
      {"0100A8CG", nullptr},
  };
  for (const Case& c : cases) {
    auto got = HexLEToIPv4(c.text);
    if (c.want == nullptr) {
      EXPECT_FALSE(got) << c.text;
    } else {
      ASSERT_TRUE(got) << c.text;
      EXPECT_EQ(got->String(), c.want) << c.text;
    }
  }
}

TEST(IPv4Test, MaskOnesIsZeroForNonContiguousMasks) {
  struct Case {
    const char* mask;
    int ones;
  } cases[] = {
      {"255.255.255.0", 24},   {"255.255.0.0", 16}, {"0.0.0.0", 0},       {"255.255.255.255", 32},
      {"255.255.255.252", 30}, {"255.0.255.0", 0},  {"0.255.255.255", 0}, {"255.255.255.253", 0},
  };
  // The dereference needs valid masks in the table, since a parse failure is not checked here.
  for (const Case& c : cases) EXPECT_EQ(MaskOnes(*ParseIPv4(c.mask)), c.ones) << c.mask;
}

// A prefix that is empty, negative or too long makes the whole text invalid; the address before
// the slash is not used on its own.
TEST(IPv4Test, AddrTextYieldsIPv4FromCidrBareAndMappedForms) {
  struct Case {
    const char* text;
    const char* want;  // null: no IPv4 address
  } cases[] = {
      {"192.168.1.5/24", "192.168.1.5"},
      {"192.168.1.5", "192.168.1.5"},
      {"127.0.0.1/8", "127.0.0.1"},
      {"::ffff:10.0.0.7/120", "10.0.0.7"},
      {"::ffff:10.0.0.7", "10.0.0.7"},
      {"fe80::1/64", nullptr},
      {"::1", nullptr},
      {"192.168.1.5/33", nullptr},
      {"192.168.1.5/", nullptr},
      {"192.168.1.5/-1", nullptr},
      {"/24", nullptr},
      {"garbage", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    auto got = IPv4FromAddrText(c.text);
    if (c.want == nullptr) {
      EXPECT_FALSE(got) << c.text;
    } else {
      // Stops the test before an empty optional is dereferenced below.
      ASSERT_TRUE(got) << c.text;
      EXPECT_EQ(got->String(), c.want) << c.text;
    }
  }
}

}  // namespace
}  // namespace keldra::sys

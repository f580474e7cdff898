/*
 * Checks the join rules with literal inputs: token making and reading, lifetimes, id conflicts,
 * and which URLs and socket peers pass. The last two tests cover BrowserURL and DeriveNodeURL,
 * which the joiner uses to work out the URL a node publishes. Most tests are tables whose loop
 * streams the input into the failure message, so a new rule usually needs just a new row.
 */
#include "cluster/raft/control/join.h"

#include <gtest/gtest.h>

#include "cluster/raft/control/catalog.h"
#include "lib/crypto/sha256.h"

namespace keldra::cluster::raft::control {
namespace {

TEST(JoinTokenTest, IsHexOfRandomBytesAndHashesItsText) {
  auto a = NewJoinToken(crypto::SystemRandom);
  auto b = NewJoinToken(crypto::SystemRandom);
  // Both results are dereferenced below, so the test must stop here if either failed.
  ASSERT_TRUE(a && b);
  // Each of the 32 bytes becomes two hex digits, hence 64.
  EXPECT_EQ(a->Token.size(), 64u);
  EXPECT_EQ(a->Token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a->Token, b->Token);
  EXPECT_EQ(a->Hash, crypto::Sha256Hex(a->Token));
  EXPECT_NE(a->Hash, a->Token);

  // A source that fails must end in an error and not in a token built from unfilled bytes.
  auto broken =
      NewJoinToken([](std::span<std::uint8_t>) -> keldra::Status { return Failf("no entropy"); });
  ASSERT_FALSE(broken);
  // Searching backwards from position 0 can match only at the start, so this checks that the
  // message begins with the prefix.
  EXPECT_EQ(broken.error().Message().rfind("rand: ", 0), 0u) << broken.error().Message();
}

TEST(JoinTokenTest, CarriesTheAuthorityFingerprintAndReadsTokensWithout) {
  const std::string secret(64, 'a');
  const std::string fp(64, 'f');
  EXPECT_EQ(JoinTokenText(secret, fp), secret + "." + fp);
  EXPECT_EQ(JoinTokenText(secret, ""), secret) << "without a known authority, the secret alone";
  // The row with a leading space, a capital fingerprint and a trailing line break stands for a
  // sloppy paste: trimming and lower-casing must give the same parts as the tidy token.
  struct Case {
    std::string token, secret, fingerprint;
  } cases[] = {
      {secret + "." + fp, secret, fp},
      {" " + secret + "." + std::string(64, 'F') + "\n", secret, fp},
      // A token issued before the fingerprint was added: the secret alone.
      {secret, secret, ""},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    auto parts = SplitJoinToken(c.token);
    EXPECT_EQ(parts.Secret, c.secret) << c.token;
    EXPECT_EQ(parts.CAFingerprint, c.fingerprint) << c.token;
  }
  // The stored hash is over the secret, as before: existing rows keep working.
  EXPECT_EQ(HashJoinToken(SplitJoinToken(secret + "." + fp).Secret), HashJoinToken(secret));
}

TEST(JoinTokenTest, LifetimeDefaultsAndIsCapped) {
  using std::chrono::minutes;
  // 10080 is 7 * 24 * 60, the longest lifetime granted as asked, and 10081 is the first one cut.
  // The largest long long shows that the cap holds without overflow.
  struct Case {
    long long asked;
    minutes want;
  } cases[] = {{0, minutes(60)},          {-5, minutes(60)},
               {30, minutes(30)},         {10080, minutes(10080)},
               {10081, kMaxJoinTokenTTL}, {9223372036854775807LL, kMaxJoinTokenTTL}};
  for (const Case& c : cases) EXPECT_EQ(JoinTokenTTL(c.asked), c.want) << c.asked;
}

TEST(JoinIDConflictTest, RefusesTheLeaderAndAMemberElsewhere) {
  RaftStatus st;
  st.NodeID = "a";
  st.Peers = {{"a", "10.0.0.1:7000", "voter"}, {"b", "10.0.0.2:7000", "nonvoter"}};
  // The leader "a" is refused even though it is also in the peer list, so its own message must
  // come first. "c" passes at the address of "a" because only ids are compared, and "A" passes
  // because ids are case-sensitive.
  struct Case {
    std::string id, addr, want;
  } cases[] = {
      {"a", "10.0.0.9:7000", "node id \"a\" is the leader's own — give the new node another id"},
      {"b", "10.0.0.3:7000",
       "node id \"b\" already belongs to the member at 10.0.0.2:7000 — give the new node another "
       "id"},
      {"b", "10.0.0.2:7000", ""},
      {"c", "10.0.0.1:7000", ""},
      {"A", "10.0.0.9:7000", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(joinIDConflict(c.id, c.addr, st), c.want) << c.id;
}

TEST(NodeAddressTest, OnlyHTTPURLsAndLoopbackPeersPass) {
  struct URLCase {
    std::string url;
    bool ok;
  } urls[] = {{"http://10.0.0.2:8080", true},
              {"https://node-b.lan", true},
              {"https://[fd00::2]:8443/", true},
              {"ftp://10.0.0.2", false},
              {"javascript:alert(1)", false},
              {"http://", false},
              {"http://:8080", false},
              {"http://user@evil:80", false},
              {"http://a b", false},
              {"HTTP://10.0.0.2", false}};
  for (const URLCase& c : urls) EXPECT_EQ(IsNodeURL(c.url), c.ok) << c.url;

  struct IPCase {
    std::string ip;
    bool loopback;
  } ips[] = {{"127.0.0.1", true},        {"127.8.9.1", true}, {"::1", true},
             {"::ffff:127.0.0.1", true}, {"10.0.0.2", false}, {"::ffff:10.0.0.2", false},
             {"fe80::1", false},         {"", false},         {"localhost", false}};
  for (const IPCase& c : ips) EXPECT_EQ(IsLoopbackIP(c.ip), c.loopback) << c.ip;
}

// The trailing slash goes in both cases, while the scheme changes only when the list holds
// "https". A URL that is https already stays so even with an empty list.
TEST(BrowserURLTest, UpgradesToHTTPSOnlyForTLSNodes) {
  EXPECT_EQ(BrowserURL("http://10.0.0.5:8080/", {"federation", "https"}), "https://10.0.0.5:8080");
  EXPECT_EQ(BrowserURL("http://10.0.0.5:8080/", {"federation"}), "http://10.0.0.5:8080");
  EXPECT_EQ(BrowserURL("https://n.lan", {}), "https://n.lan");
}

TEST(DeriveNodeURLTest, JoinsTheRaftHostWithTheHTTPPort) {
  struct Case {
    std::string raft, http;
    bool tls;
    std::string want;
  } cases[] = {{"10.0.0.5:7000", ":8081", false, "http://10.0.0.5:8081"},
               {"[fd00::5]:7000", "", false, "http://[fd00::5]:8080"},
               {"10.0.0.5:7000", "0.0.0.0:8443", true, "https://10.0.0.5:8443"},
               {":7000", ":8081", false, ""},
               {"10.0.0.5", ":8081", false, ""}};
  for (const Case& c : cases) EXPECT_EQ(DeriveNodeURL(c.raft, c.http, c.tls), c.want) << c.raft;
}

}  // namespace
}  // namespace keldra::cluster::raft::control

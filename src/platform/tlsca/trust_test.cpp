#include "platform/tlsca/trust.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "lib/http/server.h"
#include "testing/fake_clock.h"

namespace keldra::platform::tlsca {
namespace {

using namespace std::chrono_literals;

// The replicated record as a node reads it.
class RecordStore final : public Store {
 public:
  Result<std::string> Get(const Context&) const override {
    std::lock_guard lock(mu_);
    return value_;
  }
  keldra::Status Set(const Context&, std::string_view v) const override {
    std::lock_guard lock(mu_);
    value_ = std::string(v);
    return Ok();
  }
  void Hold(const CA& ca) {
    (void)Set(Context::Background(), EncodeStoredJSON({.cert_pem = ca.CertPEM}));
  }

 private:
  mutable std::mutex mu_;
  mutable std::string value_;
};

CA MustCA(std::string_view name) {
  auto ca = NewCA(name);
  EXPECT_TRUE(ca.has_value());
  return std::move(*ca);
}

TEST(PeerTrustTest, OnlyHostsTheAuthorityMayCertifyAreHeldToIt) {
  struct Case {
    std::string url;
    bool certifiable;
  } cases[] = {
      {"https://10.0.0.4:8080", true},
      {"https://192.168.1.2", true},
      {"https://[fd00::7]:8443/api", true},
      {"https://node-1.keldra.internal:8080", true},
      {"https://localhost:8080", true},
      {"https://127.0.0.1:1", true},
      // A public name or address behind a proxy carries a certificate of the system's store.
      {"https://hub.example.com", false},
      {"https://203.0.113.5:8443", false},
      // Plain HTTP is not verified at all.
      {"http://10.0.0.4:8080", false},
      {"not a url", false},
  };
  for (const auto& c : cases) EXPECT_EQ(CertifiableURL(c.url), c.certifiable) << c.url;
}

TEST(PeerTrustTest, AuthorityHashesAreReadInEitherForm) {
  const std::string hex(64, 'a');
  EXPECT_EQ(ParseCAHash("sha256:" + hex).value_or(""), hex);
  EXPECT_EQ(ParseCAHash("  SHA256:" + std::string(64, 'A') + " ").value_or(""), hex);
  EXPECT_EQ(ParseCAHash(hex).value_or(""), hex);
  for (std::string bad : {std::string(""), std::string("sha256:"), std::string(63, 'a'),
                          "sha1:" + hex, std::string(64, 'g')}) {
    EXPECT_FALSE(ParseCAHash(bad).has_value()) << bad;
  }
  const CA ca = MustCA("site");
  EXPECT_EQ(CAHash(ca.Cert.get()), "sha256:" + ca.Fingerprint());
}

TEST(PeerTrustTest, TrustsTheRecordsAuthorityAndKeepsTheOneItReplaced) {
  auto record = std::make_unique<RecordStore>();
  RecordStore* cell = record.get();
  testing::FakeClock clock(std::chrono::system_clock::now());
  PeerTrust trust(std::move(record), clock, 0s);
  EXPECT_EQ(trust.PEM(), "");
  EXPECT_EQ(trust.For("https://10.0.0.1:8080"), "");

  const CA site = MustCA("site");
  cell->Hold(site);
  EXPECT_EQ(trust.PEM(), site.CertPEM);
  EXPECT_EQ(trust.AuthorityFingerprint(), site.Fingerprint());
  EXPECT_EQ(trust.For("https://10.0.0.1:8080"), site.CertPEM);
  EXPECT_EQ(trust.For("https://hub.example.com"), "");

  // A federation hands the site its hub's authority: nodes still serving a certificate of the
  // site's own stay reachable while they re-issue.
  const CA hub = MustCA("hub");
  cell->Hold(hub);
  EXPECT_EQ(trust.AuthorityFingerprint(), hub.Fingerprint());
  const std::string pem = trust.PEM();
  EXPECT_NE(pem.find(hub.CertPEM), std::string::npos);
  EXPECT_NE(pem.find(site.CertPEM), std::string::npos);

  // Added authorities count too, once; an authority that has ended does not.
  const CA pinned = MustCA("pinned");
  trust.Add(pinned.CertPEM);
  trust.Add(pinned.CertPEM + "junk");
  EXPECT_EQ(CertBlocks(trust.PEM()).size(), 3u);
  clock.Advance(kCALifetime + 48h);
  EXPECT_EQ(trust.PEM(), "");
}

// The fingerprint a join token carries is the one of the authority the record holds now, through
// every rotation and back, and a record that cannot be read leaves it as it was.
TEST(PeerTrustTest, TheAuthorityFingerprintFollowsTheRecord) {
  auto record = std::make_unique<RecordStore>();
  RecordStore* cell = record.get();
  PeerTrust trust(std::move(record), SystemClock(), 0s);
  EXPECT_EQ(trust.AuthorityFingerprint(), "");
  const CA site = MustCA("site"), renewed = MustCA("site"), hub = MustCA("hub");
  struct Step {
    std::string record;
    const CA* in_force;
  };
  const Step steps[] = {
      {EncodeStoredJSON({.cert_pem = site.CertPEM}), &site},
      {EncodeStoredJSON({.cert_pem = renewed.CertPEM}), &renewed},
      {"not a record", &renewed},
      {EncodeStoredJSON({.cert_pem = "no certificate"}), &renewed},
      {EncodeStoredJSON({.cert_pem = hub.CertPEM + site.CertPEM}), &hub},
      {EncodeStoredJSON({.cert_pem = site.CertPEM}), &site},
  };
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(cell->Set(Context::Background(), steps[i].record).has_value());
    EXPECT_EQ(trust.AuthorityFingerprint(), steps[i].in_force->Fingerprint());
    EXPECT_EQ(CertBlocks(trust.PEM()).front(), steps[i].in_force->CertPEM);
  }
}

// A real handshake: a node whose certificate the cluster's authority issued is reached, one
// under another authority is refused, whatever the system's store holds.
TEST(PeerTrustTest, VerifiesARealPeerAgainstTheClusterAuthority) {
  const CA cluster = MustCA("cluster");
  auto leaf = cluster.IssueLeaf("node-1", {*IPAddr::Parse("127.0.0.1")}, {});
  ASSERT_TRUE(leaf.has_value());
  auto served = http::Certificate::FromPem(leaf->CertPEM + cluster.CertPEM, leaf->KeyPEM);
  ASSERT_TRUE(served.has_value());
  http::ServerOptions o;
  o.io_threads = 1;
  o.min_workers = 1;
  o.get_certificate = [c = *served](std::string_view) -> Result<http::Certificate> { return c; };
  log::Options quiet;
  quiet.to_stderr = false;
  http::Server server(
      o, [](http::Request&, http::Response& res) { res.status = 204; }, log::Logger(quiet));
  ASSERT_TRUE(server.Listen("127.0.0.1", 0).has_value());
  const std::string url = "https://127.0.0.1:" + std::to_string(server.Port()) + "/";

  auto record = std::make_unique<RecordStore>();
  record->Hold(cluster);
  PeerTrust ours(std::move(record));
  auto ok = ours.Do({.url = url, .timeout = 5s});
  ASSERT_TRUE(ok.has_value()) << ok.error().Message();
  EXPECT_EQ(ok->status, 204);

  auto other = std::make_unique<RecordStore>();
  other->Hold(MustCA("another cluster"));
  PeerTrust theirs(std::move(other));
  auto refused = theirs.Do({.url = url, .timeout = 5s});
  ASSERT_FALSE(refused.has_value());

  // Without any authority known, the system's store decides, and it does not hold ours.
  PeerTrust none;
  EXPECT_FALSE(none.Do({.url = url, .timeout = 5s}).has_value());
  (void)server.Shutdown(5s);
}

}  // namespace
}  // namespace keldra::platform::tlsca

#include "platform/tlsca/manager.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "lib/base/timefmt.h"
#include "lib/crypto/aes_gcm.h"
#include "platform/secretbox/secretbox.h"
#include "testing/fake_clock.h"
#include "testing/temp_dir.h"

namespace keldra::platform::tlsca {
namespace {

using namespace std::chrono_literals;
using keldra::testing::FakeClock;
constexpr auto kOneDay = std::chrono::hours(24);

// The cluster's replicated configuration value the nodes share ("" until first written).
struct Cell {
  std::mutex mu;
  std::string value;
};

// One node's view of that cell, with a switch that makes writes fail and a count of them.
class CellStore final : public Store {
 public:
  explicit CellStore(std::shared_ptr<Cell> cell) : cell_(std::move(cell)) {}
  Result<std::string> Get(const Context&) const override {
    if (fail_reads) return Failf("database is locked");
    std::lock_guard lock(cell_->mu);
    return cell_->value;
  }
  keldra::Status Set(const Context&, std::string_view value) const override {
    ++writes;
    if (fail_writes) return Failf("database is locked");
    std::lock_guard lock(cell_->mu);
    cell_->value = std::string(value);
    return Ok();
  }
  bool fail_reads = false;
  bool fail_writes = false;
  mutable int writes = 0;

 private:
  std::shared_ptr<Cell> cell_;
};

class Lines final : public log::Sink {
 public:
  void Write(log::Level, std::string_view line) override {
    std::lock_guard lock(mu_);
    text_ += std::string(line) + "\n";
  }
  std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

LeafNames Names(std::vector<std::string> ips, std::vector<std::string> dns) {
  LeafNames n;
  for (const auto& ip : ips) n.IPs.push_back(IPAddr::Parse(ip).value());
  n.DNS = std::move(dns);
  return n;
}

// One node: its manager, its data directory, and the switches the tests turn.
struct Node {
  std::string secret = "cluster-secret-1";
  std::vector<std::string> fallback;
  bool may_create = true;
  bool replicated = false;
  LeafNames names = Names({"10.0.0.5", "203.0.113.7", "127.0.0.1", "::1"},
                          {"localhost", "node-a.keldra.internal", "example.com"});
  CellStore* store = nullptr;
  std::shared_ptr<Lines> lines = std::make_shared<Lines>();
  std::unique_ptr<Manager> m;
};

class ManagerTest : public ::testing::Test {
 protected:
  std::unique_ptr<Node> MakeNode(const std::string& data_dir) {
    auto node = std::make_unique<Node>();
    Node* n = node.get();
    auto store = std::make_unique<CellStore>(cell_);
    n->store = store.get();
    log::Logger logger(log::Options{.to_stderr = false});
    logger.AddSink(n->lines);
    Deps deps;
    deps.Logger = logger;
    deps.Store = std::move(store);
    deps.Secret = [n] { return n->secret; };
    deps.DataDir = data_dir;
    deps.NodeID = [] { return "node-a"; };
    deps.Names = [n](const Context&) { return n->names; };
    deps.MayCreate = [n] { return n->may_create; };
    deps.SiteName = [] { return "site-1"; };
    deps.Replicated = [n] { return n->replicated; };
    deps.FallbackSecrets = [n] { return n->fallback; };
    deps.RefusedSecrets = {"zqxv-access-sign-phrase-placeholder-9481"};
    deps.Sources.clock = &clock_;
    n->m = NewManager(std::move(deps));
    return node;
  }

  std::string Stored() { return *NewCell().Get(Context::Background()); }
  CellStore NewCell() { return CellStore(cell_); }
  std::shared_ptr<Cell> cell_ = std::make_shared<Cell>();

  static std::string LeafFingerprint(const Manager& m) {
    auto cert = m.GetCertificate();
    return cert ? Fingerprint(cert->Leaf()) : "";
  }

  static X509Ptr CACert(const Manager& m) { return ParseCertPEM(m.CACertPEM()).value(); }

  static int CountCerts(std::string_view pem) {
    int n = 0;
    for (std::size_t p = 0; (p = pem.find("BEGIN CERTIFICATE", p)) != std::string_view::npos; ++p) {
      ++n;
    }
    return n;
  }

  static int Mode(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return -1;
    return static_cast<int>(st.st_mode & 0777);
  }

  FakeClock clock_{std::chrono::system_clock::now()};
  keldra::testing::TempDir data_;
  const Context ctx_ = Context::Background();
};

TEST_F(ManagerTest, StandaloneCreatesTheAuthorityAndCertifiesOnlyPrivateNames) {
  // Left by someone else, wider than the key may be: both end up owner-only.
  data_.WriteFile("tls/node.key.tmp", "stale");
  ASSERT_EQ(::chmod(data_.Join("tls").c_str(), 0755), 0);
  ASSERT_EQ(::chmod(data_.Join("tls/node.key.tmp").c_str(), 0644), 0);
  auto node = MakeNode(data_.Path());
  Manager& m = *node->m;
  EXPECT_TRUE(m.GetCertificate().error().Is(kErrNoLeaf));
  m.Tick(ctx_);

  tlsca::Status st = m.Status();
  EXPECT_EQ(st.error, "");
  EXPECT_TRUE(st.ca_present);
  EXPECT_TRUE(st.serving);
  EXPECT_EQ(st.ca_subject, "keldra CA (site-1)");
  EXPECT_EQ(st.leaf_ips, (std::vector<std::string>{"10.0.0.5", "127.0.0.1", "::1"}));
  EXPECT_EQ(st.leaf_dns, (std::vector<std::string>{"localhost", "node-a.keldra.internal"}));
  EXPECT_NE(node->lines->Text().find("tlsca: created the certificate authority fingerprint=" +
                                     st.ca_fingerprint),
            std::string::npos)
      << node->lines->Text();

  auto record = DecodeStored(Stored()).value();
  EXPECT_EQ(record.cert_pem, m.CACertPEM());
  auto key = secretbox::Open(secretbox::kPurposeCAKey, "cluster-secret-1", record.key_sealed);
  ASSERT_TRUE(key) << key.error().Message();
  EXPECT_TRUE(key->starts_with("-----BEGIN EC PRIVATE KEY-----")) << "sealed in the clear";

  auto served = m.GetCertificate().value();
  X509Ptr ca = CACert(m);
  EXPECT_TRUE(VerifyLeaf(ca.get(), served.Leaf()));
  ASSERT_EQ(served.Chain().size(), 1u);
  EXPECT_EQ(X509_cmp(served.Chain()[0], ca.get()), 0);
  EXPECT_EQ(CommonName(served.Leaf()), "node-a");

  const std::string dir = data_.Join("tls");
  EXPECT_EQ(Mode(dir), 0700);
  EXPECT_EQ(Mode(dir + "/node.key"), 0600);
  EXPECT_EQ(Mode(dir + "/node.crt"), 0644);
  EXPECT_EQ(Mode(dir + "/ca.crt"), 0644);
  EXPECT_EQ(keldra::testing::ReadFile(dir + "/ca.crt"), m.CACertPEM());
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();
  }

  // A pass with nothing to do changes nothing.
  const std::string leaf = LeafFingerprint(m);
  const int writes = node->store->writes;
  m.Tick(ctx_);
  EXPECT_EQ(LeafFingerprint(m), leaf);
  EXPECT_EQ(node->store->writes, writes);
}

TEST_F(ManagerTest, FollowerWaitsForTheLeadersRecord) {
  auto follower = MakeNode(data_.Path() + "/follower");
  follower->may_create = false;
  follower->m->Tick(ctx_);
  EXPECT_EQ(Stored(), "");
  EXPECT_FALSE(follower->m->Status().ca_present);
  EXPECT_EQ(follower->m->Status().error, "");
  EXPECT_FALSE(follower->m->GetCertificate());

  auto leader = MakeNode(data_.Path() + "/leader");
  leader->m->Tick(ctx_);
  follower->m->Tick(ctx_);
  EXPECT_EQ(follower->m->Status().error, "");
  EXPECT_EQ(follower->m->CACertPEM(), leader->m->CACertPEM());
  auto cert = follower->m->GetCertificate();
  ASSERT_TRUE(cert);
  EXPECT_TRUE(VerifyLeaf(CACert(*leader->m).get(), cert->Leaf()));
  EXPECT_EQ(follower->store->writes, 0);
}

TEST_F(ManagerTest, FallbackSecretOpensAndOnlyAWriterReseals) {
  auto first = MakeNode(data_.Path() + "/first");
  first->secret = "boot-secret";
  first->m->Tick(ctx_);
  const std::string original = Stored();

  for (bool may_create : {false, true}) {
    SCOPED_TRACE(may_create ? "writer" : "follower");
    auto node = MakeNode(data_.Path() + (may_create ? "/writer" : "/follower"));
    node->secret = "cluster-secret-2";
    node->fallback = {"", "cluster-secret-2", "boot-secret"};
    node->may_create = may_create;
    node->m->Tick(ctx_);
    EXPECT_EQ(node->m->Status().error, "");
    EXPECT_TRUE(node->m->GetCertificate());
    auto record = DecodeStored(Stored()).value();
    if (!may_create) {
      EXPECT_EQ(Stored(), original);
      continue;
    }
    auto before = DecodeStored(original).value();
    EXPECT_EQ(record.cert_pem, before.cert_pem);
    EXPECT_EQ(record.created_at, before.created_at);
    EXPECT_TRUE(secretbox::Open(secretbox::kPurposeCAKey, "cluster-secret-2", record.key_sealed));
    EXPECT_NE(
        node->lines->Text().find("tlsca: re-sealed the CA key under the current cluster secret"),
        std::string::npos);
  }
}

TEST_F(ManagerTest, AKeyNoSecretOpensIsReportedAndNothingIsOverwritten) {
  auto owner = MakeNode(data_.Path() + "/owner");
  owner->m->Tick(ctx_);
  const std::string record = Stored();

  auto node = MakeNode(data_.Path() + "/other");
  node->secret = "another-secret";
  node->fallback = {"yet-another"};
  node->m->Tick(ctx_);
  tlsca::Status st = node->m->Status();
  EXPECT_TRUE(st.ca_present);
  EXPECT_FALSE(st.serving);
  EXPECT_EQ(st.error,
            "CA key does not decrypt with this node's cluster secret: crypto: message "
            "authentication failed");
  EXPECT_EQ(node->m->CACertPEM(), owner->m->CACertPEM()) << "still downloadable";
  EXPECT_EQ(Stored(), record);
  EXPECT_EQ(node->store->writes, 0);
  // Status as the endpoint shows it.
  auto j = ToJson(st);
  EXPECT_EQ(j["error"], st.error);
  EXPECT_EQ(j["leaf_not_after"], "0001-01-01T00:00:00Z");
  EXPECT_FALSE(j.contains("leaf_ips"));
}

TEST_F(ManagerTest, NoAuthorityWithoutAUsableSecret) {
  struct Case {
    std::string secret;
    std::string error;
  } cases[] = {
      {"", "seal CA key: secretbox: empty secret"},
      {"zqxv-access-sign-phrase-placeholder-9481",
       "seal CA key: the cluster signing secret is the example value from the documentation; "
       "set JWT_SECRET to a secret of your own"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.secret);
    auto node = MakeNode(data_.Path());
    node->secret = c.secret;
    node->m->Tick(ctx_);
    EXPECT_EQ(node->m->Status().error, c.error);
    EXPECT_FALSE(node->m->Status().ca_present);
    EXPECT_FALSE(node->m->GetCertificate());
    EXPECT_EQ(node->m->CACertPEM(), "");
    EXPECT_EQ(Stored(), "");
  }
  // Nor is a key opened under a fallback sealed again under the example value.
  auto owner = MakeNode(data_.Path() + "/owner");
  owner->secret = "boot-secret";
  owner->m->Tick(ctx_);
  const std::string record = Stored();
  auto node = MakeNode(data_.Path() + "/node");
  node->secret = "zqxv-access-sign-phrase-placeholder-9481";
  node->fallback = {"boot-secret"};
  node->m->Tick(ctx_);
  EXPECT_TRUE(node->m->GetCertificate());
  EXPECT_EQ(Stored(), record);
}

TEST_F(ManagerTest, StoreFailuresAreReportedAndRetried) {
  auto node = MakeNode(data_.Path());
  node->store->fail_reads = true;
  node->m->Tick(ctx_);
  EXPECT_EQ(node->m->Status().error, "read CA: database is locked");
  node->store->fail_reads = false;
  node->store->fail_writes = true;
  node->m->Tick(ctx_);
  EXPECT_EQ(node->m->Status().error, "store CA: database is locked");
  EXPECT_FALSE(node->m->Status().ca_present) << "nothing is remembered of an unstored authority";
  node->store->fail_writes = false;
  node->m->Tick(ctx_);
  EXPECT_EQ(node->m->Status().error, "");
  EXPECT_TRUE(node->m->Status().serving);

  // Garbage in the cell: reported, and the certificate in use stays.
  ASSERT_TRUE(NewCell().Set(ctx_, "{not json"));
  const std::string leaf = LeafFingerprint(*node->m);
  node->m->Tick(ctx_);
  EXPECT_TRUE(node->m->Status().error.starts_with("decode CA: ")) << node->m->Status().error;
  EXPECT_EQ(LeafFingerprint(*node->m), leaf);
  ASSERT_TRUE(NewCell().Set(ctx_, R"({"cert_pem":"nope","key_sealed":""})"));
  node->m->Tick(ctx_);
  EXPECT_EQ(node->m->Status().error, "parse CA: tlsca: no certificate in PEM");
}

TEST_F(ManagerTest, ReplicatedWriterAssertsTheRecordOnce) {
  auto node = MakeNode(data_.Path());
  node->m->Tick(ctx_);  // created while replication was off
  const std::string record = Stored();
  const int writes = node->store->writes;
  node->replicated = true;
  node->store->fail_writes = true;
  node->m->Tick(ctx_);
  EXPECT_NE(node->lines->Text().find("WARN tlsca: could not replicate the certificate authority"),
            std::string::npos);
  node->store->fail_writes = false;
  node->m->Tick(ctx_);
  node->m->Tick(ctx_);
  EXPECT_EQ(node->store->writes, writes + 2) << "one failed attempt, one assertion";
  EXPECT_EQ(Stored(), record);
  EXPECT_NE(node->lines->Text().find(
                "INFO tlsca: certificate authority asserted into the replicated log"),
            std::string::npos);
  // Losing the right to write and regaining it asserts once more.
  node->may_create = false;
  node->m->Tick(ctx_);
  node->may_create = true;
  node->m->Tick(ctx_);
  EXPECT_EQ(node->store->writes, writes + 3);
}

TEST_F(ManagerTest, RestartServesTheFilesBeforeTheFirstPass) {
  auto first = MakeNode(data_.Path());
  first->m->Tick(ctx_);
  const std::string leaf = LeafFingerprint(*first->m);

  auto again = MakeNode(data_.Path());
  again->m->loadLeafFromDisk();
  ASSERT_EQ(LeafFingerprint(*again->m), leaf);
  EXPECT_EQ(again->m->GetCertificate()->Chain().size(), 1u);
  EXPECT_EQ(again->m->CACertPEM(), first->m->CACertPEM());
  again->m->Tick(ctx_);
  EXPECT_EQ(LeafFingerprint(*again->m), leaf) << "a valid certificate is kept";

  // Without ca.crt the certificate is served alone, and a pass does not rebuild it.
  std::filesystem::remove(data_.Join("tls/ca.crt"));
  auto bare = MakeNode(data_.Path());
  bare->m->loadLeafFromDisk();
  EXPECT_EQ(bare->m->CACertPEM(), "");
  ASSERT_EQ(LeafFingerprint(*bare->m), leaf);
  EXPECT_TRUE(bare->m->GetCertificate()->Chain().empty());
  bare->m->Tick(ctx_);
  EXPECT_EQ(LeafFingerprint(*bare->m), leaf);
  EXPECT_TRUE(bare->m->GetCertificate()->Chain().empty());

  // A key that does not match its certificate is not served.
  data_.WriteFile("tls/node.key", keldra::testing::ReadFile(data_.Join("tls/node.crt")));
  auto broken = MakeNode(data_.Path());
  broken->m->loadLeafFromDisk();
  EXPECT_FALSE(broken->m->GetCertificate());
}

// The certificate follows the machine's private addresses both ways: one it gains is added, one
// it gives up is dropped, since whoever holds that address next could otherwise pass for it.
TEST_F(ManagerTest, NewPrivateAddressesLeadToANewCertificatePublicOnesDoNot) {
  auto node = MakeNode(data_.Path());
  node->names = Names({"10.0.0.5"}, {"localhost"});
  node->m->Tick(ctx_);
  const std::string first = LeafFingerprint(*node->m);

  struct Step {
    LeafNames names;
    bool reissued;
  } steps[] = {
      {Names({"10.0.0.5", "198.51.100.4"}, {"localhost", "example.org"}), false},
      {Names({"10.0.0.5"}, {"localhost", "example.org"}), false},
      {Names({}, {"localhost"}), true},  // an address no longer held
      {Names({"10.0.0.5", "192.168.1.20"}, {"localhost"}), true},
  };
  std::string last = first;
  for (const Step& s : steps) {
    node->names = s.names;
    node->m->Tick(ctx_);
    EXPECT_EQ(LeafFingerprint(*node->m) != last, s.reissued) << s.names.Key();
    last = LeafFingerprint(*node->m);
  }
  EXPECT_EQ(node->m->Status().leaf_ips, (std::vector<std::string>{"10.0.0.5", "192.168.1.20"}));

  // Only public names: nothing to certify, and the certificate in use stays.
  auto bare = MakeNode(data_.Path() + "/public");
  bare->names = Names({"203.0.113.9"}, {"example.com"});
  bare->m->Tick(ctx_);
  EXPECT_EQ(bare->m->Status().error, "issue certificate: tlsca: no permitted names to certify");
  EXPECT_FALSE(bare->m->GetCertificate());
}

TEST_F(ManagerTest, TheAuthorityIsRenewedBeforeItEndsAndTheOldOneStaysTrusted) {
  auto node = MakeNode(data_.Path());
  node->m->Tick(ctx_);
  X509Ptr first_ca = CACert(*node->m);
  const std::string first_pem = node->m->CACertPEM();
  const auto ca_end = NotAfter(first_ca.get());

  // Shortly before the renewal window: a node certificate under the first authority.
  clock_.Set(ca_end - kCARenewBefore - 20 * kOneDay);
  node->m->Tick(ctx_);
  const std::string old_leaf = LeafFingerprint(*node->m);
  EXPECT_EQ(node->store->writes, 1);

  clock_.Set(ca_end - kCARenewBefore + kOneDay);
  node->m->Tick(ctx_);
  EXPECT_EQ(node->m->Status().error, "");
  EXPECT_NE(node->lines->Text().find("INFO tlsca: renewed the certificate authority"),
            std::string::npos);
  auto record = DecodeStored(Stored()).value();
  EXPECT_EQ(record.cert_pem, node->m->CACertPEM());
  X509Ptr renewed = CACert(*node->m);
  EXPECT_GT(NotAfter(renewed.get()), ca_end + 3000 * kOneDay);
  // The earlier certificate stays in the record, second, so that downloads carry both.
  EXPECT_EQ(CountCerts(record.cert_pem), 2);
  EXPECT_TRUE(record.cert_pem.ends_with(first_pem));
  EXPECT_EQ(node->store->writes, 2);

  // The node certificate issued under the first authority verifies under the renewed one and is
  // kept until its own renewal.
  EXPECT_EQ(LeafFingerprint(*node->m), old_leaf);
  auto served = node->m->GetCertificate().value();
  EXPECT_TRUE(VerifyLeaf(renewed.get(), served.Leaf(), clock_));

  // Its renewal gets a full lifetime, and verifies under both authorities.
  clock_.Advance(50 * kOneDay);
  node->m->Tick(ctx_);
  ASSERT_NE(LeafFingerprint(*node->m), old_leaf);
  served = node->m->GetCertificate().value();
  EXPECT_EQ(NotAfter(served.Leaf()), IssuableUntil(nullptr, clock_.Now()));
  EXPECT_TRUE(VerifyLeaf(first_ca.get(), served.Leaf(), clock_));
  EXPECT_TRUE(VerifyLeaf(renewed.get(), served.Leaf(), clock_));
  EXPECT_EQ(served.Chain().size(), 2u);

  // Once the first authority has ended it leaves the record.
  clock_.Set(ca_end + kOneDay);
  node->m->Tick(ctx_);
  EXPECT_EQ(node->m->Status().error, "");
  record = DecodeStored(Stored()).value();
  EXPECT_EQ(CountCerts(record.cert_pem), 1);
  EXPECT_EQ(Fingerprint(ParseCertPEM(record.cert_pem)->get()), Fingerprint(renewed.get()));
  EXPECT_EQ(node->m->CACertPEM(), record.cert_pem);
}

TEST_F(ManagerTest, ANodeCertificateIsNeverReplacedByOneThatEndsNoLater) {
  auto leader = MakeNode(data_.Path() + "/leader");
  leader->m->Tick(ctx_);
  const auto ca_end = NotAfter(CACert(*leader->m).get());

  // A follower cannot renew the authority; near its end, its certificate ends with it.
  auto follower = MakeNode(data_.Path() + "/follower");
  follower->may_create = false;
  clock_.Set(ca_end - 20 * kOneDay);
  follower->m->Tick(ctx_);
  const std::string capped = LeafFingerprint(*follower->m);
  ASSERT_NE(capped, "");
  EXPECT_EQ(follower->m->Status().leaf_not_after, ca_end);
  for (int i = 0; i < 3; ++i) {
    clock_.Advance(kOneDay);
    follower->m->Tick(ctx_);
    EXPECT_EQ(LeafFingerprint(*follower->m), capped);
    EXPECT_EQ(follower->m->Status().error, "");
  }
  // After the authority's end nothing more can be issued: reported, not retried on every pass
  // with certificates that are already over.
  clock_.Set(ca_end + kOneDay);
  follower->m->Tick(ctx_);
  EXPECT_TRUE(follower->m->Status().error.starts_with(
      "issue certificate: the certificate authority ended at "))
      << follower->m->Status().error;
  EXPECT_EQ(LeafFingerprint(*follower->m), capped);
}

TEST_F(ManagerTest, RunPassesAtOnceAndEndsWithItsContext) {
  auto node = MakeNode(data_.Path());
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread loop([&m = *node->m, ctx] { m.Run(ctx, std::chrono::hours(1)); });
  for (int i = 0; i < 200 && !node->m->Status().serving; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(node->m->Status().serving);
  cancel();
  loop.join();  // hangs here if the hour-long wait ignores the context
}

// A pass that finds nothing to do is not repeated in full while what it read stays as it was;
// each kind of change is still acted on by the very next pass, and a pass after that, with
// nothing changed again, keeps what it made.
TEST_F(ManagerTest, EveryChangeIsNoticedByTheNextPass) {
  // A second cluster's authority and node certificate, under the same secret.
  auto other_cell = std::make_shared<Cell>();
  std::swap(cell_, other_cell);
  auto other = MakeNode(data_.Path() + "/other");
  other->m->Tick(ctx_);
  const std::string other_record = Stored();
  std::swap(cell_, other_cell);

  struct Case {
    std::string name;
    std::function<void(Node&)> change;
    std::function<void(Node&, const std::string& leaf_before)> check;
  } cases[] = {
      {"the record holds another authority",
       [&](Node&) { ASSERT_TRUE(NewCell().Set(ctx_, other_record)); },
       [&](Node& n, const std::string& before) {
         EXPECT_EQ(n.m->CACertPEM(), other->m->CACertPEM());
         EXPECT_NE(LeafFingerprint(*n.m), before);
         EXPECT_TRUE(VerifyLeaf(CACert(*other->m).get(), n.m->GetCertificate()->Leaf(), clock_));
       }},
      {"the secret no longer opens the key", [](Node& n) { n.secret = "rotated-secret"; },
       [](Node& n, const std::string&) {
         EXPECT_TRUE(n.m->Status().error.starts_with(
             "CA key does not decrypt with this node's cluster secret"))
             << n.m->Status().error;
       }},
      {"a new private address",
       [](Node& n) { n.names.IPs.push_back(IPAddr::Parse("10.0.0.9").value()); },
       [](Node& n, const std::string&) {
         const auto ips = n.m->Status().leaf_ips;
         EXPECT_NE(std::find(ips.begin(), ips.end(), "10.0.0.9"), ips.end());
       }},
      {"a certificate from elsewhere is served",
       [&](Node& n) {
         for (const char* file : {"node.crt", "node.key", "ca.crt"}) {
           data_.WriteFile(std::string("tls/") + file,
                           keldra::testing::ReadFile(data_.Join(std::string("other/tls/") + file)));
         }
         n.m->loadLeafFromDisk();
         ASSERT_EQ(LeafFingerprint(*n.m), LeafFingerprint(*other->m));
       },
       [&](Node& n, const std::string&) {
         EXPECT_NE(LeafFingerprint(*n.m), LeafFingerprint(*other->m));
         EXPECT_TRUE(VerifyLeaf(CACert(*n.m).get(), n.m->GetCertificate()->Leaf(), clock_));
       }},
      {"the certificate's renewal falls due", [&](Node&) { clock_.Advance(61 * kOneDay); },
       [&](Node& n, const std::string& before) {
         EXPECT_NE(LeafFingerprint(*n.m), before);
         EXPECT_FALSE(NeedsRenewal(n.m->GetCertificate()->Leaf(), clock_.Now()));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(NewCell().Set(ctx_, ""));
    auto node = MakeNode(data_.Path());
    node->m->Tick(ctx_);
    node->m->Tick(ctx_);
    ASSERT_EQ(node->m->Status().error, "");
    const std::string before = LeafFingerprint(*node->m);
    const int writes = node->store->writes;
    node->m->Tick(ctx_);
    ASSERT_EQ(LeafFingerprint(*node->m), before);
    ASSERT_EQ(node->store->writes, writes);

    c.change(*node);
    node->m->Tick(ctx_);
    c.check(*node, before);
    const std::string after = LeafFingerprint(*node->m);
    const std::string error = node->m->Status().error;
    node->m->Tick(ctx_);
    EXPECT_EQ(LeafFingerprint(*node->m), after);
    EXPECT_EQ(node->m->Status().error, error);
  }
}

TEST(StoredRecordTest, EncodeAndReseal) {
  FakeClock clock;
  auto ca = NewCA("x").value();
  auto empty = EncodeStored(ca, "", clock);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "seal CA key: secretbox: empty secret");
  EXPECT_TRUE(empty.error().Is(secretbox::kErrEmptySecret));

  auto text = EncodeStored(ca, "old", clock).value();
  auto j = nlohmann::ordered_json::parse(text);
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"cert_pem", "key_sealed", "created_at"}));
  EXPECT_EQ(j["created_at"], FormatRFC3339(clock.Now()));

  auto wrong = Reseal(text, "not-old", "new");
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().Is(crypto::kErrAuthFailed));

  auto moved = DecodeStored(Reseal(text, "old", "new").value()).value();
  auto before = DecodeStored(text).value();
  EXPECT_EQ(moved.cert_pem, before.cert_pem);
  EXPECT_EQ(moved.created_at, before.created_at);
  auto key = secretbox::Open(secretbox::kPurposeCAKey, "new", moved.key_sealed);
  ASSERT_TRUE(key);
  auto parsed = ParseKeyPEM(*key);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(X509_check_private_key(ca.Cert.get(), parsed->get()), 1);
}

}  // namespace
}  // namespace keldra::platform::tlsca

namespace keldra::platform::tlsca {
namespace {

// The running loop issues a certificate for a new address, and after a wake, long before its
// next full pass (an hour here).
TEST(ManagerLoopTest, FollowsANewAddressAndAWakeWithoutWaitingForThePeriod) {
  struct Shared {
    std::mutex mu;
    std::string ip = "10.0.0.5";
    std::string node_id = "node-a";
  };
  auto shared = std::make_shared<Shared>();
  auto cell = std::make_shared<Cell>();
  keldra::testing::TempDir data;
  Deps deps;
  deps.Store = std::make_unique<CellStore>(cell);
  deps.Secret = [] { return std::string("cluster-secret-1"); };
  deps.DataDir = data.Path();
  deps.NodeID = [shared] {
    std::lock_guard lock(shared->mu);
    return shared->node_id;
  };
  deps.Names = [shared](const Context&) {
    std::lock_guard lock(shared->mu);
    return Names({shared->ip}, {shared->node_id + ".keldra.internal"});
  };
  deps.MayCreate = [] { return true; };
  auto m = NewManager(std::move(deps));
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<int> passes{0};
  std::jthread loop(
      [&m, &passes, ctx = ctx] { m->Run(ctx, std::chrono::hours(1), [&] { ++passes; }); });
  auto serves = [&](const std::string& ip, const std::string& dns) {
    for (int i = 0; i < 400; ++i) {
      tlsca::Status st = m->Status();
      if (std::find(st.leaf_ips.begin(), st.leaf_ips.end(), ip) != st.leaf_ips.end() &&
          std::find(st.leaf_dns.begin(), st.leaf_dns.end(), dns) != st.leaf_dns.end()) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  };
  ASSERT_TRUE(serves("10.0.0.5", "node-a.keldra.internal"));
  {
    std::lock_guard lock(shared->mu);
    shared->ip = "10.0.0.9";
  }
  EXPECT_TRUE(serves("10.0.0.9", "node-a.keldra.internal")) << "a new address is certified";
  {
    // The node id of a cluster just joined; the activation also wakes the loop.
    std::lock_guard lock(shared->mu);
    shared->node_id = "node-b";
  }
  int before_wake = passes;
  m->Wake();
  EXPECT_TRUE(serves("10.0.0.9", "node-b.keldra.internal"));
  for (int i = 0; i < 400 && passes <= before_wake; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_GT(passes, before_wake) << "the hook after each pass runs for a woken pass too";
  cancel();
}

// A node that bootstraps its cluster at start runs its first pass before it leads; it makes the
// authority once it does, long before its next full pass and without being woken.
TEST(ManagerLoopTest, MakesTheAuthorityOnceTheNodeMayWithoutWaitingForThePeriod) {
  auto cell = std::make_shared<Cell>();
  keldra::testing::TempDir data;
  auto leads = std::make_shared<std::atomic<bool>>(false);
  Deps deps;
  deps.Store = std::make_unique<CellStore>(cell);
  deps.Secret = [] { return std::string("cluster-secret-1"); };
  deps.DataDir = data.Path();
  deps.NodeID = [] { return std::string("node-a"); };
  deps.Names = [](const Context&) { return Names({"10.0.0.5"}, {"node-a.keldra.internal"}); };
  deps.MayCreate = [leads] { return leads->load(); };
  auto m = NewManager(std::move(deps));
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<int> passes{0};
  std::jthread loop(
      [&m, &passes, ctx = ctx] { m->Run(ctx, std::chrono::hours(1), [&] { ++passes; }); });
  for (int i = 0; i < 1200 && passes == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_GT(passes, 0);
  EXPECT_FALSE(m->Status().ca_present) << "a node that does not lead makes no authority";
  *leads = true;
  bool present = false;
  for (int i = 0; i < 1200 && !(present = m->Status().ca_present); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(present) << "the authority follows the election, not the next full pass";
  {
    std::lock_guard lock(cell->mu);
    EXPECT_FALSE(cell->value.empty()) << "the authority is stored for the cluster";
  }
  cancel();
}

}  // namespace
}  // namespace keldra::platform::tlsca

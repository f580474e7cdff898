#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <map>

#include "lib/crypto/sha256.h"
#include "platform/tlsca/tlsca.h"
#include "testing/fake_clock.h"

namespace keldra::platform::tlsca {
namespace {

using namespace std::chrono_literals;
using keldra::testing::FakeClock;
constexpr auto kDay = std::chrono::hours(24);

IPAddr AddrOf(std::string_view text) { return IPAddr::Parse(text).value(); }

std::string SubjectField(const X509_NAME* name, int nid) {
  char buf[256] = {};
  X509_NAME_get_text_by_NID(const_cast<X509_NAME*>(name), nid, buf, sizeof buf);
  return buf;
}

// OpenSSL's own verifier with a store holding only the authority, independent of VerifyLeaf.
int OpenSSLVerify(const X509* ca, const X509* leaf, Clock::TimePoint at) {
  X509_STORE* store = X509_STORE_new();
  X509_STORE_add_cert(store, const_cast<X509*>(ca));
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(ctx, store, const_cast<X509*>(leaf), nullptr);
  X509_STORE_CTX_set_purpose(ctx, X509_PURPOSE_SSL_SERVER);
  X509_STORE_CTX_set_time(ctx, 0, std::chrono::system_clock::to_time_t(at));
  int rc = X509_verify_cert(ctx);
  int err = X509_STORE_CTX_get_error(ctx);
  X509_STORE_CTX_free(ctx);
  X509_STORE_free(store);
  return rc == 1 ? X509_V_OK : err;
}

// A certificate signed by the authority's key with whatever names the test asks for, to check
// what the verifier and Covers do with certificates IssueLeaf would never make.
X509Ptr SignRaw(const CA& ca, const char* san, Clock::TimePoint now) {
  PKeyPtr key(EVP_EC_gen("P-256"));
  X509Ptr cert(X509_new());
  X509* c = cert.get();
  X509_set_version(c, X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(c), 42);
  X509_NAME* name = X509_NAME_new();
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>("raw"), -1, -1, 0);
  X509_set_subject_name(c, name);
  X509_NAME_free(name);
  X509_set_issuer_name(c, X509_get_subject_name(ca.Cert.get()));
  ASN1_TIME_set(X509_getm_notBefore(c), std::chrono::system_clock::to_time_t(now - 1h));
  ASN1_TIME_set(X509_getm_notAfter(c), std::chrono::system_clock::to_time_t(now + 10 * kDay));
  X509_set_pubkey(c, key.get());
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, ca.Cert.get(), c, nullptr, nullptr, 0);
  for (auto [nid, value] :
       {std::pair{NID_subject_alt_name, san}, std::pair{NID_ext_key_usage, "serverAuth"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    EXPECT_NE(ext, nullptr) << value;
    X509_add_ext(c, ext, -1);
    X509_EXTENSION_free(ext);
  }
  X509_sign(c, ca.Key.get(), EVP_sha256());
  return cert;
}

std::string Pkcs8PEM(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PKCS8PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

crypto::RandomSource Constant(std::uint8_t b, int* calls = nullptr) {
  return [b, calls](std::span<std::uint8_t> out) {
    if (calls) ++*calls;
    for (auto& x : out) x = b;
    return Ok();
  };
}

class AuthorityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ca = NewCA("site-a", src_);
    ASSERT_TRUE(ca) << ca.error().Message();
    ca_ = std::move(*ca);
  }
  FakeClock clock_;
  Sources src_{&clock_, crypto::SystemRandom};
  CA ca_;
};

TEST_F(AuthorityTest, AuthorityCertificateContents) {
  X509* c = ca_.Cert.get();
  EXPECT_EQ(SubjectField(X509_get_subject_name(c), NID_commonName), "keldra CA (site-a)");
  EXPECT_EQ(SubjectField(X509_get_subject_name(c), NID_organizationName), "keldra");
  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(c), X509_get_issuer_name(c)), 0);
  EXPECT_EQ(X509_verify(c, ca_.Key.get()), 1) << "self-signed with its own key";
  EXPECT_EQ(EVP_PKEY_get_base_id(ca_.Key.get()), EVP_PKEY_EC);
  char curve[64] = {};
  EVP_PKEY_get_group_name(ca_.Key.get(), curve, sizeof curve, nullptr);
  EXPECT_STREQ(curve, "prime256v1");
  EXPECT_EQ(NotBefore(c), clock_.Now() - 1h);
  EXPECT_EQ(NotAfter(c), clock_.Now() + 3650 * kDay);

  // Basic constraints: CA with path length 0.
  int crit = -1;
  auto* bc =
      static_cast<BASIC_CONSTRAINTS*>(X509_get_ext_d2i(c, NID_basic_constraints, &crit, nullptr));
  ASSERT_NE(bc, nullptr);
  EXPECT_TRUE(bc->ca);
  ASSERT_NE(bc->pathlen, nullptr);
  EXPECT_EQ(ASN1_INTEGER_get(bc->pathlen), 0);
  BASIC_CONSTRAINTS_free(bc);

  EXPECT_EQ(X509_get_key_usage(c),
            static_cast<uint32_t>(KU_DIGITAL_SIGNATURE | KU_KEY_CERT_SIGN | KU_CRL_SIGN));

  // Name constraints: critical, permitted subtrees exactly the private ranges and two domains.
  auto* nc =
      static_cast<NAME_CONSTRAINTS*>(X509_get_ext_d2i(c, NID_name_constraints, &crit, nullptr));
  ASSERT_NE(nc, nullptr);
  EXPECT_EQ(crit, 1);
  EXPECT_EQ(nc->excludedSubtrees, nullptr);
  std::vector<std::string> dns, ips;
  for (int i = 0; i < sk_GENERAL_SUBTREE_num(nc->permittedSubtrees); ++i) {
    GENERAL_NAME* gn = sk_GENERAL_SUBTREE_value(nc->permittedSubtrees, i)->base;
    if (gn->type == GEN_DNS) {
      dns.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(gn->d.dNSName)));
    } else if (gn->type == GEN_IPADD) {
      std::string raw(reinterpret_cast<const char*>(ASN1_STRING_get0_data(gn->d.iPAddress)),
                      ASN1_STRING_length(gn->d.iPAddress));
      ips.push_back(IPAddr{raw.substr(0, raw.size() / 2)}.String() + " " +
                    IPAddr{raw.substr(raw.size() / 2)}.String());
    } else {
      ADD_FAILURE() << "unexpected name type " << gn->type;
    }
  }
  NAME_CONSTRAINTS_free(nc);
  EXPECT_EQ(dns, (std::vector<std::string>{"internal", "localhost"}));
  EXPECT_EQ(ips,
            (std::vector<std::string>{
                "10.0.0.0 255.0.0.0", "172.16.0.0 255.240.0.0", "192.168.0.0 255.255.0.0",
                "100.64.0.0 255.192.0.0", "127.0.0.0 255.0.0.0", "169.254.0.0 255.255.0.0",
                "fc00:: fe00::", "fe80:: ffc0::", "::1 ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"}));

  // The PEM text is the same certificate.
  auto parsed = ParseCertPEM(ca_.CertPEM);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(X509_cmp(parsed->get(), c), 0);
  EXPECT_TRUE(ca_.CertPEM.starts_with("-----BEGIN CERTIFICATE-----\n"));
}

TEST(NewCATest, BlankSiteNameAndUnchangedSiteName) {
  struct Case {
    const char *site, *cn;
  } cases[] = {{"", "keldra CA (keldra)"},
               {" \t ", "keldra CA (keldra)"},
               {" Site B ", "keldra CA ( Site B )"}};
  for (const auto& c : cases) {
    auto ca = NewCA(c.site);
    ASSERT_TRUE(ca);
    EXPECT_EQ(SubjectField(X509_get_subject_name(ca->Cert.get()), NID_commonName), c.cn);
  }
}

TEST(NewCATest, SerialIsBelow2To126AndFromTheSource) {
  FakeClock clock;
  auto ca = NewCA("s", Sources{&clock, Constant(0xff)});
  ASSERT_TRUE(ca);
  BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(ca->Cert.get()), nullptr);
  char* hex = BN_bn2hex(bn);
  EXPECT_STREQ(hex, "3FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF");
  OPENSSL_free(hex);
  BN_free(bn);

  static const Sentinel kDry{"entropy pool dry"};
  crypto::RandomSource failing = [](std::span<std::uint8_t>) -> Status { return Fail(kDry); };
  auto bad = NewCA("s", Sources{&clock, failing});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Is(kDry));
}

TEST_F(AuthorityTest, FingerprintIsSha256OfDer) {
  unsigned char* der = nullptr;
  int len = i2d_X509(ca_.Cert.get(), &der);
  auto d = crypto::Sha256(std::string_view(reinterpret_cast<char*>(der), len));
  OPENSSL_free(der);
  EXPECT_EQ(ca_.Fingerprint(), crypto::HexLower(d.data(), d.size()));
  EXPECT_EQ(ca_.Fingerprint().size(), 64u);
  EXPECT_EQ(CA{}.Fingerprint(), "");
}

TEST_F(AuthorityTest, IssuedLeafVerifiesAndCarriesOnlyPermittedNames) {
  clock_.Advance(2h);
  auto leaf =
      ca_.IssueLeaf("  Node-1 ", {AddrOf("192.168.1.20"), AddrOf("203.0.113.9"), AddrOf("fd00::7")},
                    {"Node-1.Keldra.Internal.", "example.com", "localhost"}, src_);
  ASSERT_TRUE(leaf) << leaf.error().Message();
  X509* c = leaf->Cert.get();

  EXPECT_EQ(OpenSSLVerify(ca_.Cert.get(), c, clock_.Now()), X509_V_OK);
  EXPECT_TRUE(VerifyLeaf(ca_.Cert.get(), c, clock_));

  EXPECT_EQ(SubjectField(X509_get_subject_name(c), NID_commonName), "Node-1");
  EXPECT_EQ(SubjectField(X509_get_subject_name(c), NID_organizationName), "keldra");
  EXPECT_EQ(X509_NAME_cmp(X509_get_issuer_name(c), X509_get_subject_name(ca_.Cert.get())), 0);
  EXPECT_EQ(NotBefore(c), clock_.Now() - 1h);
  EXPECT_EQ(NotAfter(c), clock_.Now() + 90 * kDay);
  EXPECT_EQ(X509_get_key_usage(c), static_cast<uint32_t>(KU_DIGITAL_SIGNATURE));
  EXPECT_EQ(X509_get_extended_key_usage(c), static_cast<uint32_t>(XKU_SSL_SERVER));
  EXPECT_LT(X509_get_ext_by_NID(c, NID_basic_constraints, -1), 0);

  std::vector<std::string> sans;
  auto* names =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(c, NID_subject_alt_name, nullptr, nullptr));
  ASSERT_NE(names, nullptr);
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
    GENERAL_NAME* gn = sk_GENERAL_NAME_value(names, i);
    if (gn->type == GEN_IPADD) {
      sans.push_back("IP " + IPAddr{std::string(reinterpret_cast<const char*>(
                                                    ASN1_STRING_get0_data(gn->d.iPAddress)),
                                                ASN1_STRING_length(gn->d.iPAddress))}
                                 .String());
    } else if (gn->type == GEN_DNS) {
      sans.push_back(std::string("DNS ") +
                     reinterpret_cast<const char*>(ASN1_STRING_get0_data(gn->d.dNSName)));
    }
  }
  GENERAL_NAMES_free(names);
  EXPECT_EQ(sans, (std::vector<std::string>{"IP 192.168.1.20", "IP fd00::7", "DNS localhost",
                                            "DNS node-1.keldra.internal"}));

  // The key PEM is SEC 1, parses back, and belongs to the certificate.
  EXPECT_TRUE(leaf->KeyPEM.starts_with("-----BEGIN EC PRIVATE KEY-----\n"));
  auto key = ParseKeyPEM(leaf->KeyPEM);
  ASSERT_TRUE(key) << key.error().Message();
  EXPECT_EQ(X509_check_private_key(c, key->get()), 1);
  auto parsed = ParseCertPEM(leaf->CertPEM);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(X509_cmp(parsed->get(), c), 0);
}

// Without a DNS name in the certificate, verifiers read a host-like common name as a name to
// check against the constraints; a public one would make the certificate unusable.
TEST_F(AuthorityTest, CommonNameNeverBreaksTheConstraints) {
  struct Case {
    const char* cn;
    std::vector<std::string> dns;
    const char* want_cn;
  } cases[] = {
      {"node.example.com", {}, "keldra"},
      {"Node-1.Keldra.Internal", {}, "Node-1.Keldra.Internal"},
      {"node-1", {}, "node-1"},
      {"node.example.com", {"localhost"}, "node.example.com"},
  };
  for (const auto& c : cases) {
    auto leaf = ca_.IssueLeaf(c.cn, {AddrOf("10.1.2.3")}, c.dns, src_);
    ASSERT_TRUE(leaf) << c.cn;
    EXPECT_EQ(SubjectField(X509_get_subject_name(leaf->Cert.get()), NID_commonName), c.want_cn);
    EXPECT_EQ(OpenSSLVerify(ca_.Cert.get(), leaf->Cert.get(), clock_.Now()), X509_V_OK) << c.cn;
  }
}

TEST_F(AuthorityTest, IPOnlyLeafAndBlankCommonNameVerify) {
  auto leaf = ca_.IssueLeaf(" ", {AddrOf("10.1.2.3")}, {}, src_);
  ASSERT_TRUE(leaf);
  EXPECT_EQ(SubjectField(X509_get_subject_name(leaf->Cert.get()), NID_commonName), "keldra");
  EXPECT_EQ(OpenSSLVerify(ca_.Cert.get(), leaf->Cert.get(), clock_.Now()), X509_V_OK);
}

TEST_F(AuthorityTest, PublicNamesAreNeverCertified) {
  int draws = 0;
  Sources counting{&clock_, Constant(7, &draws)};
  auto leaf = ca_.IssueLeaf("n", {AddrOf("8.8.8.8"), AddrOf("2001:db8::1"), IPAddr{}},
                            {"example.com", "evilinternal", " "}, counting);
  ASSERT_FALSE(leaf);
  EXPECT_EQ(leaf.error().Message(), "tlsca: no permitted names to certify");
  EXPECT_TRUE(leaf.error().Is(kErrNoPermittedNames));
  EXPECT_EQ(draws, 0) << "nothing is generated for a refused request";
}

TEST_F(AuthorityTest, VerifierEnforcesTheNameConstraints) {
  struct Case {
    const char* san;
    bool ok;
  } cases[] = {
      {"DNS:node.internal,IP:10.0.0.1", true},
      {"DNS:example.com", false},
      {"DNS:node.internal,DNS:www.example.com", false},
      {"IP:8.8.8.8", false},
      {"IP:10.0.0.1,IP:2001:db8::1", false},
  };
  for (const auto& c : cases) {
    auto cert = SignRaw(ca_, c.san, clock_.Now());
    int rc = OpenSSLVerify(ca_.Cert.get(), cert.get(), clock_.Now());
    EXPECT_EQ(rc == X509_V_OK, c.ok) << c.san << ": " << X509_verify_cert_error_string(rc);
    auto st = VerifyLeaf(ca_.Cert.get(), cert.get(), clock_);
    EXPECT_EQ(st.has_value(), c.ok) << c.san;
    if (!c.ok) {
      EXPECT_EQ(rc, X509_V_ERR_PERMITTED_VIOLATION) << c.san;
      EXPECT_EQ(st.error().Message(), std::string("x509: ") + X509_verify_cert_error_string(
                                                                  X509_V_ERR_PERMITTED_VIOLATION));
    }
  }
}

TEST_F(AuthorityTest, VerifyLeafRefusesOtherAuthorityAndWrongTime) {
  auto leaf = ca_.IssueLeaf("n", {AddrOf("10.0.0.1")}, {}, src_);
  ASSERT_TRUE(leaf);
  auto other = NewCA("other", src_);
  ASSERT_TRUE(other);
  EXPECT_FALSE(VerifyLeaf(other->Cert.get(), leaf->Cert.get(), clock_));
  EXPECT_FALSE(VerifyLeaf(ca_.Cert.get(), nullptr, clock_));

  FakeClock later(clock_.Now() + 91 * kDay);
  auto expired = VerifyLeaf(ca_.Cert.get(), leaf->Cert.get(), later);
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error().Message(),
            std::string("x509: ") + X509_verify_cert_error_string(X509_V_ERR_CERT_HAS_EXPIRED));
  FakeClock before(clock_.Now() - 2h);
  EXPECT_FALSE(VerifyLeaf(ca_.Cert.get(), leaf->Cert.get(), before));
}

TEST_F(AuthorityTest, MissingAuthorityPartsFail) {
  CA no_key;
  no_key.Cert.reset(X509_dup(ca_.Cert.get()));
  CA no_cert;
  no_cert.Key.reset(EVP_EC_gen("P-256"));
  for (const CA* ca : {&no_key, &no_cert}) {
    auto r = ca->IssueLeaf("n", {AddrOf("10.0.0.1")}, {}, src_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "tlsca: no CA key");
  }
  EXPECT_FALSE(RenewCA(no_key, src_));
}

TEST(LeafTest, LeafNeverOutlivesItsAuthority) {
  FakeClock clock;
  Sources src{&clock, crypto::SystemRandom};
  auto ca = NewCA("s", src);
  ASSERT_TRUE(ca);
  clock.Set(NotAfter(ca->Cert.get()) - 40 * kDay);
  auto leaf = ca->IssueLeaf("n", {}, {"localhost"}, src);
  ASSERT_TRUE(leaf);
  EXPECT_EQ(NotAfter(leaf->Cert.get()), NotAfter(ca->Cert.get()));
  EXPECT_EQ(IssuableUntil(ca->Cert.get(), clock.Now()), NotAfter(ca->Cert.get()));
  EXPECT_EQ(IssuableUntil(ca->Cert.get(), clock.Now() - 60 * kDay), clock.Now() + 30 * kDay);
  EXPECT_FALSE(NeedsRenewal(leaf->Cert.get(), clock.Now()));
  EXPECT_TRUE(NeedsRenewal(leaf->Cert.get(), clock.Now() + 10 * kDay + 1s));
}

TEST(LeafTest, NeedsRenewalWindow) {
  FakeClock clock;
  Sources src{&clock, crypto::SystemRandom};
  auto ca = NewCA("s", src);
  auto leaf = ca->IssueLeaf("n", {}, {"localhost"}, src);
  ASSERT_TRUE(leaf);
  const auto end = NotAfter(leaf->Cert.get());
  struct Case {
    const char* name;
    Clock::TimePoint now;
    bool due;
  } cases[] = {
      {"fresh", clock.Now(), false},
      {"31 days left", end - 31 * kDay, false},
      {"exactly 30 days left", end - 30 * kDay, false},
      {"29 days left", end - 29 * kDay, true},
      {"expired", end + 1s, true},
  };
  for (const auto& c : cases) EXPECT_EQ(NeedsRenewal(leaf->Cert.get(), c.now), c.due) << c.name;
  EXPECT_TRUE(NeedsRenewal(nullptr, clock.Now()));
}

TEST(LeafTest, CoversNamesAsHeld) {
  FakeClock clock;
  Sources src{&clock, crypto::SystemRandom};
  auto ca = NewCA("s", src);
  ASSERT_TRUE(ca);
  auto cert = SignRaw(*ca, "IP:10.0.0.1,IP:fd00::1,DNS:NODE.Internal,DNS:localhost", clock.Now());
  struct Case {
    const char* name;
    LeafNames set;
    bool covered;
    bool exactly;
  } cases[] = {
      {"exact set, upper-case name in the certificate",
       {{AddrOf("fd00::1"), AddrOf("10.0.0.1")}, {"node.internal", "localhost"}},
       true,
       true},
      {"subset: the certificate names an address the set no longer holds",
       {{AddrOf("10.0.0.1")}, {"localhost", "node.internal"}},
       true,
       false},
      {"empty set", {}, true, false},
      {"mapped form of a held IPv4 address is not its text",
       {{AddrOf("::ffff:10.0.0.1")}, {}},
       false,
       false},
      {"one address missing", {{AddrOf("10.0.0.1"), AddrOf("10.0.0.2")}, {"localhost"}}, false, false},
      {"one name missing", {{}, {"other.internal"}}, false, false},
      {"names are compared as held", {{}, {"Node.Internal"}}, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.set.Covers(cert.get()), c.covered) << c.name;
    EXPECT_EQ(c.set.NamedExactly(cert.get()), c.exactly) << c.name;
  }
  EXPECT_FALSE(LeafNames{}.Covers(nullptr));
  EXPECT_FALSE(LeafNames{}.NamedExactly(nullptr));
}

TEST(PemTest, CertificateAfterOtherBlocksAndKeyForms) {
  FakeClock clock;
  Sources src{&clock, crypto::SystemRandom};
  auto ca = NewCA("s", src);
  auto leaf = ca->IssueLeaf("n", {}, {"localhost"}, src);
  ASSERT_TRUE(leaf);

  const std::string key_then_cert = "junk before\n" + leaf->KeyPEM + leaf->CertPEM;
  auto cert = ParseCertPEM(key_then_cert);
  ASSERT_TRUE(cert) << cert.error().Message();
  EXPECT_EQ(X509_cmp(cert->get(), leaf->Cert.get()), 0);
  auto key = ParseKeyPEM(key_then_cert);
  ASSERT_TRUE(key) << key.error().Message();
  EXPECT_EQ(X509_check_private_key(leaf->Cert.get(), key->get()), 1);

  // PKCS #8 holding the same EC key is accepted.
  const std::string pkcs8 = Pkcs8PEM(key->get());
  ASSERT_TRUE(pkcs8.starts_with("-----BEGIN PRIVATE KEY-----"));
  auto key8 = ParseKeyPEM(pkcs8);
  ASSERT_TRUE(key8) << key8.error().Message();
  EXPECT_EQ(EVP_PKEY_eq(key8->get(), key->get()), 1);

  // PKCS #8 holding an Ed25519 key is refused by type.
  PKeyPtr ed(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  const std::string ed_pem = Pkcs8PEM(ed.get());

  struct Case {
    const char* name;
    std::string pem;
    const char* message;
  } cases[] = {
      {"certificate first", leaf->CertPEM + leaf->KeyPEM,
       "tlsca: unexpected PEM block \"CERTIFICATE\""},
      {"ed25519", ed_pem, "tlsca: unsupported key type ED25519"},
      {"empty", "", "tlsca: no key in PEM"},
      {"no PEM at all", "not a key", "tlsca: no key in PEM"},
  };
  for (const auto& c : cases) {
    auto r = ParseKeyPEM(c.pem);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Message(), c.message) << c.name;
  }
  auto broken = ParseKeyPEM("-----BEGIN EC PRIVATE KEY-----\nAAAA\n-----END EC PRIVATE KEY-----\n");
  EXPECT_FALSE(broken);

  for (std::string pem : {std::string(), leaf->KeyPEM, std::string("garbage")}) {
    auto r = ParseCertPEM(pem);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "tlsca: no certificate in PEM");
  }
  EXPECT_FALSE(ParseCertPEM("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"));
}

// Renewing the authority keeps its key and name, so node certificates from before and after the
// renewal verify against either certificate and none has to be reissued at the switch.
TEST(RenewCATest, RenewedAuthorityTrustsOldLeavesAndOldAuthorityTrustsNewOnes) {
  FakeClock clock;
  Sources src{&clock, crypto::SystemRandom};
  auto old_ca = NewCA("site", src);
  ASSERT_TRUE(old_ca);
  EXPECT_FALSE(CANeedsRenewal(old_ca->Cert.get(), clock.Now()));

  clock.Set(NotAfter(old_ca->Cert.get()) - 200 * kDay);
  EXPECT_FALSE(CANeedsRenewal(old_ca->Cert.get(), clock.Now()));
  auto before = old_ca->IssueLeaf("n", {AddrOf("10.0.0.1")}, {}, src);
  ASSERT_TRUE(before);
  EXPECT_EQ(NotAfter(before->Cert.get()), clock.Now() + 90 * kDay) << "not yet capped";

  clock.Advance(25 * kDay);  // 175 days left: inside the renewal window
  EXPECT_TRUE(CANeedsRenewal(old_ca->Cert.get(), clock.Now()));
  EXPECT_TRUE(CANeedsRenewal(nullptr, clock.Now()));
  auto renewed = RenewCA(*old_ca, src);
  ASSERT_TRUE(renewed) << renewed.error().Message();
  EXPECT_FALSE(CANeedsRenewal(renewed->Cert.get(), clock.Now()));
  EXPECT_EQ(NotAfter(renewed->Cert.get()), clock.Now() + 3650 * kDay);
  EXPECT_NE(renewed->Fingerprint(), old_ca->Fingerprint());
  EXPECT_NE(ASN1_INTEGER_cmp(X509_get0_serialNumber(renewed->Cert.get()),
                             X509_get0_serialNumber(old_ca->Cert.get())),
            0);
  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(renewed->Cert.get()),
                          X509_get_subject_name(old_ca->Cert.get())),
            0);
  EXPECT_EQ(EVP_PKEY_eq(renewed->Key.get(), old_ca->Key.get()), 1);
  ASSERT_NE(X509_get_ext_by_NID(renewed->Cert.get(), NID_name_constraints, -1), -1);

  auto after = renewed->IssueLeaf("n", {AddrOf("10.0.0.1")}, {}, src);
  ASSERT_TRUE(after);
  EXPECT_EQ(NotAfter(after->Cert.get()), clock.Now() + 90 * kDay);
  EXPECT_EQ(OpenSSLVerify(renewed->Cert.get(), before->Cert.get(), clock.Now()), X509_V_OK);
  EXPECT_EQ(OpenSSLVerify(old_ca->Cert.get(), after->Cert.get(), clock.Now()), X509_V_OK);
  EXPECT_EQ(OpenSSLVerify(renewed->Cert.get(), after->Cert.get(), clock.Now()), X509_V_OK);
  // The renewed authority still refuses names outside its constraints.
  auto public_leaf = SignRaw(*renewed, "DNS:example.com", clock.Now());
  EXPECT_EQ(OpenSSLVerify(renewed->Cert.get(), public_leaf.get(), clock.Now()),
            X509_V_ERR_PERMITTED_VIOLATION);
}

}  // namespace
}  // namespace keldra::platform::tlsca

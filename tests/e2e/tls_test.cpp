// The node's own certificate authority and certificate, seen from outside: downloads over plain
// HTTP, real handshakes verified against the downloaded authority, and what survives a restart.
#include <arpa/inet.h>
#include <openssl/x509v3.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>

#include "client.h"

namespace keldra {
namespace {

using namespace std::chrono_literals;
using e2e::Conn;
using e2e::Reply;
using e2e::TlsOptions;

// Shared by the two tests that expect an authority. The node id has capitals on purpose: the
// common name must keep them, the DNS name must not. The advertised address carries a port and the
// public URL a scheme and a port, so the node has to cut the bare address out of each before
// certifying it.
const std::map<std::string, std::string> kSecretEnv = {
    {"JWT_SECRET", "e2e-access-secret-0123456789abcdef"},
    {"RAFT_NODE_ID", "Node-E2E"},
    // Public: must never be certified.
    {"KELDRA_IPV4", "203.0.113.5"},
    {"RAFT_ADVERTISE_ADDR", "10.77.0.9:7000"},
    {"RAFT_ADVERTISE_PUBLIC_URL", "https://192.168.55.4:9443"},
};

// The subject alternative names of one certificate in text form. As sets they compare whatever the
// order in the certificate, and a repeated name counts once.
struct SANs {
  std::set<std::string> ips;
  std::set<std::string> dns;
};

// Copies the DNS names and IP addresses out of the certificate and passes over other kinds of
// name. A certificate without the extension gives two empty sets, because the decoded list is then
// null and the loop never runs.
SANs NamesOf(X509* cert) {
  SANs out;
  auto* names =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; names && i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* gn = sk_GENERAL_NAME_value(names, i);
    if (gn->type == GEN_DNS) {
      // The length is passed along because an ASN.1 string is counted and need not end in a zero
      // byte.
      out.dns.emplace(reinterpret_cast<const char*>(ASN1_STRING_get0_data(gn->d.dNSName)),
                      ASN1_STRING_length(gn->d.dNSName));
    } else if (gn->type == GEN_IPADD) {
      const ASN1_OCTET_STRING* ip = gn->d.iPAddress;
      // An address is stored as raw bytes, 4 for IPv4 and 16 for IPv6, so its length picks the
      // family. The buffer fits the longest IPv6 text.
      char text[INET6_ADDRSTRLEN] = {};
      ::inet_ntop(ASN1_STRING_length(ip) == 4 ? AF_INET : AF_INET6, ASN1_STRING_get0_data(ip), text,
                  sizeof(text));
      out.ips.emplace(text);
    }
  }
  // The sets hold their own copies by now, and freeing a null list does nothing.
  GENERAL_NAMES_free(names);
  return out;
}

std::string DER(X509* cert) {
  // Given a null pointer, i2d_X509 allocates the buffer itself and leaves it to the caller, hence
  // the OPENSSL_free once the bytes are copied.
  unsigned char* der = nullptr;
  int len = i2d_X509(cert, &der);
  std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(len));
  OPENSSL_free(der);
  return out;
}

// Both helpers dial port_, so a test calls Start before either of them.
class TlsTest : public e2e::ServerFixture {
 protected:
  // The authority, once the server's first pass has made it and issued a certificate from it
  // (the authority is known a moment before the certificate is).
  std::string WaitForCA() {
    // Up to 300 rounds with 100 ms between them, so at least 30 s before giving up. Each round
    // dials afresh, as a connection whose handshake failed cannot be used for another. ADD_FAILURE
    // does not end the test: the caller gets an empty string.
    for (int i = 0; i < 300; ++i) {
      Reply r = Get("/api/v1/tls/ca");
      auto c = Conn::Dial(port_);
      if (r.status == 200 && c && c->StartTls()) return r.body;
      std::this_thread::sleep_for(100ms);
    }
    ADD_FAILURE() << "no authority\n" << server_->ErrSoFar();
    return "";
  }

  // A handshake verified against ca_pem and the address 127.0.0.1.
  std::unique_ptr<Conn> Handshake(const std::string& ca_pem, int version, std::string* why) {
    // Null means that the dial or the handshake failed; only the handshake is given why to fill
    // in, so after a failed dial it stays as the caller left it.
    auto c = Conn::Dial(port_);
    if (!c) return nullptr;
    TlsOptions opts;
    opts.ca_pem = ca_pem;
    opts.verify_ip = "127.0.0.1";
    // With both bounds equal nothing else can be negotiated, so a success proves that the server
    // speaks exactly this version.
    opts.min_version = opts.max_version = version;
    if (!c->StartTls(opts, why)) return nullptr;
    return c;
  }
};

TEST_F(TlsTest, WithASecretTheNodeServesACertificateFromItsOwnAuthority) {
  Start(kSecretEnv);
  const std::string ca_pem = WaitForCA();
  ASSERT_FALSE(ca_pem.empty());
  // The log names both addresses to open, https once the certificate is there.
  const std::string at = "127.0.0.1:" + std::to_string(port_) + "/";
  EXPECT_TRUE(server_->WaitForOutput("Open http://" + at + " in a browser", 10s))
      << server_->ErrSoFar();
  EXPECT_TRUE(server_->WaitForOutput("HTTPS is ready: open https://" + at, 30s))
      << server_->ErrSoFar();

  // The authority: critical name constraints, a CA with no room for intermediates.
  BIO* bio = BIO_new_mem_buf(ca_pem.data(), static_cast<int>(ca_pem.size()));
  // The BIO only reads from ca_pem, and the parsed certificate is independent of it, so the BIO
  // can go at once. The smart pointer frees the certificate even when an ASSERT leaves the test
  // early.
  std::unique_ptr<X509, decltype(&X509_free)> ca(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr),
                                                 X509_free);
  BIO_free(bio);
  ASSERT_TRUE(ca);
  // OpenSSL sets this to 1 for a critical extension, 0 for one that is not, and a negative value
  // when it finds none.
  int critical = -1;
  auto* nc = static_cast<NAME_CONSTRAINTS*>(
      X509_get_ext_d2i(ca.get(), NID_name_constraints, &critical, nullptr));
  ASSERT_NE(nc, nullptr);
  EXPECT_EQ(critical, 1);
  EXPECT_GT(sk_GENERAL_SUBTREE_num(nc->permittedSubtrees), 0);
  NAME_CONSTRAINTS_free(nc);
  auto* bc = static_cast<BASIC_CONSTRAINTS*>(
      X509_get_ext_d2i(ca.get(), NID_basic_constraints, &critical, nullptr));
  ASSERT_NE(bc, nullptr);
  EXPECT_TRUE(bc->ca);
  // A missing path length means no limit at all, which is not the same as zero, so its presence is
  // checked before its value.
  ASSERT_NE(bc->pathlen, nullptr);
  EXPECT_EQ(ASN1_INTEGER_get(bc->pathlen), 0);
  BASIC_CONSTRAINTS_free(bc);

  Reply der = Get("/api/v1/tls/ca?format=DER");
  EXPECT_EQ(der.status, 200);
  // Encoding the PEM download again must give the same bytes, which shows that both formats carry
  // one certificate.
  EXPECT_EQ(der.body, DER(ca.get()));
  EXPECT_EQ(der.Header("content-disposition"), "attachment; filename=\"keldra-ca.cer\"");

  for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
    SCOPED_TRACE(version);
    std::string why;
    auto c = Handshake(ca_pem, version, &why);
    ASSERT_NE(c, nullptr) << why << "\n" << server_->ErrSoFar();
    EXPECT_EQ(c->Version(), version);
    EXPECT_EQ(c->Alpn(), "http/1.1") << "HTTP/2 must never be negotiated";
    auto leaf = c->PeerCertificate();
    ASSERT_TRUE(leaf);
    EXPECT_EQ(c->PeerCommonName(), "Node-E2E");
    SANs names = NamesOf(leaf.get());
    // Checked one by one rather than as a whole set, since the addresses of the machine running
    // the test are in there too.
    for (const char* ip : {"127.0.0.1", "::1", "10.77.0.9", "192.168.55.4"}) {
      EXPECT_TRUE(names.ips.contains(ip)) << ip;
    }
    EXPECT_FALSE(names.ips.contains("203.0.113.5"));
    for (const std::string& ip : names.ips) {
      // This machine's own addresses join in, but only private and local ones.
      const bool v6_local =
          ip == "::1" || ip.starts_with("fe8") || ip.starts_with("fc") || ip.starts_with("fd");
      const bool v4_private = ip.starts_with("10.") || ip.starts_with("127.") ||
                              ip.starts_with("192.168.") || ip.starts_with("169.254.") ||
                              ip.starts_with("172.") || ip.starts_with("100.");
      EXPECT_TRUE(v6_local || v4_private) << ip;
    }
    // Compared as a whole, so one extra DNS name fails. Node-E2E appears here in lower case.
    EXPECT_EQ(names.dns, (std::set<std::string>{"localhost", "node-e2e.keldra.internal"}));
    // The request carries no login, so the header checked below has to be present even on a
    // refusal.
    Reply status = c->Do("GET", "/api/v1/tls/status");
    EXPECT_EQ(status.status, 401) << "administrators only";
    // Over TLS the browser is told to stay on HTTPS, COOKIE_SECURE or not; plain HTTP on the
    // same port is not.
    EXPECT_EQ(status.Header("strict-transport-security"), "max-age=31536000; includeSubDomains");
    EXPECT_EQ(Get("/api/v1/tls/status").Header("strict-transport-security"), "");
  }

  // Older protocols are refused by the server itself.
  auto old = Conn::Dial(port_);
  ASSERT_NE(old, nullptr);
  TlsOptions tls11;
  tls11.max_version = TLS1_1_VERSION;
  std::string why;
  EXPECT_FALSE(old->StartTls(tls11, &why));
  // The word alert shows that the refusal came from the server and not from the client's own
  // library.
  EXPECT_NE(why.find("alert protocol version"), std::string::npos) << why;
  EXPECT_EQ(Stop().status, 0);
}

TEST_F(TlsTest, TheSameFilesAndTheSameProfileAcrossRestarts) {
  // The certificate names the machine's addresses and is issued again when they change; the
  // interfaces other tests add and remove meanwhile stay out of sight.
  if (!e2e::OnlyALoopback()) GTEST_SKIP() << "no network namespace can be made here";
  std::string profile, ca_pem, leaf;
  // Run 0 records what was served; runs 1 and 2 must match it byte for byte, so a profile with
  // anything random or dated in each download would fail.
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE(run);
    Start(kSecretEnv);
    const std::string ca = WaitForCA();
    Reply p = Get("/api/v1/tls/ca.mobileconfig");
    ASSERT_EQ(p.status, 200);
    EXPECT_EQ(p.Header("content-type"), "application/x-apple-aspen-config");
    EXPECT_TRUE(p.body.starts_with("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n")) << p.body;
    std::string why;
    auto c = Handshake(ca, TLS1_3_VERSION, &why);
    ASSERT_NE(c, nullptr) << why;
    const std::string served = DER(c->PeerCertificate().get());
    if (run == 0) {
      profile = p.body;
      ca_pem = ca;
      leaf = served;
    } else {
      EXPECT_EQ(p.body, profile);
      EXPECT_EQ(ca, ca_pem);
      EXPECT_EQ(served, leaf) << "a valid node certificate is kept, not issued again";
    }
    testing::ProcessResult r = Stop();
    EXPECT_EQ(r.status, 0);
    // Both sides are booleans: the line must be in the log of run 0 and absent from the later
    // ones. Reading it after Stop covers the whole run.
    EXPECT_EQ(r.err.find("tlsca: created the certificate authority") != std::string::npos,
              run == 0);
  }
}

TEST_F(TlsTest, WithoutASecretThereIsNoAuthorityAndPlainHttpStillAnswers) {
  Start();
  for (const char* target : {"/api/v1/tls/ca", "/api/v1/tls/ca.mobileconfig"}) {
    Reply r = Get(target);
    EXPECT_EQ(r.status, 503) << target;
    // Parsed before comparing, so spacing in the answer does not matter.
    EXPECT_EQ(nlohmann::json::parse(r.body),
              nlohmann::json({{"error", "the certificate authority has not been created yet"}}));
  }
  auto c = Conn::Dial(port_);
  ASSERT_NE(c, nullptr);
  // The dial succeeded, so it is the handshake that fails here. The plain requests after it show
  // that the failed attempt did not stop the server from answering.
  EXPECT_FALSE(c->StartTls());
  EXPECT_EQ(Get("/api/v1/health").status, 200);
  EXPECT_EQ(Get("/api/v1/tls/status").status, 401);
  // Stopped before the log is read, so that the missing HTTPS line at the end holds for the
  // server's whole life.
  const testing::ProcessResult stopped = Stop();
  EXPECT_EQ(stopped.status, 0);
  const std::string& log = stopped.err;
  EXPECT_NE(log.find("Open http://127.0.0.1:" + std::to_string(port_) + "/ in a browser"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("HTTPS on the same port follows once this server is set up"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("HTTPS is ready"), std::string::npos) << log;
}

}  // namespace
}  // namespace keldra

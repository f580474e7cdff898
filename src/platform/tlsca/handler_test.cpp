/*
 * Runs the handler against real managers whose record lives in a string in memory and whose files
 * go to a temporary directory. A test builds one or more nodes, runs Tick where it needs an
 * authority, and sends hand-made requests straight to the handler's methods, with no server
 * between. Nodes built in the same test share the record, which is how they stand for one cluster.
 * Expected bytes are computed here from the certificate, not taken from the handler's helpers.
 */
#include "platform/tlsca/handler.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "lib/crypto/base64.h"
#include "lib/crypto/sha256.h"
#include "testing/temp_dir.h"

namespace keldra::platform::tlsca {
namespace {

// A cell in memory; the handler only ever reads the manager.
class MemoryStore final : public Store {
 public:
  // The string is shared with the fixture and with other stores, so what one node writes the next
  // one reads.
  explicit MemoryStore(std::shared_ptr<std::string> value) : value_(std::move(value)) {}
  // An unwritten cell reads as a success with empty text, which the manager takes as "no authority
  // yet" and not as a failed read.
  Result<std::string> Get(const Context&) const override { return *value_; }
  // Can be const because it replaces the string pointed to, not the pointer.
  keldra::Status Set(const Context&, std::string_view v) const override {
    *value_ = std::string(v);
    return Ok();
  }

 private:
  std::shared_ptr<std::string> value_;
};

class CertificateEndpointsTest : public ::testing::Test {
 protected:
  std::unique_ptr<Manager> NewNode(std::string site = "site-1") {
    Deps deps;
    deps.Store = std::make_unique<MemoryStore>(cell_);
    // Must be the same for all nodes of a test: the second node opens the CA key that the first
    // one sealed under it.
    deps.Secret = [] { return "cluster-secret"; };
    deps.DataDir = dir_.Path();
    // Lets the first Tick create the authority at once; otherwise the manager would wait for a
    // leader's record.
    deps.MayCreate = [] { return true; };
    // Captured by value, since the manager calls this after NewNode has returned.
    deps.SiteName = [site] { return site; };
    deps.Names = [](const Context&) { return LeafNames{{*IPAddr::Parse("127.0.0.1")}, {}}; };
    return NewManager(std::move(deps));
  }

  // Splits the target as a server would and picks the method by path; a path that is neither
  // download goes to the status.
  static http::Response Get(const Handler& h, std::string_view target, bool tls = false) {
    http::Request req;
    req.method = "GET";
    req.target = std::string(target);
    // Without a "?" the position is npos and substr takes the whole target as the path. The check
    // below is then needed, because npos + 1 wraps to 0 and would make the whole target the query.
    auto q = target.find('?');
    req.path = std::string(target.substr(0, q));
    if (q != std::string_view::npos) req.raw_query = std::string(target.substr(q + 1));
    req.tls = tls;
    http::Response resp;
    if (req.path == "/api/v1/tls/ca") {
      h.HandleCA(req, resp);
    } else if (req.path == "/api/v1/tls/ca.mobileconfig") {
      h.HandleMobileConfig(req, resp);
    } else {
      h.HandleStatus(req, resp);
    }
    return resp;
  }

  // Starts empty for each test, as gtest builds a new fixture every time.
  std::shared_ptr<std::string> cell_ = std::make_shared<std::string>();
  keldra::testing::TempDir dir_;
};

TEST_F(CertificateEndpointsTest, BeforeTheAuthorityExists) {
  auto empty = NewNode();  // no pass has run yet
  Handler h(*empty);
  for (const char* target :
       {"/api/v1/tls/ca", "/api/v1/tls/ca?format=der", "/api/v1/tls/ca.mobileconfig"}) {
    SCOPED_TRACE(target);
    http::Response r = Get(h, target);
    EXPECT_EQ(r.status, 503);
    // Compared as parsed JSON, so spacing in the body does not matter.
    EXPECT_EQ(nlohmann::json::parse(r.body),
              nlohmann::json({{"error", "the certificate authority has not been created yet"}}));
  }
  // The status must answer without an authority too, and request_tls must follow the request, not
  // the manager.
  for (bool tls : {false, true}) {
    http::Response r = Get(h, "/api/v1/tls/status", tls);
    ASSERT_EQ(r.status, 200);
    auto j = nlohmann::json::parse(r.body);
    EXPECT_EQ(j["request_tls"], tls);
    EXPECT_EQ(j["status"]["enabled"], true);
    EXPECT_EQ(j["status"]["ca_present"], false);
    EXPECT_EQ(j["status"]["serving"], false);
    // An unset time is written as this fixed text, while an empty fingerprint is left out
    // altogether.
    EXPECT_EQ(j["status"]["ca_not_after"], "0001-01-01T00:00:00Z");
    EXPECT_FALSE(j["status"].contains("ca_fingerprint"));
  }
}

TEST_F(CertificateEndpointsTest, DownloadsInPemAndDer) {
  auto m = NewNode();
  // One pass creates the authority, stores its record and issues the node's certificate before it
  // returns.
  m->Tick(Context::Background());
  Handler h(*m);
  const std::string pem = m->CACertPEM();
  ASSERT_FALSE(pem.empty());
  auto cert = ParseCertPEM(pem).value();
  unsigned char* raw = nullptr;
  int len = i2d_X509(cert.get(), &raw);
  const std::string der(reinterpret_cast<char*>(raw), static_cast<std::size_t>(len));
  OPENSSL_free(raw);

  // Covers the default, an unknown format that falls back to PEM, and "der" in three spellings
  // that must all match.
  struct Case {
    std::string query;
    bool der;
  } cases[] = {{"", false},           {"?format=pem", false}, {"?format=other", false},
               {"?format=DER", true}, {"?format=der", true},  {"?format=Der", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    http::Response r = Get(h, "/api/v1/tls/ca" + c.query);
    ASSERT_EQ(r.status, 200);
    if (c.der) {
      EXPECT_EQ(r.body, der);
      EXPECT_EQ(r.headers.Get("Content-Type"), "application/pkix-cert");
      EXPECT_EQ(r.headers.Get("Content-Disposition"), "attachment; filename=\"keldra-ca.cer\"");
    } else {
      EXPECT_EQ(r.body, pem);
      EXPECT_EQ(r.headers.Get("Content-Type"), "application/x-pem-file");
      EXPECT_EQ(r.headers.Get("Content-Disposition"), "attachment; filename=\"keldra-ca.crt\"");
    }
  }

  http::Response st = Get(h, "/api/v1/tls/status", true);
  auto j = nlohmann::json::parse(st.body);
  EXPECT_EQ(j["request_tls"], true);
  // These values show that the pass also issued a node certificate, for the one address that
  // NewNode supplies.
  EXPECT_EQ(j["status"]["ca_fingerprint"], Fingerprint(cert.get()));
  EXPECT_EQ(j["status"]["ca_subject"], "keldra CA (site-1)");
  EXPECT_EQ(j["status"]["leaf_ips"], nlohmann::json::array({"127.0.0.1"}));
  EXPECT_EQ(j["status"]["serving"], true);
}

TEST_F(CertificateEndpointsTest, ProfileIsTheSameOnEveryNodeAndDerivedFromTheAuthority) {
  auto first = NewNode();
  first->Tick(Context::Background());
  auto second = NewNode();  // another node of the same cluster: same record
  // Finds the first node's record in the cell and adopts it instead of creating another. The node
  // certificates differ, but the profile holds nothing of them.
  second->Tick(Context::Background());
  Handler h1(*first), h2(*second);
  http::Response a = Get(h1, "/api/v1/tls/ca.mobileconfig");
  http::Response b = Get(h2, "/api/v1/tls/ca.mobileconfig");
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.body, b.body);
  EXPECT_EQ(a.headers.Get("Content-Type"), "application/x-apple-aspen-config");
  EXPECT_EQ(a.headers.Get("Content-Disposition"),
            "attachment; filename=\"keldra-ca.mobileconfig\"");

  auto cert = ParseCertPEM(first->CACertPEM()).value();
  const std::string fp = Fingerprint(cert.get());
  // Repeats the derivation independently; substr(20) takes the 12 digits left of 32.
  auto uuid = [&](const std::string& label) {
    auto d = crypto::Sha256(label + fp);
    std::string hex = crypto::HexLower(d.data(), 16);
    for (char& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
           hex.substr(16, 4) + "-" + hex.substr(20);
  };
  unsigned char* raw = nullptr;
  int len = i2d_X509(cert.get(), &raw);
  const std::string b64 = crypto::Base64Encode(std::string_view(reinterpret_cast<char*>(raw), len));
  OPENSSL_free(raw);

  // The whole profile is spelled out, so a change to the template, even in its spacing, has to be
  // made here as well.
  const std::string expected =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n"
      "<dict>\n"
      "  <key>PayloadContent</key>\n"
      "  <array>\n"
      "    <dict>\n"
      "      <key>PayloadCertificateFileName</key><string>keldra-ca.cer</string>\n"
      "      <key>PayloadContent</key><data>" +
      b64 +
      "</data>\n"
      "      <key>PayloadDescription</key><string>keldra federation root (private addresses "
      "only)</string>\n"
      "      <key>PayloadDisplayName</key><string>keldra CA (site-1)</string>\n"
      "      <key>PayloadIdentifier</key><string>com.corvane.keldra.ca." +
      fp.substr(0, 16) +
      "</string>\n"
      "      <key>PayloadType</key><string>com.apple.security.root</string>\n"
      "      <key>PayloadUUID</key><string>" +
      uuid("cert") +
      "</string>\n"
      "      <key>PayloadVersion</key><integer>1</integer>\n"
      "    </dict>\n"
      "  </array>\n"
      "  <key>PayloadDisplayName</key><string>keldra certificate</string>\n"
      "  <key>PayloadIdentifier</key><string>com.corvane.keldra.profile." +
      fp.substr(0, 16) +
      "</string>\n"
      "  <key>PayloadRemovalDisallowed</key><false/>\n"
      "  <key>PayloadType</key><string>Configuration</string>\n"
      "  <key>PayloadUUID</key><string>" +
      uuid("profile") +
      "</string>\n"
      "  <key>PayloadVersion</key><integer>1</integer>\n"
      "</dict>\n"
      "</plist>\n";
  EXPECT_EQ(a.body, expected);
}

TEST_F(CertificateEndpointsTest, CommonNameIsEscapedInTheProfile) {
  // The site name holds all five characters special to XML; only the apostrophe is expected back
  // unchanged.
  auto m = NewNode("a&b <c> \"d\" 'e'");
  m->Tick(Context::Background());
  http::Response r = Get(Handler(*m), "/api/v1/tls/ca.mobileconfig");
  ASSERT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("<key>PayloadDisplayName</key><string>keldra CA (a&amp;b "
                        "&lt;c&gt; &quot;d&quot; 'e')</string>"),
            std::string::npos)
      << r.body;
  // Text that already looks escaped must be escaped again, so that a reader gets back exactly what
  // was put in.
  EXPECT_EQ(xmlEscape("&amp;"), "&amp;amp;");
}

}  // namespace
}  // namespace keldra::platform::tlsca

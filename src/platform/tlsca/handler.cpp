/*
 * Serves the authority's certificate for download as PEM, as DER or inside an Apple configuration
 * profile, and reports the manager's status as JSON. Each request reads the manager afresh and
 * changes nothing in it. The PEM goes out exactly as the manager holds it, so after a renewal it
 * can carry earlier certificates too, whereas the DER and profile paths parse that text and
 * re-encode a single certificate. Until an authority is known the downloads answer 503, while the
 * status still answers 200.
 */
#include "platform/tlsca/handler.h"

#include <openssl/x509.h>

#include <nlohmann/json.hpp>

#include "api/httputil/respond.h"
#include "lib/base/strings.h"
#include "lib/crypto/base64.h"
#include "lib/crypto/sha256.h"

namespace keldra::platform::tlsca {

namespace {

constexpr std::string_view kNoAuthority = "the certificate authority has not been created yet";
// Our own reverse-DNS name for the payload identifiers.
constexpr std::string_view kIdentifierPrefix = "com.corvane.keldra";

using api::httputil::WriteError;
using api::httputil::WriteJSON;

// The file name goes between the quotes as it is, so it must hold no quote or line break; the
// callers pass fixed literals.
void Attach(http::Response& resp, std::string body, std::string_view content_type,
            std::string_view file_name) {
  resp.status = 200;
  resp.headers.Set("Content-Type", content_type);
  resp.headers.Set("Content-Disposition",
                   "attachment; filename=\"" + std::string(file_name) + "\"");
  resp.body = std::move(body);
}

// Given a null pointer, i2d_X509 allocates the buffer itself and leaves it to the caller, so the
// bytes are copied out before OPENSSL_free releases it. A length of zero or less means failure.
Result<std::string> DER(const X509* cert) {
  unsigned char* der = nullptr;
  int len = i2d_X509(cert, &der);
  if (len <= 0) return Fail(Error(crypto::OpenSSLError("x509: certificate encoding failed")));
  std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(len));
  OPENSSL_free(der);
  return out;
}

// An upper-case UUID-shaped text from the label and the authority's fingerprint.
std::string ProfileUUID(std::string_view label, std::string_view fingerprint) {
  // The label keeps the two UUIDs of one profile apart: "cert" and "profile" are hashed with the
  // same fingerprint but give different digests.
  auto digest = crypto::Sha256(std::string(label) + std::string(fingerprint));
  // 16 of the digest's 32 bytes give 32 hex digits, just what the groups of 8, 4, 4, 4 and 12
  // below use up.
  std::string hex = crypto::HexLower(digest.data(), 16);
  for (char& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20, 12);
}

}  // namespace

// Each input character is handled once, so the ampersands written here are not escaped again, but
// text that was escaped before is: "&lt;" becomes "&amp;lt;". Apostrophes pass through, which
// element text allows.
std::string xmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

Result<std::string> MobileConfig(std::string_view ca_pem) {
  auto cert = ParseCertPEM(ca_pem);
  if (!cert) return Fail(cert.error());
  auto der = DER(cert->get());
  if (!der) return Fail(der.error());
  const std::string fp = Fingerprint(cert->get());
  // A renewed authority has another fingerprint, so its profile gets other identifiers and UUIDs
  // as well.
  const std::string short_fp = fp.substr(0, 16);
  const std::string prefix(kIdentifierPrefix);

  std::string x;
  x += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  x += "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
       "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n";
  x += "<plist version=\"1.0\">\n";
  x += "<dict>\n";
  x += "  <key>PayloadContent</key>\n";
  x += "  <array>\n";
  x += "    <dict>\n";
  x += "      <key>PayloadCertificateFileName</key><string>keldra-ca.cer</string>\n";
  x += "      <key>PayloadContent</key><data>" + crypto::Base64Encode(*der) + "</data>\n";
  x += "      <key>PayloadDescription</key><string>keldra federation root (private addresses "
       "only)</string>\n";
  // The common name contains the site's name, which is free text, so it must be escaped or a "&"
  // or "<" in it would break the XML.
  x += "      <key>PayloadDisplayName</key><string>" + xmlEscape(CommonName(cert->get())) +
       "</string>\n";
  x += "      <key>PayloadIdentifier</key><string>" + prefix + ".ca." + short_fp + "</string>\n";
  x += "      <key>PayloadType</key><string>com.apple.security.root</string>\n";
  x += "      <key>PayloadUUID</key><string>" + ProfileUUID("cert", fp) + "</string>\n";
  x += "      <key>PayloadVersion</key><integer>1</integer>\n";
  x += "    </dict>\n";
  x += "  </array>\n";
  x += "  <key>PayloadDisplayName</key><string>keldra certificate</string>\n";
  x += "  <key>PayloadIdentifier</key><string>" + prefix + ".profile." + short_fp + "</string>\n";
  x += "  <key>PayloadRemovalDisallowed</key><false/>\n";
  x += "  <key>PayloadType</key><string>Configuration</string>\n";
  x += "  <key>PayloadUUID</key><string>" + ProfileUUID("profile", fp) + "</string>\n";
  x += "  <key>PayloadVersion</key><integer>1</integer>\n";
  x += "</dict>\n";
  x += "</plist>\n";
  return x;
}

void Handler::HandleCA(http::Request& req, http::Response& resp) const {
  // This is a copy taken under the manager's lock, so the check and the body use the same text
  // even if a pass replaces the authority meanwhile.
  std::string pem = m_.CACertPEM();
  if (pem.empty()) return WriteError(resp, 503, kNoAuthority);
  // Case does not matter, and a missing or unknown format falls through to PEM.
  if (strings::ToLower(req.QueryOr("format")) == "der") {
    auto cert = ParseCertPEM(pem);
    // An authority exists at this point, so a failure to parse or encode it is a 500, not the 503
    // for one not yet created.
    if (!cert) return WriteError(resp, 500, cert.error().Message());
    auto der = DER(cert->get());
    if (!der) return WriteError(resp, 500, der.error().Message());
    return Attach(resp, std::move(*der), "application/pkix-cert", "keldra-ca.cer");
  }
  Attach(resp, std::move(pem), "application/x-pem-file", "keldra-ca.crt");
}

void Handler::HandleMobileConfig(http::Request&, http::Response& resp) const {
  auto profile = MobileConfig(m_.CACertPEM());
  // No separate check for an empty PEM is needed: parsing it fails inside MobileConfig and ends
  // here.
  if (!profile) return WriteError(resp, 503, kNoAuthority);
  Attach(resp, std::move(*profile), "application/x-apple-aspen-config", "keldra-ca.mobileconfig");
}

void Handler::HandleStatus(http::Request& req, http::Response& resp) const {
  nlohmann::ordered_json body;
  body["status"] = ToJson(m_.Status());
  // Tells the caller whether this very request came over TLS, which the manager's own status
  // cannot know.
  body["request_tls"] = req.tls;
  WriteJSON(resp, 200, body);
}

}  // namespace keldra::platform::tlsca

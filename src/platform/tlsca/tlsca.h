#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/clock.h"
#include "lib/base/result.h"
#include "lib/crypto/random.h"

namespace keldra::platform::tlsca {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PKeyPtr = std::unique_ptr<EVP_PKEY, PKeyFree>;

inline const Sentinel kErrNoCAKey{"tlsca: no CA key"};
inline const Sentinel kErrNoPermittedNames{"tlsca: no permitted names to certify"};
inline const Sentinel kErrNoCertificate{"tlsca: no certificate in PEM"};
inline const Sentinel kErrNoKey{"tlsca: no key in PEM"};

// Node certificates are due this long before they expire.
inline constexpr std::chrono::hours kRenewBefore{24 * 30};
inline constexpr std::chrono::hours kLeafLifetime{24 * 90};
inline constexpr std::chrono::hours kCALifetime{24 * 3650};
// The authority is renewed while a full node certificate lifetime plus its renewal window still
// fits before the authority ends (with room for nodes that were off for a while); otherwise
// every certificate issued near the end would be capped at the authority's expiry, be due at
// once and be issued again on every pass.
inline constexpr std::chrono::hours kCARenewBefore{24 * 180};

// An IP address: 4 bytes for IPv4, 16 for IPv6; no bytes for a missing address.
struct IPAddr {
  std::string bytes;

  // Dotted quad or RFC 4291 text; nullopt when it is neither.
  static std::optional<IPAddr> Parse(std::string_view text);
  // Dotted quad for IPv4, RFC 5952 for IPv6, empty for a missing address.
  std::string String() const;
  bool operator==(const IPAddr&) const = default;
};

bool IPPermitted(const IPAddr& ip);
bool DNSPermitted(std::string_view name);

// The names a node certificate must cover.
struct LeafNames {
  std::vector<IPAddr> IPs;
  std::vector<std::string> DNS;

  // Only permitted names, IPv4 in 4-byte form, de-duplicated, each list sorted by text.
  LeafNames Normalize() const;
  // All names joined by commas, as held (normalize first for a stable key).
  std::string Key() const;
  // True when cert names every address and name of this set (it may name more).
  bool Covers(const X509* cert) const;
  // True when cert names the addresses and names of this set and nothing else.
  bool NamedExactly(const X509* cert) const;
};

// Where time and serial numbers come from; tests fix both.
struct Sources {
  const Clock* clock = &SystemClock();
  crypto::RandomSource random = crypto::SystemRandom;
};

// One issued node certificate.
struct Leaf {
  std::string CertPEM;  // the node certificate alone
  std::string KeyPEM;   // "EC PRIVATE KEY" (SEC 1)
  X509Ptr Cert;
};

// The cluster's certificate authority.
struct CA {
  X509Ptr Cert;
  std::string CertPEM;
  PKeyPtr Key;

  // Lowercase hex SHA-256 of the certificate's DER; empty without a certificate.
  std::string Fingerprint() const;

  // A server certificate for the permitted names among ips and dns, valid for 90 days but never
  // past the authority's own end.
  Result<Leaf> IssueLeaf(std::string_view common_name, const std::vector<IPAddr>& ips,
                         const std::vector<std::string>& dns, const Sources& src = {}) const;
};

// A new P-256 authority, valid for ten years, limited by critical name constraints to private and
// local addresses and to names under internal and localhost, with no intermediates below it.
Result<CA> NewCA(std::string_view site_name, const Sources& src = {});

// The end a node certificate issued by ca at now gets: 90 days on, but never past the authority's
// own end. Lets a caller see, before issuing, whether a new certificate would end any later than
// the one it holds.
Clock::TimePoint IssuableUntil(const X509* ca, Clock::TimePoint now);

// True when the authority is missing or ends within kCARenewBefore of now.
bool CANeedsRenewal(const X509* ca, Clock::TimePoint now);

// A fresh ten-year certificate for the same key and subject as old. Node certificates issued
// under either one verify against both (same issuer name, same key), so devices that installed the
// old certificate keep trusting every node until it expires, and nothing has to be reissued at the
// moment the renewed authority is stored.
Result<CA> RenewCA(const CA& old, const Sources& src = {});

// No error when leaf chains to ca at the clock's time and allows server authentication; otherwise
// the verifier's error. Host names are not checked; the authority's name constraints are.
Status VerifyLeaf(const X509* ca, const X509* leaf, const Clock& clock = SystemClock());

// True when cert is missing or now + 30 days lies after its expiry.
bool NeedsRenewal(const X509* cert, Clock::TimePoint now);

// Lowercase hex SHA-256 of the certificate's DER; empty without a certificate.
std::string Fingerprint(const X509* cert);

// The subject's common name, empty when it has none.
std::string CommonName(const X509* cert);

// The key as an "EC PRIVATE KEY" (SEC 1) PEM block.
Result<std::string> EncodeECKeyPEM(EVP_PKEY* key);

Clock::TimePoint NotBefore(const X509* cert);
Clock::TimePoint NotAfter(const X509* cert);

// The first "CERTIFICATE" block, skipping blocks of other types before it.
Result<X509Ptr> ParseCertPEM(std::string_view pem);
// The first PEM block as an ECDSA key: "EC PRIVATE KEY" (SEC 1) or "PRIVATE KEY" (PKCS #8).
Result<PKeyPtr> ParseKeyPEM(std::string_view pem);

}  // namespace keldra::platform::tlsca

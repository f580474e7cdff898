#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <ctime>

#include "lib/base/strings.h"
#include "lib/crypto/sha256.h"
#include "platform/tlsca/permitted.h"
#include "platform/tlsca/tlsca.h"

namespace keldra::platform::tlsca {

namespace {

using namespace std::chrono_literals;

struct BioRelease {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct StoreFree {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
struct StoreCtxFree {
  void operator()(X509_STORE_CTX* c) const { X509_STORE_CTX_free(c); }
};
struct NamesFree {
  void operator()(GENERAL_NAMES* n) const { GENERAL_NAMES_free(n); }
};
struct NCFree {
  void operator()(NAME_CONSTRAINTS* n) const { NAME_CONSTRAINTS_free(n); }
};

Error Ossl(std::string_view what) { return Error(crypto::OpenSSLError(what)); }

std::time_t ToTimeT(Clock::TimePoint t) { return std::chrono::system_clock::to_time_t(t); }

Clock::TimePoint FromAsn1(const ASN1_TIME* t) {
  std::tm tm{};
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return Clock::TimePoint{};
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

// Uniform in [0, 2^126): 16 random bytes with the top two bits cleared.
Result<ASN1_INTEGER*> DrawSerial(const crypto::RandomSource& random) {
  auto bytes = crypto::RandomBytes(random, 16);
  if (!bytes) return Fail(bytes.error());
  (*bytes)[0] = static_cast<char>(static_cast<unsigned char>((*bytes)[0]) & 0x3f);
  BIGNUM* bn = BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes->data()), 16, nullptr);
  ASN1_INTEGER* serial = bn ? BN_to_ASN1_INTEGER(bn, nullptr) : nullptr;
  BN_free(bn);
  if (serial == nullptr) return Fail(Ossl("tlsca: serial number"));
  return serial;
}

Result<PKeyPtr> GenerateKey() {
  PKeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return Fail(Ossl("tlsca: key generation failed"));
  return key;
}

GENERAL_NAME* IPName(const std::string& bytes) {
  GENERAL_NAME* gn = GENERAL_NAME_new();
  ASN1_OCTET_STRING* o = ASN1_OCTET_STRING_new();
  ASN1_OCTET_STRING_set(o, reinterpret_cast<const unsigned char*>(bytes.data()),
                        static_cast<int>(bytes.size()));
  GENERAL_NAME_set0_value(gn, GEN_IPADD, o);
  return gn;
}

GENERAL_NAME* DNSName(const std::string& name) {
  GENERAL_NAME* gn = GENERAL_NAME_new();
  ASN1_IA5STRING* s = ASN1_IA5STRING_new();
  ASN1_STRING_set(s, name.data(), static_cast<int>(name.size()));
  GENERAL_NAME_set0_value(gn, GEN_DNS, s);
  return gn;
}

std::unique_ptr<NAME_CONSTRAINTS, NCFree> PermittedSubtrees() {
  std::unique_ptr<NAME_CONSTRAINTS, NCFree> nc(NAME_CONSTRAINTS_new());
  nc->permittedSubtrees = sk_GENERAL_SUBTREE_new_null();
  auto add = [&](GENERAL_NAME* gn) {
    GENERAL_SUBTREE* st = GENERAL_SUBTREE_new();
    GENERAL_NAME_free(st->base);
    st->base = gn;
    sk_GENERAL_SUBTREE_push(nc->permittedSubtrees, st);
  };
  for (auto domain : internal::kPermittedDomains) add(DNSName(std::string(domain)));
  for (const auto& r : internal::PermittedRanges()) {
    std::string mask(r.base.bytes.size(), '\0');
    for (int i = 0; i < r.bits; ++i) {
      mask[i / 8] = static_cast<char>(mask[i / 8] | (0x80 >> (i % 8)));
    }
    add(IPName(r.base.bytes + mask));
  }
  return nc;
}

Status AddConfExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return Fail(Ossl("tlsca: certificate extension"));
  int ok = X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  if (ok != 1) return Fail(Ossl("tlsca: certificate extension"));
  return Ok();
}

// Version, serial, names, validity and key: what every certificate here has.
Result<X509Ptr> StartCert(const X509_NAME* subject, const X509_NAME* issuer, EVP_PKEY* key,
                          Clock::TimePoint not_before, Clock::TimePoint not_after,
                          const crypto::RandomSource& random) {
  auto serial = DrawSerial(random);
  if (!serial) return Fail(serial.error());
  X509Ptr cert(X509_new());
  bool ok = cert && X509_set_version(cert.get(), X509_VERSION_3) == 1 &&
            X509_set_serialNumber(cert.get(), *serial) == 1 &&
            X509_set_subject_name(cert.get(), subject) == 1 &&
            X509_set_issuer_name(cert.get(), issuer) == 1 &&
            ASN1_TIME_set(X509_getm_notBefore(cert.get()), ToTimeT(not_before)) != nullptr &&
            ASN1_TIME_set(X509_getm_notAfter(cert.get()), ToTimeT(not_after)) != nullptr &&
            X509_set_pubkey(cert.get(), key) == 1;
  ASN1_INTEGER_free(*serial);
  if (!ok) return Fail(Ossl("tlsca: certificate creation failed"));
  return cert;
}

// Signs, then parses the DER back so that the caller holds exactly what was encoded.
Result<std::pair<X509Ptr, std::string>> SignAndEncode(X509* cert, EVP_PKEY* key) {
  if (X509_sign(cert, key, EVP_sha256()) <= 0) return Fail(Ossl("tlsca: signing failed"));
  unsigned char* der = nullptr;
  int len = i2d_X509(cert, &der);
  if (len <= 0) return Fail(Ossl("tlsca: certificate encoding failed"));
  const unsigned char* p = der;
  X509Ptr parsed(d2i_X509(nullptr, &p, len));
  OPENSSL_free(der);
  if (!parsed) return Fail(Ossl("x509: malformed certificate"));
  std::unique_ptr<BIO, BioRelease> bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), parsed.get()) != 1) {
    return Fail(Ossl("tlsca: PEM encoding failed"));
  }
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::pair{std::move(parsed), std::string(data, static_cast<std::size_t>(n))};
}

std::unique_ptr<X509_NAME, decltype(&X509_NAME_free)> Subject(const std::string& cn) {
  std::unique_ptr<X509_NAME, decltype(&X509_NAME_free)> name(X509_NAME_new(), X509_NAME_free);
  X509_NAME_add_entry_by_txt(name.get(), "O", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>("keldra"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name.get(), "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  return name;
}

// A self-signed authority certificate for key under subject, valid from an hour ago (clock skew
// between nodes) for ten years.
Result<CA> BuildCA(const X509_NAME* subject, PKeyPtr key, const Sources& src) {
  const auto now = src.clock->Now();
  auto cert = StartCert(subject, subject, key.get(), now - 1h, now + kCALifetime, src.random);
  if (!cert) return Fail(cert.error());
  X509* c = cert->get();
  for (auto [nid, value] :
       {std::pair{NID_key_usage, "critical,digitalSignature,keyCertSign,cRLSign"},
        std::pair{NID_basic_constraints, "critical,CA:TRUE,pathlen:0"},
        std::pair{NID_subject_key_identifier, "hash"}}) {
    if (auto st = AddConfExt(c, c, nid, value); !st) return Fail(st.error());
  }
  auto nc = PermittedSubtrees();
  if (X509_add1_ext_i2d(c, NID_name_constraints, nc.get(), 1, X509V3_ADD_DEFAULT) != 1) {
    return Fail(Ossl("tlsca: name constraints"));
  }
  auto signed_cert = SignAndEncode(c, key.get());
  if (!signed_cert) return Fail(signed_cert.error());
  CA ca;
  ca.Cert = std::move(signed_cert->first);
  ca.CertPEM = std::move(signed_cert->second);
  ca.Key = std::move(key);
  return ca;
}

}  // namespace

Clock::TimePoint NotBefore(const X509* cert) { return FromAsn1(X509_get0_notBefore(cert)); }
Clock::TimePoint NotAfter(const X509* cert) { return FromAsn1(X509_get0_notAfter(cert)); }

Result<std::string> EncodeECKeyPEM(EVP_PKEY* key) {
  unsigned char* der = nullptr;
  int len = i2d_PrivateKey(key, &der);  // SEC 1 for EC keys
  if (len <= 0) return Fail(Ossl("tlsca: key encoding failed"));
  std::unique_ptr<BIO, BioRelease> bio(BIO_new(BIO_s_mem()));
  int ok = bio ? PEM_write_bio(bio.get(), "EC PRIVATE KEY", "", der, len) : 0;
  OPENSSL_clear_free(der, static_cast<std::size_t>(len));
  if (ok <= 0) return Fail(Ossl("tlsca: PEM encoding failed"));
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  std::string pem(data, static_cast<std::size_t>(n));
  OPENSSL_cleanse(data, static_cast<std::size_t>(n));
  return pem;
}

Result<CA> NewCA(std::string_view site_name, const Sources& src) {
  auto key = GenerateKey();
  if (!key) return Fail(key.error());
  std::string site =
      strings::Trim(site_name).empty() ? std::string("keldra") : std::string(site_name);
  // One authority serves a server on its own as well as a cluster and its federation: the name
  // says whose it is, not one of its uses.
  auto subject = Subject("keldra CA (" + site + ")");
  return BuildCA(subject.get(), std::move(*key), src);
}

Clock::TimePoint IssuableUntil(const X509* ca, Clock::TimePoint now) {
  const auto full = now + kLeafLifetime;
  return ca == nullptr ? full : std::min(full, NotAfter(ca));
}

bool CANeedsRenewal(const X509* ca, Clock::TimePoint now) {
  return ca == nullptr || now + kCARenewBefore > NotAfter(ca);
}

Result<CA> RenewCA(const CA& old, const Sources& src) {
  if (!old.Cert || !old.Key) return Fail(kErrNoCAKey);
  if (EVP_PKEY_up_ref(old.Key.get()) != 1) return Fail(Ossl("tlsca: key reference"));
  PKeyPtr key(old.Key.get());
  return BuildCA(X509_get_subject_name(old.Cert.get()), std::move(key), src);
}

std::string Fingerprint(const X509* cert) {
  if (cert == nullptr) return "";
  unsigned char* der = nullptr;
  int len = i2d_X509(cert, &der);
  if (len <= 0) return "";
  auto digest = crypto::Sha256(std::string_view(reinterpret_cast<char*>(der), len));
  OPENSSL_free(der);
  return crypto::HexLower(digest.data(), digest.size());
}

std::string CommonName(const X509* cert) {
  const X509_NAME* name = X509_get_subject_name(cert);
  int idx = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
  if (idx < 0) return "";
  const ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, idx));
  unsigned char* utf8 = nullptr;
  int len = ASN1_STRING_to_UTF8(&utf8, data);
  if (len < 0) return "";
  std::string out(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(len));
  OPENSSL_free(utf8);
  return out;
}

std::string CA::Fingerprint() const { return tlsca::Fingerprint(Cert.get()); }

Result<Leaf> CA::IssueLeaf(std::string_view common_name, const std::vector<IPAddr>& ips,
                           const std::vector<std::string>& dns, const Sources& src) const {
  if (!Cert || !Key) return Fail(kErrNoCAKey);
  LeafNames names = LeafNames{ips, dns}.Normalize();
  if (names.IPs.empty() && names.DNS.empty()) return Fail(kErrNoPermittedNames);

  auto key = GenerateKey();
  if (!key) return Fail(key.error());
  std::string cn(strings::Trim(common_name));
  // A certificate without DNS names has its common name read as a host name by verifiers that
  // enforce name constraints; a host-like name outside the permitted domains would make the
  // certificate fail everywhere, and it would be issued again on every pass.
  if (cn.empty() || (names.DNS.empty() && cn.find('.') != std::string::npos && !DNSPermitted(cn))) {
    cn = "keldra";
  }
  auto subject = Subject(cn);
  const auto now = src.clock->Now();
  const auto not_after = IssuableUntil(Cert.get(), now);
  auto cert = StartCert(subject.get(), X509_get_subject_name(Cert.get()), key->get(), now - 1h,
                        not_after, src.random);
  if (!cert) return Fail(cert.error());
  X509* c = cert->get();
  for (auto [nid, value] : {std::pair{NID_key_usage, "critical,digitalSignature"},
                            std::pair{NID_ext_key_usage, "serverAuth"},
                            std::pair{NID_authority_key_identifier, "keyid:always"}}) {
    if (auto st = AddConfExt(c, Cert.get(), nid, value); !st) return Fail(st.error());
  }
  std::unique_ptr<GENERAL_NAMES, NamesFree> san(sk_GENERAL_NAME_new_null());
  for (const auto& ip : names.IPs) sk_GENERAL_NAME_push(san.get(), IPName(ip.bytes));
  for (const auto& name : names.DNS) sk_GENERAL_NAME_push(san.get(), DNSName(name));
  if (X509_add1_ext_i2d(c, NID_subject_alt_name, san.get(), 0, X509V3_ADD_DEFAULT) != 1) {
    return Fail(Ossl("tlsca: subject alternative names"));
  }
  auto signed_cert = SignAndEncode(c, Key.get());
  if (!signed_cert) return Fail(signed_cert.error());
  auto key_pem = EncodeECKeyPEM(key->get());
  if (!key_pem) return Fail(key_pem.error());
  Leaf leaf;
  leaf.Cert = std::move(signed_cert->first);
  leaf.CertPEM = std::move(signed_cert->second);
  leaf.KeyPEM = std::move(*key_pem);
  return leaf;
}

Status VerifyLeaf(const X509* ca, const X509* leaf, const Clock& clock) {
  if (ca == nullptr || leaf == nullptr) return Failf("tlsca: no certificate to verify");
  std::unique_ptr<X509_STORE, StoreFree> store(X509_STORE_new());
  std::unique_ptr<X509_STORE_CTX, StoreCtxFree> ctx(X509_STORE_CTX_new());
  if (!store || !ctx || X509_STORE_add_cert(store.get(), const_cast<X509*>(ca)) != 1 ||
      X509_STORE_CTX_init(ctx.get(), store.get(), const_cast<X509*>(leaf), nullptr) != 1 ||
      X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_SSL_SERVER) != 1) {
    return Fail(Ossl("tlsca: verifier setup failed"));
  }
  X509_STORE_CTX_set_time(ctx.get(), 0, ToTimeT(clock.Now()));
  if (X509_verify_cert(ctx.get()) == 1) return Ok();
  int code = X509_STORE_CTX_get_error(ctx.get());
  ERR_clear_error();
  return Failf("x509: {}", X509_verify_cert_error_string(code));
}

bool NeedsRenewal(const X509* cert, Clock::TimePoint now) {
  return cert == nullptr || now + kRenewBefore > NotAfter(cert);
}

}  // namespace keldra::platform::tlsca

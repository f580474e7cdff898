/*
 * Turns PEM text into OpenSSL objects: a certificate or an EC private key. Both parsers wrap the
 * text in a memory BIO and pull blocks through NextBlock, which hands back the type label and the
 * decoded DER. They differ in how they search: the certificate parser walks on past other block
 * types, while the key parser judges the first block and goes no further.
 */
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include "platform/tlsca/tlsca.h"

namespace keldra::platform::tlsca {

namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};

// One decoded PEM block.
struct Block {
  std::string type;
  std::string der;
};

// The next block of the text, or nullopt when none is left. Text between blocks is skipped.
std::optional<Block> NextBlock(BIO* bio) {
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  // A damaged block ends the reading just as the end of the text does. The error queue is cleared
  // so that this failure is not reported by a later OpenSSL call.
  if (PEM_read_bio(bio, &name, &header, &data, &len) != 1) {
    ERR_clear_error();
    return std::nullopt;
  }
  Block b{name, std::string(reinterpret_cast<char*>(data), static_cast<std::size_t>(len))};
  OPENSSL_free(name);
  OPENSSL_free(header);
  // Wiped before it is freed, since the block may hold a private key.
  OPENSSL_clear_free(data, static_cast<std::size_t>(len));
  return b;
}

// The BIO reads the caller's memory without copying it, so pem must outlive the returned pointer.
std::unique_ptr<BIO, BioFree> Reader(std::string_view pem) {
  return std::unique_ptr<BIO, BioFree>(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
}

Error ParseError(std::string_view what) { return Error(crypto::OpenSSLError(what)); }

}  // namespace

Result<X509Ptr> ParseCertPEM(std::string_view pem) {
  auto bio = Reader(pem);
  if (!bio) return Fail(kErrNoCertificate);
  while (auto block = NextBlock(bio.get())) {
    if (block->type != "CERTIFICATE") continue;
    // d2i functions advance the pointer they are given, so they get a copy.
    const auto* p = reinterpret_cast<const unsigned char*>(block->der.data());
    X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(block->der.size())));
    if (!cert) return Fail(ParseError("x509: malformed certificate"));
    return cert;
  }
  return Fail(kErrNoCertificate);
}

Result<PKeyPtr> ParseKeyPEM(std::string_view pem) {
  auto bio = Reader(pem);
  std::optional<Block> block;
  if (bio) block = NextBlock(bio.get());
  if (!block) return Fail(kErrNoKey);
  const auto* p = reinterpret_cast<const unsigned char*>(block->der.data());
  const long len = static_cast<long>(block->der.size());
  // Each branch below sets out instead of returning, so that every path reaches the wipe of the
  // key's DER at the end.
  Result<PKeyPtr> out = Fail(kErrNoKey);
  if (block->type == "PRIVATE KEY") {
    PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, len);
    PKeyPtr key(info ? EVP_PKCS82PKEY(info) : nullptr);
    // The key does not take over info, so it is freed here on success too; null is accepted.
    PKCS8_PRIV_KEY_INFO_free(info);
    if (!key) {
      out = Fail(ParseError("x509: malformed PKCS #8 private key"));
    } else if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_EC) {
      const char* type = EVP_PKEY_get0_type_name(key.get());
      out = Failf("tlsca: unsupported key type {}", type ? type : "unknown");
    } else {
      out = std::move(key);
    }
  } else if (block->type == "EC PRIVATE KEY") {
    PKeyPtr key(d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, len));
    if (!key) {
      out = Fail(ParseError("x509: malformed EC private key"));
    } else {
      out = std::move(key);
    }
  } else {
    out = Failf("tlsca: unexpected PEM block \"{}\"", block->type);
  }
  OPENSSL_cleanse(block->der.data(), block->der.size());
  return out;
}

}  // namespace keldra::platform::tlsca

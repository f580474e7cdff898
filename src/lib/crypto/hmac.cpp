/*
 * Computes HMACs through OpenSSL's EVP_MAC interface. Hmac runs the whole sequence of fetch,
 * context, init, update and final, and turns a failed step into an error. HmacSha256 wraps it for
 * callers that want a fixed-size digest and no error to handle.
 */
#include "lib/crypto/hmac.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <memory>

#include "lib/crypto/random.h"

namespace keldra::crypto {

namespace {

// SHA-256 leaves the switch by break, so a value outside the enum also ends up there.
const char* DigestName(HmacHash hash) {
  switch (hash) {
    case HmacHash::kSha384:
      return "SHA384";
    case HmacHash::kSha512:
      return "SHA512";
    case HmacHash::kSha256:
      break;
  }
  return "SHA256";
}

struct MacFree {
  void operator()(EVP_MAC* m) const { EVP_MAC_free(m); }
};
struct MacCtxFree {
  void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
};

}  // namespace

Result<std::string> Hmac(HmacHash hash, std::string_view key, std::string_view data) {
  std::unique_ptr<EVP_MAC, MacFree> mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
  if (!mac) return Fail(Error(OpenSSLError("hmac: HMAC is not available")));
  std::unique_ptr<EVP_MAC_CTX, MacCtxFree> ctx(EVP_MAC_CTX_new(mac.get()));
  if (!ctx) return Fail(Error(OpenSSLError("hmac: out of memory")));
  // The digest is chosen by name through this list, which must close with the end marker because
  // OpenSSL gets no count.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(DigestName(hash)),
                                       0),
      OSSL_PARAM_construct_end(),
  };
  // OpenSSL refuses a null key pointer even for an empty key.
  static const unsigned char kEmpty = 0;
  const auto* k = key.empty() ? &kEmpty : reinterpret_cast<const unsigned char*>(key.data());
  if (EVP_MAC_init(ctx.get(), k, key.size(), params) != 1 ||
      EVP_MAC_update(ctx.get(), reinterpret_cast<const unsigned char*>(data.data()), data.size()) !=
          1) {
    return Fail(Error(OpenSSLError("hmac: computing the MAC failed")));
  }
  // Room for the largest digest, 64 bytes. The string is cut to the length reported afterwards,
  // such as 32 for SHA-256.
  std::string out(EVP_MAX_MD_SIZE, '\0');
  std::size_t n = 0;
  if (EVP_MAC_final(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n, out.size()) != 1) {
    return Fail(Error(OpenSSLError("hmac: computing the MAC failed")));
  }
  out.resize(n);
  return out;
}

Sha256Digest HmacSha256(std::string_view key, std::string_view data) {
  Sha256Digest out{};
  auto mac = Hmac(HmacHash::kSha256, key, data);
  // The size check keeps the copy inside the fixed array.
  if (mac && mac->size() == out.size()) std::copy(mac->begin(), mac->end(), out.begin());
  return out;
}

}  // namespace keldra::crypto

/*
 * Encrypts and decrypts whole messages with AES-256-GCM through OpenSSL's EVP interface. Both
 * directions check sizes, set up a fresh context, feed the additional data, then the text, and
 * finish with the tag, an order GCM requires. No state outlives a call, and the nonce is taken as
 * given, so the caller must never repeat one under the same key.
 */
#include "lib/crypto/aes_gcm.h"

#include <openssl/evp.h>

#include <climits>
#include <memory>

#include "lib/crypto/random.h"

namespace keldra::crypto {

namespace {

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

const unsigned char* U(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

Status CheckSizes(std::string_view key, std::string_view nonce, std::size_t a, std::size_t b) {
  if (key.size() != kAesGcmKeySize) return Failf("crypto: AES-256 key must be 32 bytes");
  if (nonce.size() != kAesGcmNonceSize) return Failf("crypto: GCM nonce must be 12 bytes");
  // EVP takes lengths as int, so this bound is what makes the static_casts to int in both callers
  // lossless.
  if (a > INT_MAX || b > INT_MAX) return Failf("crypto: message too long");
  return Ok();
}

Result<CtxPtr> Init(bool encrypt, std::string_view key, std::string_view nonce) {
  CtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx ||
      EVP_CipherInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr, encrypt ? 1 : 0) !=
          1 ||
      EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, U(key), U(nonce), encrypt ? 1 : 0) != 1) {
    return Fail(Error(OpenSSLError("crypto: cipher init failed")));
  }
  return ctx;
}

}  // namespace

Result<std::string> AesGcmSeal(std::string_view key, std::string_view nonce,
                               std::string_view plaintext, std::string_view aad) {
  if (auto st = CheckSizes(key, nonce, plaintext.size(), aad.size()); !st) {
    return Fail(st.error());
  }
  auto ctx = Init(true, key, nonce);
  if (!ctx) return Fail(ctx.error());
  // One buffer holds ciphertext and tag: a 5-byte plaintext gives 21 bytes, with the tag at offset
  // 5.
  std::string out(plaintext.size() + kAesGcmTagSize, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  int len = 0;
  // A null output pointer marks the input as additional data: authenticated, but not part of the
  // result.
  if (!aad.empty() &&
      EVP_EncryptUpdate(ctx->get(), nullptr, &len, U(aad), static_cast<int>(aad.size())) != 1) {
    return Fail(Error(OpenSSLError("crypto: encrypt failed")));
  }
  int total = 0;
  if (!plaintext.empty()) {
    if (EVP_EncryptUpdate(ctx->get(), o, &len, U(plaintext), static_cast<int>(plaintext.size())) !=
        1) {
      return Fail(Error(OpenSSLError("crypto: encrypt failed")));
    }
    total = len;
  }
  // The tag exists only after the final step, so it is fetched second.
  if (EVP_EncryptFinal_ex(ctx->get(), o + total, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx->get(), EVP_CTRL_GCM_GET_TAG, kAesGcmTagSize, o + plaintext.size()) !=
          1) {
    return Fail(Error(OpenSSLError("crypto: encrypt failed")));
  }
  return out;
}

Result<std::string> AesGcmOpen(std::string_view key, std::string_view nonce,
                               std::string_view sealed, std::string_view aad) {
  if (auto st = CheckSizes(key, nonce, sealed.size(), aad.size()); !st) return Fail(st.error());
  // Too short to hold a tag; without this check the subtraction below would wrap around.
  if (sealed.size() < kAesGcmTagSize) return Fail(kErrAuthFailed);
  auto ctx = Init(false, key, nonce);
  if (!ctx) return Fail(ctx.error());
  const std::size_t n = sealed.size() - kAesGcmTagSize;
  std::string tag(sealed.substr(n));
  std::string out(n, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  int len = 0;
  if (!aad.empty() &&
      EVP_DecryptUpdate(ctx->get(), nullptr, &len, U(aad), static_cast<int>(aad.size())) != 1) {
    return Fail(Error(OpenSSLError("crypto: decrypt failed")));
  }
  if (n > 0 && EVP_DecryptUpdate(ctx->get(), o, &len, U(sealed), static_cast<int>(n)) != 1) {
    return Fail(Error(OpenSSLError("crypto: decrypt failed")));
  }
  // The expected tag must be set before the final step, which does the comparison.
  if (EVP_CIPHER_CTX_ctrl(ctx->get(), EVP_CTRL_GCM_SET_TAG, kAesGcmTagSize, tag.data()) != 1) {
    return Fail(Error(OpenSSLError("crypto: decrypt failed")));
  }
  // GCM's final step produces no plaintext, but the call still wants somewhere to write.
  unsigned char scratch[16];
  if (EVP_DecryptFinal_ex(ctx->get(), scratch, &len) != 1) {
    // Whatever was decrypted is unauthenticated; never hand it out.
    OPENSSL_cleanse(out.data(), out.size());
    return Fail(kErrAuthFailed);
  }
  return out;
}

}  // namespace keldra::crypto

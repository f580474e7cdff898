#include "platform/secretbox/secretbox.h"

#include <openssl/crypto.h>

#include "lib/crypto/aes_gcm.h"
#include "lib/crypto/base64.h"
#include "lib/crypto/sha256.h"

namespace keldra::platform::secretbox {

static_assert(kKeyPrefix.size() == 11);
static_assert(kPurposeCAKey.size() == 8);
static_assert(kPurposeNodeTokenKeys.size() == 12);
static_assert(kPurposeGoogleSignIn.size() == 22);
static_assert(kPurposeBridgeConnector.size() == 17);
static_assert(kPurposeACMEStore.size() == 15);

namespace {

// A fresh key on every call: there is no cache to go stale when the cluster secret rotates.
Result<std::string> DeriveKey(SecretPurpose purpose, std::string_view secret) {
  if (secret.empty()) return Fail(kErrEmptySecret);
  std::string material;
  material.reserve(kKeyPrefix.size() + purpose.size() + 1 + secret.size());
  material.append(kKeyPrefix).append(purpose).append(":").append(secret);
  auto digest = crypto::Sha256(material);
  OPENSSL_cleanse(material.data(), material.size());
  return std::string(reinterpret_cast<const char*>(digest.data()), digest.size());
}

struct Wipe {
  std::string& s;
  ~Wipe() { OPENSSL_cleanse(s.data(), s.size()); }
};

}  // namespace

Result<std::string> Seal(SecretPurpose purpose, std::string_view secret,
                         std::string_view plaintext) {
  return Seal(purpose, secret, plaintext, crypto::SystemRandom);
}

Result<std::string> Seal(SecretPurpose purpose, std::string_view secret, std::string_view plaintext,
                         const crypto::RandomSource& random) {
  auto key = DeriveKey(purpose, secret);
  if (!key) return Fail(key.error());
  Wipe wipe{*key};
  auto nonce = crypto::RandomBytes(random, crypto::kAesGcmNonceSize);
  if (!nonce) return Fail(nonce.error());
  auto sealed = crypto::AesGcmSeal(*key, *nonce, plaintext, purpose);
  if (!sealed) return Fail(sealed.error());
  return crypto::Base64Encode(*nonce + *sealed);
}

Result<std::string> Open(SecretPurpose purpose, std::string_view secret, std::string_view sealed) {
  auto key = DeriveKey(purpose, secret);
  if (!key) return Fail(key.error());
  Wipe wipe{*key};
  auto raw = crypto::Base64Decode(sealed);
  if (!raw) return Fail(raw.error());
  if (raw->size() < crypto::kAesGcmNonceSize) return Fail(kErrCiphertextTooShort);
  std::string_view all = *raw;
  return crypto::AesGcmOpen(*key, all.substr(0, crypto::kAesGcmNonceSize),
                            all.substr(crypto::kAesGcmNonceSize), purpose);
}

}  // namespace keldra::platform::secretbox

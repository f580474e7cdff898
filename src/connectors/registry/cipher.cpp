/*
 * Seals and opens connector secrets with AES-GCM, under a key hashed from the label and the
 * current secret. The sealed form is the nonce followed by the GCM output; Encrypt joins them and
 * OpenWith splits them at the same length, so the two must change together.
 */
#include "connectors/registry/cipher.h"

#include "lib/crypto/aes_gcm.h"
#include "lib/crypto/sha256.h"

namespace keldra::connectors::registry {

namespace {

// Fixed forever: every node and every release must derive the same key from the same secret.
constexpr std::string_view kKeyLabel = "keldra-connectors-key-v1:";
// Another label means another key, and stored secrets would no longer open; an edit that alters
// the length stops the build here.
static_assert(kKeyLabel.size() == 25);

Result<std::string> Key(std::string_view secret) {
  if (secret.empty()) return Fail(kErrEmptySecret);
  std::string material(kKeyLabel);
  material.append(secret);
  auto digest = crypto::Sha256(material);
  return std::string(reinterpret_cast<const char*>(digest.data()), digest.size());
}

Result<std::string> OpenWith(std::string_view secret, std::string_view sealed) {
  if (sealed.size() < crypto::kAesGcmNonceSize) return Fail(kErrCiphertextTooShort);
  auto key = Key(secret);
  if (!key) return Fail(key.error());
  return crypto::AesGcmOpen(*key, sealed.substr(0, crypto::kAesGcmNonceSize),
                            sealed.substr(crypto::kAesGcmNonceSize), "");
}

}  // namespace

Result<std::string> Cipher::Encrypt(std::string_view plaintext) const {
  auto key = Key(secret_());
  if (!key) return Fail(key.error());
  // GCM must not reuse a nonce under one key, so each call draws a new one.
  auto nonce = crypto::RandomBytes(random_, crypto::kAesGcmNonceSize);
  if (!nonce) return Fail(nonce.error());
  auto sealed = crypto::AesGcmSeal(*key, *nonce, plaintext, "");
  if (!sealed) return Fail(sealed.error());
  return *nonce + *sealed;
}

Result<std::string> Cipher::Decrypt(std::string_view sealed) const {
  std::string current = secret_();
  auto opened = OpenWith(current, sealed);
  if (opened || !fallbacks_) return opened;
  for (const auto& candidate : fallbacks_()) {
    // An empty candidate yields no key, and the current secret has already failed.
    if (candidate.empty() || candidate == current) continue;
    if (auto other = OpenWith(candidate, sealed)) {
      if (on_fallback_) on_fallback_();
      return other;
    }
  }
  // When no fallback opens it either, the caller gets the error from the current secret.
  return opened;
}

}  // namespace keldra::connectors::registry

#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/result.h"
#include "lib/crypto/random.h"

namespace keldra::connectors::registry {

inline const Sentinel kErrCiphertextTooShort{"connectors: ciphertext too short"};
// Sealing under an empty secret would use a key anyone can derive from the public label.
inline const Sentinel kErrEmptySecret{"connectors: no secret to seal connector credentials with"};

// Seals the small secrets stored in replicated rows (connector credentials) under a key derived
// from the cluster secret, so that every node of the cluster can open them. Data sealed before a
// node adopted the cluster's secret opens under the node's own boot secret through the fallbacks.
// Holds no mutable state; safe for concurrent use.
class Cipher {
 public:
  using SecretFunc = std::function<std::string()>;
  using FallbacksFunc = std::function<std::vector<std::string>()>;

  explicit Cipher(SecretFunc secret, crypto::RandomSource random = crypto::SystemRandom)
      : secret_(std::move(secret)), random_(std::move(random)) {}

  Cipher& WithFallbacks(FallbacksFunc fallbacks) {
    fallbacks_ = std::move(fallbacks);
    return *this;
  }
  // Called each time data opened only under a fallback secret.
  Cipher& OnFallback(std::function<void()> on_fallback) {
    on_fallback_ = std::move(on_fallback);
    return *this;
  }

  // The 12-byte nonce followed by the AES-256-GCM ciphertext and its 16-byte tag.
  Result<std::string> Encrypt(std::string_view plaintext) const;
  Result<std::string> Decrypt(std::string_view sealed) const;

 private:
  SecretFunc secret_;
  crypto::RandomSource random_;
  FallbacksFunc fallbacks_;
  std::function<void()> on_fallback_;
};

}  // namespace keldra::connectors::registry

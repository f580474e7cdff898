#pragma once

#include <string>
#include <string_view>

#include "lib/base/result.h"
#include "lib/crypto/random.h"

// Ed25519 signatures over OpenSSL, with keys as raw bytes: a 32-byte public key and a 64-byte
// private key (the 32-byte seed followed by the public key).
namespace keldra::crypto {

inline constexpr std::size_t kEd25519PublicKeySize = 32;
inline constexpr std::size_t kEd25519PrivateKeySize = 64;
inline constexpr std::size_t kEd25519SignatureSize = 64;

struct Ed25519KeyPair {
  std::string private_key;  // seed followed by the public key
  std::string public_key;
};

// A new key pair whose seed comes from the source.
Result<Ed25519KeyPair> GenerateEd25519(const RandomSource& random);

// The signature of message under a 64-byte private key. The public half of the key is derived
// again from the seed and must match, so a key pair spliced from two keys is refused.
Result<std::string> Ed25519Sign(std::string_view private_key, std::string_view message);

// True when signature is a valid signature of message under the 32-byte public key.
bool Ed25519Verify(std::string_view public_key, std::string_view message,
                   std::string_view signature);

}  // namespace keldra::crypto

#pragma once

#include <string>
#include <string_view>

#include "lib/base/result.h"
#include "lib/crypto/random.h"

namespace keldra::platform::secretbox {

// Binds a sealed value to one use: it enters the key derivation and is the cipher's additional
// authenticated data, so a value sealed for one purpose never opens under another. Sealed values
// live in replicated configuration, files and messages between nodes, so these texts must never
// change once data exists under them.
using SecretPurpose = std::string_view;

inline constexpr SecretPurpose kPurposeCAKey = "tlsca-v1";
inline constexpr SecretPurpose kPurposeNodeTokenKeys = "nodetoken-v1";
inline constexpr SecretPurpose kPurposeGoogleSignIn = "google-oauth-secret-v1";
inline constexpr SecretPurpose kPurposeBridgeConnector = "bridge-connect-v1";
inline constexpr SecretPurpose kPurposeACMEStore = "acme-storage-v1";

// Placed in front of every label before hashing; fixed for the same reason as the labels.
inline constexpr std::string_view kKeyPrefix = "keldra/seal";

inline const Sentinel kErrEmptySecret{"secretbox: empty secret"};
inline const Sentinel kErrCiphertextTooShort{"secretbox: ciphertext too short"};

// Seals plaintext for purpose under secret: standard padded base64 of the 12-byte nonce followed
// by the AES-256-GCM ciphertext and tag. The nonce comes from the system's random source.
Result<std::string> Seal(SecretPurpose purpose, std::string_view secret,
                         std::string_view plaintext);
// The same with the nonce drawn from the given source (tests fix it to check the exact form).
Result<std::string> Seal(SecretPurpose purpose, std::string_view secret, std::string_view plaintext,
                         const crypto::RandomSource& random);

// Opens a text made by Seal with the same purpose and secret. A wrong secret or purpose, or an
// altered text, fails with crypto::kErrAuthFailed.
Result<std::string> Open(SecretPurpose purpose, std::string_view secret, std::string_view sealed);

}  // namespace keldra::platform::secretbox

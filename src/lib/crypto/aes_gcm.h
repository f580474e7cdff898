#pragma once

#include <string>
#include <string_view>

#include "lib/base/result.h"

namespace keldra::crypto {

inline constexpr std::size_t kAesGcmKeySize = 32;
inline constexpr std::size_t kAesGcmNonceSize = 12;
inline constexpr std::size_t kAesGcmTagSize = 16;

// The one failure every caller must tell apart: the tag did not match (wrong key, wrong
// additional data, altered or truncated ciphertext).
inline const Sentinel kErrAuthFailed{"crypto: message authentication failed"};

// AES-256-GCM with a 12-byte nonce. Seal returns ciphertext followed by the 16-byte tag.
Result<std::string> AesGcmSeal(std::string_view key, std::string_view nonce,
                               std::string_view plaintext, std::string_view aad);

// Opens ciphertext-and-tag made by AesGcmSeal; input shorter than the tag is an authentication
// failure, as is any tag mismatch.
Result<std::string> AesGcmOpen(std::string_view key, std::string_view nonce,
                               std::string_view sealed, std::string_view aad);

}  // namespace keldra::crypto

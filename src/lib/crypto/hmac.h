#pragma once

#include <string>
#include <string_view>

#include "lib/base/result.h"
#include "lib/crypto/compare.h"
#include "lib/crypto/sha256.h"

namespace keldra::crypto {

enum class HmacHash { kSha256, kSha384, kSha512 };

// The raw MAC (32, 48 or 64 bytes) of data under key.
Result<std::string> Hmac(HmacHash hash, std::string_view key, std::string_view data);

// HMAC-SHA256 of data under key, for signatures whose key and data are always at hand (a failure
// of the library gives an all-zero digest, which verifies nothing).
Sha256Digest HmacSha256(std::string_view key, std::string_view data);

}  // namespace keldra::crypto

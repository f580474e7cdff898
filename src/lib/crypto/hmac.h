#pragma once

#include <string>
#include <string_view>

#include "lib/crypto/sha256.h"

namespace keldra::crypto {

// HMAC-SHA256 of data under key.
Sha256Digest HmacSha256(std::string_view key, std::string_view data);

// Compares two texts in time that depends only on their lengths; texts of different lengths
// differ.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace keldra::crypto

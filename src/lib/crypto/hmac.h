#pragma once

#include <string>
#include <string_view>

#include "lib/base/result.h"

namespace keldra::crypto {

enum class HmacHash { kSha256, kSha384, kSha512 };

// The raw MAC (32, 48 or 64 bytes) of data under key.
Result<std::string> Hmac(HmacHash hash, std::string_view key, std::string_view data);

// Equal length and equal bytes, in a time that depends only on the length: for comparing MACs,
// signatures and stored secret hashes with what a client presented.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace keldra::crypto

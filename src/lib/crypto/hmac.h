#pragma once

#include <string>
#include <string_view>

#include "lib/base/result.h"
#include "lib/crypto/compare.h"

namespace keldra::crypto {

enum class HmacHash { kSha256, kSha384, kSha512 };

// The raw MAC (32, 48 or 64 bytes) of data under key.
Result<std::string> Hmac(HmacHash hash, std::string_view key, std::string_view data);

}  // namespace keldra::crypto

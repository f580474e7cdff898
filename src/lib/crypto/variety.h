#pragma once

#include <cstddef>
#include <string_view>

#include "lib/base/result.h"

namespace keldra::crypto {

// The fewest different bytes a secret may have. A secret of one character repeated, or of a
// handful, is as good as a short one whatever its length; a random one (openssl rand -hex 32)
// has far more.
inline constexpr std::size_t kMinDistinctSecretBytes = 8;

// How many different byte values s holds.
std::size_t DistinctBytes(std::string_view s);

// Refuses a secret with fewer than kMinDistinctSecretBytes different bytes; the error names the
// variable (`name`) and what to do.
Status CheckSecretVariety(std::string_view name, std::string_view secret);

}  // namespace keldra::crypto

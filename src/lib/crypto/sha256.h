#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace keldra::crypto {

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest Sha256(std::string_view data);
// Lowercase hexadecimal of the SHA-256 of data (64 characters): the stored form of secrets that
// are only ever compared, never read back.
std::string Sha256Hex(std::string_view data);

// Lowercase hexadecimal of any byte run (64 characters for a SHA-256 digest).
std::string HexLower(const std::uint8_t* data, std::size_t n);
std::string HexLower(std::string_view bytes);

}  // namespace keldra::crypto

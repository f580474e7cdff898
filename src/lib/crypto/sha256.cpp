/*
 * Hashes bytes with SHA-256 and writes byte runs as lowercase hex, the text form that Sha256Hex
 * and the UUID code build on.
 */
#include "lib/crypto/sha256.h"

#include <openssl/sha.h>

namespace keldra::crypto {

Sha256Digest Sha256(std::string_view data) {
  Sha256Digest out{};
  // One-shot SHA-256 cannot fail for in-memory input.
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data());
  return out;
}

std::string Sha256Hex(std::string_view data) {
  auto digest = Sha256(data);
  return HexLower(digest.data(), digest.size());
}

std::string HexLower(const std::uint8_t* data, std::size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    // The high half goes first, so 0x9c gives "9c"; unsigned bytes keep both indexes within 0 to
    // 15.
    out.push_back(kDigits[data[i] >> 4]);
    out.push_back(kDigits[data[i] & 0x0f]);
  }
  return out;
}

std::string HexLower(std::string_view bytes) {
  return HexLower(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

}  // namespace keldra::crypto

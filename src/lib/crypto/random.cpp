/*
 * Draws random bytes and shapes them into UUIDs, handing a source's failure to the caller instead
 * of a value built from unfilled bytes.
 */
#include "lib/crypto/random.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <climits>

#include "lib/crypto/sha256.h"

namespace keldra::crypto {

std::string OpenSSLError(std::string_view fallback) {
  unsigned long code = ERR_get_error();
  if (code == 0) return std::string(fallback);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  // ERR_get_error removed only the oldest queued error; the rest are dropped so that a later
  // failure does not report them.
  ERR_clear_error();
  return buf;
}

Status SystemRandom(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    // RAND_bytes counts in int, so a larger span is filled in several calls; an empty one needs
    // none.
    int n = static_cast<int>(std::min<std::size_t>(out.size() - done, INT_MAX));
    if (RAND_bytes(out.data() + done, n) != 1) {
      return Fail(Error(OpenSSLError("crypto: random source failed")));
    }
    done += static_cast<std::size_t>(n);
  }
  return Ok();
}

Result<std::string> RandomBytes(const RandomSource& source, std::size_t n) {
  std::string out(n, '\0');
  auto st = source(std::span(reinterpret_cast<std::uint8_t*>(out.data()), out.size()));
  if (!st) return Fail(std::move(st.error()));
  return out;
}

Result<std::string> NewUUIDv4(const RandomSource& source) {
  auto raw = RandomBytes(source, 16);
  if (!raw) return Fail(std::move(raw.error()));
  auto* b = reinterpret_cast<std::uint8_t*>(raw->data());
  // The masks keep the random low bits: 0xff becomes 0x4f here and 0xbf below.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  std::string hex = HexLower(b, 16);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20);
}

}  // namespace keldra::crypto

/*
 * Refuses secrets built from too few different byte values, whatever their length.
 */
#include "lib/crypto/variety.h"

#include <bitset>

namespace keldra::crypto {

std::size_t DistinctBytes(std::string_view s) {
  std::bitset<256> seen;
  // Without the cast, a byte above 0x7f could be negative where char is signed, and set would
  // throw for the huge index.
  for (char c : s) seen.set(static_cast<unsigned char>(c));
  return seen.count();
}

Status CheckSecretVariety(std::string_view name, std::string_view secret) {
  const std::size_t distinct = DistinctBytes(secret);
  if (distinct >= kMinDistinctSecretBytes) return Ok();
  return Failf(
      "{} has only {} different characters; it needs at least {} (a random one: openssl rand "
      "-hex 32)",
      name, distinct, kMinDistinctSecretBytes);
}

}  // namespace keldra::crypto

/*
 * Builds the gateway's validation refusals and its random ids; Invalid composes the full message
 * first, because the bare reason is then moved into the wrapped error.
 */
#include "gateway/engine/errors.h"

#include <cstdint>

#include "lib/crypto/random.h"
#include "lib/crypto/sha256.h"

namespace keldra::gateway::engine {

Error Invalid(std::string reason) {
  std::string message = "validation error: " + reason;
  return WrapAs(kErrValidation, std::move(message), Error(std::move(reason)));
}

Result<std::string> NewRouteID() {
  auto bytes = crypto::RandomBytes(crypto::SystemRandom, 6);
  if (!bytes) return Fail(bytes.error());
  return crypto::HexLower(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size());
}

}  // namespace keldra::gateway::engine

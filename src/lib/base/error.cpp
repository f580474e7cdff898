/*
 * Builds and searches chains of errors linked by shared causes.
 */
#include "lib/base/error.h"

namespace keldra {

bool Error::Is(const Sentinel& sentinel) const {
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    // Compares addresses, so two sentinels with equal text stay distinct.
    if (e->sentinel_ == &sentinel) return true;
  }
  return false;
}

Error Wrap(std::string_view prefix, Error cause) {
  std::string message;
  message.reserve(prefix.size() + 2 + cause.Message().size());
  message.append(prefix).append(": ").append(cause.Message());
  Error out(std::move(message));
  // Moves cause only after its message has been copied. The outer error gets no sentinel of its
  // own; Is finds one through the chain.
  out.cause_ = std::make_shared<const Error>(std::move(cause));
  return out;
}

Error WrapAs(const Sentinel& sentinel, std::string message, Error cause) {
  Error out(std::move(message));
  out.sentinel_ = &sentinel;
  out.cause_ = std::make_shared<const Error>(std::move(cause));
  return out;
}

}  // namespace keldra

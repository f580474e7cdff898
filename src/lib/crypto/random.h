#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "lib/base/result.h"

namespace keldra::crypto {

// Fills the span with cryptographically strong random bytes. Code that draws nonces, serials or
// keys takes one of these so that tests can fix the bytes or make the source fail.
using RandomSource = std::function<Status(std::span<std::uint8_t>)>;

// The operating system's generator, through OpenSSL's DRBG.
Status SystemRandom(std::span<std::uint8_t> out);

// n bytes from the source, as a byte string.
Result<std::string> RandomBytes(const RandomSource& source, std::size_t n);

// A random (version 4) UUID in its 36-character lowercase text form.
Result<std::string> NewUUIDv4(const RandomSource& source);

// The text of OpenSSL's most recent error on this thread (drained), or fallback when none.
std::string OpenSSLError(std::string_view fallback);

}  // namespace keldra::crypto

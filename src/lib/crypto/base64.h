#pragma once

#include <string>
#include <string_view>

#include "lib/base/result.h"

namespace keldra::crypto {

// Standard alphabet (A-Z a-z 0-9 + /) with '=' padding.
std::string Base64Encode(std::string_view data);

// Strict inverse of Base64Encode: the length must be a multiple of four, padding only at the
// end, and nothing outside the alphabet (no white space). The error names the offending offset.
Result<std::string> Base64Decode(std::string_view text);

// URL-safe alphabet ('-' and '_' for '+' and '/') without padding, as JOSE and WebAuthn use.
std::string Base64URLEncode(std::string_view data);
// Strict inverse of Base64URLEncode: padding, white space and the standard alphabet's '+' and
// '/' are refused.
Result<std::string> Base64URLDecode(std::string_view text);

}  // namespace keldra::crypto

#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "lib/base/result.h"

// Compact JSON Web Signatures. Every caller pins the one algorithm its tokens use; a token whose
// header names another is refused before any key is touched, so a key meant for one algorithm is
// never used with another.
namespace keldra::crypto::jwt {

enum class Algorithm { kHS256, kHS384, kHS512, kEdDSA };

// The header's "alg" text: "HS256", "HS384", "HS512", "EdDSA".
std::string_view Name(Algorithm alg);

inline const Sentinel kErrMalformed{"token is malformed"};
inline const Sentinel kErrUnexpectedSigningMethod{"unexpected signing method"};
inline const Sentinel kErrSignatureInvalid{"signature is invalid"};
inline const Sentinel kErrUnsupportedAlgorithm{"signing method is not supported"};
inline const Sentinel kErrExpired{"token is expired"};
inline const Sentinel kErrNotValidYet{"token is not valid yet"};
inline const Sentinel kErrMissingExpiry{"token is missing required claim: exp"};
inline const Sentinel kErrInvalidClaims{"token has invalid claims"};

// A decoded token: the header and the claims, both JSON objects.
struct Token {
  nlohmann::json header;
  nlohmann::json claims;
};

// Signs the claims under key with the header {"alg": Name(alg), "typ": "JWT"}. For the HMAC
// algorithms the key is the secret's bytes; for EdDSA the 64-byte Ed25519 private key.
Result<std::string> Sign(Algorithm alg, std::string_view key, const nlohmann::ordered_json& claims);

// Splits and decodes a token without checking its signature: only for choosing how to verify it
// (which key, which kind of token). Nothing read here may be trusted.
Result<Token> Decode(std::string_view token);

// Decodes the token, refuses a header algorithm other than alg ("unexpected signing method:
// <alg>") and verifies the signature under key (for EdDSA the 32-byte public key). Times are
// the caller's to check (CheckTimes).
Result<Token> Verify(std::string_view token, Algorithm alg, std::string_view key);

// The time claims against now, without leeway: "exp" must lie after now and "nbf" must not;
// without "exp" the token is refused when require_exp is set. Non-numeric times are refused.
Status CheckTimes(const nlohmann::json& claims, std::chrono::system_clock::time_point now,
                  bool require_exp);

}  // namespace keldra::crypto::jwt

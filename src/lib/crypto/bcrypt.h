#pragma once

#include <string>
#include <string_view>

#include "lib/base/result.h"

namespace keldra::crypto {

// The work factor of every password hash the system makes.
inline constexpr int kBcryptCost = 10;
// bcrypt reads no more than this many bytes of a password.
inline constexpr std::size_t kBcryptMaxPasswordBytes = 72;

// The password does not match the hash (or the hash is no bcrypt hash at all).
inline const Sentinel kErrBcryptMismatch{
    "bcrypt: hashed password is not the hash of the given password"};
// The password is longer than bcrypt can take; it is refused rather than silently cut.
inline const Sentinel kErrBcryptPasswordTooLong{"bcrypt: password length exceeds 72 bytes"};

// A "$2b$" hash of the password under a fresh random salt. The cost defaults to kBcryptCost;
// only tests pass a lower one.
Result<std::string> BcryptHash(std::string_view password, int cost = kBcryptCost);

// A hash of the given cost that no password matches, made without hashing anything: a fresh
// salt and a checksum bcrypt never produces (its last character carries bits an encoded checksum
// leaves zero). Checking a password against it costs what checking against a real hash of that
// cost does, so a login for an address without an account takes as long as a wrong password.
Result<std::string> BcryptUnmatchable(int cost = kBcryptCost);

// Success when the password matches; "$2a$", "$2b$" and "$2y$" hashes are understood.
Status BcryptVerify(std::string_view hash, std::string_view password);

}  // namespace keldra::crypto

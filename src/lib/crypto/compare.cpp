/*
 * Compares bytes through OpenSSL's CRYPTO_memcmp, which does not stop at the first difference.
 */
#include "lib/crypto/compare.h"

#include <openssl/crypto.h>

namespace keldra::crypto {

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace keldra::crypto

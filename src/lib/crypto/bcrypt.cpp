#include "lib/crypto/bcrypt.h"

#include <crypt.h>

#include <memory>

#include "lib/crypto/hmac.h"

namespace keldra::crypto {

namespace {

// Bytes a password may not hold: crypt() reads a C string, so a NUL would cut it short.
Status CheckPassword(std::string_view password) {
  if (password.size() > kBcryptMaxPasswordBytes) return Fail(kErrBcryptPasswordTooLong);
  if (password.find('\0') != std::string_view::npos) {
    return Fail(Error("bcrypt: password contains a NUL byte"));
  }
  return Ok();
}

bool IsBcryptSetting(std::string_view s) {
  return s.size() >= 7 && s[0] == '$' && s[1] == '2' &&
         (s[2] == 'a' || s[2] == 'b' || s[2] == 'y') && s[3] == '$';
}

// crypt_r with its ~32 KB of state on the heap: request threads have small stacks.
Result<std::string> Crypt(const std::string& password, const std::string& setting) {
  auto data = std::make_unique<crypt_data>();
  const char* out = crypt_r(password.c_str(), setting.c_str(), data.get());
  // Failures come back as null or as a short "*0"/"*1" marker, never as a hash.
  if (out == nullptr || out[0] != '$') return Fail(Error("bcrypt: hashing failed"));
  return std::string(out);
}

}  // namespace

Result<std::string> BcryptHash(std::string_view password, int cost) {
  if (auto st = CheckPassword(password); !st) return Fail(st.error());
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  // Null random bytes: libxcrypt draws the salt from the operating system's generator.
  if (crypt_gensalt_rn("$2b$", static_cast<unsigned long>(cost), nullptr, 0, setting,
                       sizeof setting) == nullptr) {
    return Fail(Error("bcrypt: making a salt failed"));
  }
  return Crypt(std::string(password), setting);
}

Result<std::string> BcryptUnmatchable(int cost) {
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  if (crypt_gensalt_rn("$2b$", static_cast<unsigned long>(cost), nullptr, 0, setting,
                       sizeof setting) == nullptr) {
    return Fail(Error("bcrypt: making a salt failed"));
  }
  // 23 bytes of checksum take 31 characters of bcrypt's base64 ("./A-Za-z0-9"), the last one
  // holding only 4 bits: its two low bits are always zero, so one ending in '/' (1) is never
  // computed.
  return std::string(setting) + std::string(30, '.') + "/";
}

Status BcryptVerify(std::string_view hash, std::string_view password) {
  // Anything but bcrypt would let crypt() pick a weaker method named by the stored text.
  if (!IsBcryptSetting(hash)) return Fail(kErrBcryptMismatch);
  if (!CheckPassword(password)) return Fail(kErrBcryptMismatch);
  auto computed = Crypt(std::string(password), std::string(hash));
  if (!computed || !ConstantTimeEqual(*computed, hash)) return Fail(kErrBcryptMismatch);
  return Ok();
}

}  // namespace keldra::crypto

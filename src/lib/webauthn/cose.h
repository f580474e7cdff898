#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "lib/base/result.h"

struct evp_pkey_st;

namespace keldra::webauthn {

// The COSE algorithms this relying party accepts, in the order it offers them.
inline constexpr std::int64_t kAlgES256 = -7;
inline constexpr std::int64_t kAlgEdDSA = -8;
inline constexpr std::int64_t kAlgRS256 = -257;
inline constexpr std::int64_t kSupportedAlgs[] = {kAlgES256, kAlgEdDSA, kAlgRS256};

// A credential public key decoded from its COSE_Key form (ES256 on P-256, EdDSA on Ed25519,
// RS256 with a modulus of at least 2048 bits).
class PublicKey {
 public:
  // Parses the CBOR-encoded COSE_Key. Key type, curve and algorithm must agree.
  static Result<PublicKey> Parse(std::string_view cose);

  std::int64_t Alg() const { return alg_; }
  // Checks signature over data as the key's algorithm defines it.
  Status Verify(std::string_view data, std::string_view signature) const;

 private:
  std::int64_t alg_ = 0;
  std::shared_ptr<evp_pkey_st> key_;
};

}  // namespace keldra::webauthn

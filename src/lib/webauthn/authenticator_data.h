#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base/result.h"

namespace keldra::webauthn {

// Flag bits of the authenticator data.
inline constexpr std::uint8_t kFlagUserPresent = 0x01;
inline constexpr std::uint8_t kFlagUserVerified = 0x04;
inline constexpr std::uint8_t kFlagBackupEligible = 0x08;
inline constexpr std::uint8_t kFlagBackupState = 0x10;
inline constexpr std::uint8_t kFlagAttestedData = 0x40;
inline constexpr std::uint8_t kFlagExtensions = 0x80;

// Credential ids longer than this are refused at registration.
inline constexpr std::size_t kMaxCredentialIDBytes = 1023;

struct AttestedCredential {
  std::string aaguid;         // 16 bytes
  std::string credential_id;  // raw bytes
  std::string public_key;     // the COSE_Key, CBOR-encoded as the authenticator sent it
};

struct AuthenticatorData {
  std::string raw;
  std::array<std::uint8_t, 32> rp_id_hash{};
  std::uint8_t flags = 0;
  std::uint32_t sign_count = 0;
  std::optional<AttestedCredential> attested;
  std::string extensions;  // CBOR, when the ED flag is set

  bool Has(std::uint8_t flag) const { return (flags & flag) != 0; }
};

// Splits authenticator data into its parts. The AT and ED flags must agree with what follows
// the fixed 37 bytes, and nothing may follow the last part.
Result<AuthenticatorData> ParseAuthenticatorData(std::string_view raw);

}  // namespace keldra::webauthn

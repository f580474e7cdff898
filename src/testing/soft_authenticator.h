#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

struct evp_pkey_st;

namespace keldra::testing {

// Bends one part of an answer at a time, so a test can show each check refusing it.
struct AuthenticatorTweaks {
  std::optional<std::string> type;       // clientDataJSON type
  std::optional<std::string> challenge;  // in place of the options' challenge
  std::optional<std::string> origin;     // in place of the origin given
  std::optional<std::string> rp_id;      // hashed into the authenticator data
  std::optional<std::uint8_t> flags;     // in place of UP|UV
  std::optional<std::uint32_t> sign_count;
  std::optional<std::string> user_handle;  // raw bytes
  std::optional<std::int64_t> cose_alg;    // the alg label written into the COSE key
  std::string format = "none";             // "none" or "packed" (self)
  bool bad_signature = false;
};

// A software WebAuthn authenticator with one discoverable credential: it answers creation and
// request options (in their JSON form) with the PublicKeyCredential JSON a browser would post.
class SoftAuthenticator {
 public:
  // alg: -7 (ES256), -8 (EdDSA) or -257 (RS256).
  explicit SoftAuthenticator(std::int64_t alg = -7);

  using Tweaks = AuthenticatorTweaks;

  // Makes the credential for the options' user and answers them.
  std::string Register(const nlohmann::json& options, const std::string& origin,
                       const Tweaks& tweaks = {});
  // Signs an assertion with the credential; the counter moves by one unless counting is off.
  std::string Assert(const nlohmann::json& options, const std::string& origin,
                     const Tweaks& tweaks = {});

  // The credential's public key as a COSE_Key.
  std::string CoseKey(std::optional<std::int64_t> alg_label = std::nullopt) const;
  // Raw authenticator data for rp_id with flags and count (and the credential when attested).
  std::string AuthData(const std::string& rp_id, std::uint8_t flags, std::uint32_t count,
                       bool attested, std::optional<std::int64_t> alg_label = std::nullopt) const;

  std::string credential_id;  // raw bytes
  std::string user_handle;    // raw bytes, set by Register
  std::uint32_t counter = 0;
  bool counting = true;

 private:
  std::string Sign(const std::string& data) const;

  std::int64_t alg_;
  std::shared_ptr<evp_pkey_st> key_;
};

}  // namespace keldra::testing

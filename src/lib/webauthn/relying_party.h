#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/base/result.h"
#include "lib/crypto/random.h"

namespace keldra::webauthn {

// A sign counter that did not move forward: the authenticator may have been cloned.
inline const Sentinel kErrSignCountBackwards{"the passkey's signature counter did not increase"};

struct CredentialFlags {
  bool user_present = false;
  bool user_verified = false;
  bool backup_eligible = false;
  bool backup_state = false;
};

// What a relying party keeps of a registered credential.
struct Credential {
  std::string id;                  // raw bytes
  std::string public_key;          // CBOR-encoded COSE_Key
  std::string attestation_type;    // "none" or "self"
  std::string attestation_format;  // "none" or "packed"
  std::vector<std::string> transports;
  CredentialFlags flags;
  std::string aaguid;  // 16 bytes
  std::uint32_t sign_count = 0;
};

// The stored form: byte fields in unpadded base64url. Reading it back is strict, so a damaged
// record is refused rather than half-used.
nlohmann::ordered_json CredentialJSON(const Credential& credential);
Result<Credential> ParseCredentialJSON(std::string_view text);

// An account as the ceremonies see it.
struct User {
  std::string id;  // the user handle, raw bytes
  std::string name;
  std::string display_name;
  std::vector<Credential> credentials;
};

// What a ceremony must remember between its begin and its finish.
struct SessionData {
  std::string challenge;  // unpadded base64url, as the browser echoes it
  std::string rp_id;
  std::string user_id;  // raw bytes; empty for a discoverable sign-in
  std::string user_verification;
};

struct Ceremony {
  // {"publicKey": {...}}: the creation or request options in their JSON form (byte values in
  // unpadded base64url).
  nlohmann::ordered_json options;
  SessionData session;
};

struct Config {
  std::string rp_id;
  std::string display_name;
  std::vector<std::string> origins;  // exact origins ("https://host:port") pages may use
};

// Given the raw credential id and user handle of an assertion, the account that owns it.
using UserLookup =
    std::function<Result<User>(std::string_view raw_id, std::string_view user_handle)>;

// The server side of WebAuthn registration and discoverable sign-in: options out, responses in,
// each response checked by the rules of WebAuthn Level 2 (and the backup flags of Level 3).
class RelyingParty {
 public:
  static Result<RelyingParty> New(Config config);

  const std::string& ID() const { return config_.rp_id; }

  // Creation options requiring a discoverable credential; the user's credentials are excluded.
  Result<Ceremony> BeginRegistration(const User& user, const crypto::RandomSource& random) const;
  // Checks the browser's PublicKeyCredential (JSON) against the session; attestation formats
  // "none" and "packed" without a certificate (self attestation).
  Result<Credential> FinishRegistration(const User& user, const SessionData& session,
                                        std::string_view response) const;

  // Request options that name no account and no credential.
  Result<Ceremony> BeginDiscoverableLogin(const crypto::RandomSource& random) const;
  // Checks an assertion; the result is the credential with its new counter and flags.
  Result<Credential> FinishDiscoverableLogin(const SessionData& session, std::string_view response,
                                             const UserLookup& lookup) const;

 private:
  explicit RelyingParty(Config config) : config_(std::move(config)) {}
  Status CheckClientData(std::string_view client_data_json, std::string_view type,
                         const SessionData& session) const;

  Config config_;
};

}  // namespace keldra::webauthn

/*
 * Runs both WebAuthn ceremonies for one site. Each begin method draws a random challenge and
 * returns browser options with a SessionData. The caller keeps that SessionData and hands it to
 * the matching finish method, since RelyingParty stores nothing between the two calls. A finish
 * method unpacks the JSON frame, checks the client data against the session, checks the
 * authenticator data, and only then returns a Credential for the caller to store. Binary values
 * are raw bytes inside the structs and unpadded base64url in JSON, and failures come back as
 * Result or Status values carrying a message.
 */
#include "lib/webauthn/relying_party.h"

#include <algorithm>

#include "lib/crypto/base64.h"
#include "lib/crypto/compare.h"
#include "lib/crypto/sha256.h"
#include "lib/record/lenient.h"
#include "lib/webauthn/authenticator_data.h"
#include "lib/webauthn/cbor.h"
#include "lib/webauthn/cose.h"

namespace keldra::webauthn {

namespace {

using Json = nlohmann::json;

// Random bytes per challenge; 32 bytes become 43 characters of unpadded base64url.
constexpr std::size_t kChallengeBytes = 32;
// 300000 ms is five minutes. The browser gets it in the options of both ceremonies; SessionData
// does not carry it.
constexpr int kTimeoutMs = 300000;
// Goes into both the options and the session, so CheckFlags judges the response by the same policy
// the browser was given.
constexpr std::string_view kUserVerification = "preferred";
// Limits how much of the browser-supplied transport list can end up in a stored record.
constexpr std::size_t kMaxTransports = 8;

// Returns the 32 raw hash bytes as a string, not hex, so that callers can append them directly to
// the authenticator data when they rebuild the signed message.
std::string Digest(std::string_view data) {
  const crypto::Sha256Digest d = crypto::Sha256(data);
  return std::string(reinterpret_cast<const char*>(d.data()), d.size());
}

// A text member; empty when it is absent or of another type (browser input is never trusted to
// have the types it should).
std::string TextMember(const Json& obj, const char* name) {
  // A wrong type and an absent member both come out as an empty string, so callers must treat
  // empty as a refusal or compare it with a non-empty value.
  return record::LenientMember<std::string>(obj, name);
}

// A member that must be unpadded base64url text.
Result<std::string> B64Member(const Json& obj, const char* name) {
  // Absent, non-string and undecodable members all turn into errors that name the member, so
  // callers can pass the message on unchanged.
  auto it = obj.find(name);
  if (it == obj.end() || !it->is_string()) return Failf("{} is missing", name);
  auto raw = crypto::Base64URLDecode(it->get_ref<const std::string&>());
  if (!raw) return Failf("{} is not base64url", name);
  return raw;
}

// Both fields own their data: the response object is moved out of the parsed body, and raw_id
// holds decoded bytes, ready to compare with Credential::id.
struct ParsedResponse {
  Json response;
  std::string raw_id;
};

// The common frame of a PublicKeyCredential in JSON: id and rawId agree, type is public-key.
Result<ParsedResponse> ParseCredentialResponse(std::string_view text) {
  // With exceptions turned off, bad input gives a discarded value instead of a throw, and the next
  // line tests for it.
  Json body = Json::parse(text, nullptr, false);
  if (body.is_discarded() || !body.is_object()) return Fail(Error("the response is not JSON"));
  if (TextMember(body, "type") != "public-key") return Fail(Error("type must be \"public-key\""));
  auto raw_id = B64Member(body, "rawId");
  if (!raw_id) return Fail(raw_id.error());
  auto id = B64Member(body, "id");
  // The decoded bytes are compared, not the text. A missing or undecodable id is reported with the
  // same message as a mismatch.
  if (!id || *id != *raw_id) return Fail(Error("id and rawId differ"));
  auto it = body.find("response");
  if (it == body.end() || !it->is_object()) return Fail(Error("response is missing"));
  return ParsedResponse{std::move(*it), std::move(*raw_id)};
}

// Applies the flag rules shared by both ceremonies. Sessions begun in this class carry
// "preferred", so a missing user-verified bit is refused only for a session that says "required".
Status CheckFlags(const AuthenticatorData& data, const SessionData& session) {
  if (!data.Has(kFlagUserPresent)) return Fail(Error("the user was not present"));
  if (session.user_verification == "required" && !data.Has(kFlagUserVerified)) {
    return Fail(Error("the user was not verified"));
  }
  // Backup state means the key is backed up now, which makes sense only for a key that may be
  // backed up. Flags 0x15, for example, hold present (0x01), verified (0x04) and backup state
  // (0x10) but not eligible (0x08), and are refused.
  if (data.Has(kFlagBackupState) && !data.Has(kFlagBackupEligible)) {
    return Fail(Error("backup state set on a credential that cannot be backed up"));
  }
  return Ok();
}

// The authenticator puts the SHA-256 of the relying party id at the start of its data, so the
// configured id is hashed before comparing. This std::equal form takes no end for the second
// range, so rp_id_hash must hold at least as many bytes as the digest.
Status CheckRPIDHash(const AuthenticatorData& data, std::string_view rp_id) {
  const crypto::Sha256Digest want = crypto::Sha256(rp_id);
  if (!std::equal(want.begin(), want.end(), data.rp_id_hash.begin())) {
    return Fail(Error("the passkey was made for another site"));
  }
  return Ok();
}

// Returns the encoded text, not the bytes. The same string goes into the options and the session,
// and CheckClientData later compares it as text with what the browser echoes.
Result<std::string> Challenge(const crypto::RandomSource& random) {
  auto bytes = crypto::RandomBytes(random, kChallengeBytes);
  if (!bytes) return Fail(Wrap("challenge", bytes.error()));
  return crypto::Base64URLEncode(*bytes);
}

// "packed" without x5c: signed by the credential key itself over authData || clientDataHash.
Status VerifyPackedSelf(const Cbor& statement, const PublicKey& key, std::string_view signed_data) {
  // Either member marks a signature made by something other than the credential key, which the
  // check below cannot judge, so it is refused before alg and sig are read.
  if (statement.Get("x5c") || statement.Get("ecdaaKeyId")) {
    return Fail(Error("packed attestation with a certificate is not supported"));
  }
  auto alg = statement.Get("alg");
  auto sig = statement.Get("sig");
  // A missing item and an item of the wrong CBOR type both end as nullopt, so one test covers all
  // four cases.
  std::optional<std::int64_t> alg_v = alg ? alg->Int() : std::nullopt;
  std::optional<std::string> sig_v = sig ? sig->Bytes() : std::nullopt;
  if (!alg_v || !sig_v) return Fail(Error("packed attestation lacks alg or sig"));
  // The statement's algorithm must be the key's own: a statement saying -7 beside a key whose
  // algorithm is -8 is refused before any signature work.
  if (*alg_v != key.Alg()) {
    return Fail(Error("packed self attestation uses another algorithm than the credential"));
  }
  if (auto ok = key.Verify(signed_data, *sig_v); !ok) {
    return Fail(Wrap("packed attestation", ok.error()));
  }
  return Ok();
}

}  // namespace

// Writes the record that ParseCredentialJSON reads, so a member renamed here must be renamed there
// too. The byte fields are encoded because raw bytes need not be valid UTF-8, which JSON text
// requires.
nlohmann::ordered_json CredentialJSON(const Credential& c) {
  nlohmann::ordered_json out;
  out["id"] = crypto::Base64URLEncode(c.id);
  out["public_key"] = crypto::Base64URLEncode(c.public_key);
  out["attestation_type"] = c.attestation_type;
  out["attestation_format"] = c.attestation_format;
  out["transports"] = c.transports;
  out["flags"] = nlohmann::ordered_json{{"user_present", c.flags.user_present},
                                        {"user_verified", c.flags.user_verified},
                                        {"backup_eligible", c.flags.backup_eligible},
                                        {"backup_state", c.flags.backup_state}};
  out["authenticator"] = nlohmann::ordered_json{{"aaguid", crypto::Base64URLEncode(c.aaguid)},
                                                {"sign_count", c.sign_count}};
  return out;
}

// Requires id and public_key. The other members fall back to defaults when absent, while most of
// those present with the wrong type make value() throw, which becomes a failure below.
Result<Credential> ParseCredentialJSON(std::string_view text) {
  Json j = Json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Fail(Error("credential record is not JSON"));
  // value() throws when a member cannot be converted or when its parent is not an object, for
  // example "flags": []. The handler keeps such a record from throwing into the caller.
  try {
    Credential c;
    auto id = B64Member(j, "id");
    auto key = B64Member(j, "public_key");
    if (!id || !key) return Fail(Error("credential record lacks its id or key"));
    c.id = std::move(*id);
    c.public_key = std::move(*key);
    c.attestation_type = j.value("attestation_type", "");
    c.attestation_format = j.value("attestation_format", "");
    c.transports = j.value("transports", std::vector<std::string>{});
    const Json flags = j.value("flags", Json::object());
    // Filled by position, so the order must follow the field order of CredentialFlags; swapping
    // two of these bools would still compile.
    c.flags = {flags.value("user_present", false), flags.value("user_verified", false),
               flags.value("backup_eligible", false), flags.value("backup_state", false)};
    const Json authenticator = j.value("authenticator", Json::object());
    // An absent or undecodable aaguid leaves the field empty and does not refuse the record.
    if (auto aaguid = B64Member(authenticator, "aaguid")) c.aaguid = std::move(*aaguid);
    c.sign_count = authenticator.value("sign_count", std::uint32_t{0});
    return c;
  } catch (const Json::exception& e) {
    return Failf("credential record: {}", e.what());
  }
}

// The constructor is private, so a configuration passes these checks before an object is built
// from it. Only the scheme prefix of an origin is checked, yet CheckClientData compares whole
// strings, so entries must be spelled as browsers send them, with no trailing slash.
Result<RelyingParty> RelyingParty::New(Config config) {
  if (config.rp_id.empty()) return Fail(Error("relying party id is empty"));
  if (config.origins.empty()) return Fail(Error("no allowed origin"));
  for (const std::string& origin : config.origins) {
    if (!origin.starts_with("https://") && !origin.starts_with("http://")) {
      return Failf("origin {} is not an http(s) origin", origin);
    }
  }
  return RelyingParty(std::move(config));
}

// Ties the browser's signed statement to this ceremony. Both finish methods call it, with
// "webauthn.create" or "webauthn.get", so a response from one kind of ceremony cannot complete the
// other.
Status RelyingParty::CheckClientData(std::string_view client_data_json, std::string_view type,
                                     const SessionData& session) const {
  // A ceremony belongs to the site it was begun for, whatever the response says.
  if (session.rp_id != config_.rp_id) return Fail(Error("the request was begun for another site"));
  Json cd = Json::parse(client_data_json, nullptr, false);
  if (cd.is_discarded() || !cd.is_object()) return Fail(Error("clientDataJSON is not JSON"));
  if (TextMember(cd, "type") != type) return Failf("clientDataJSON type is not {}", type);
  const std::string challenge = TextMember(cd, "challenge");
  // A missing or non-text challenge reads as empty and is refused here, so it can never match a
  // session whose own challenge is empty.
  if (challenge.empty() || !crypto::ConstantTimeEqual(challenge, session.challenge)) {
    return Fail(Error("the challenge belongs to another request"));
  }
  const std::string origin = TextMember(cd, "origin");
  // Exact comparison, port included. A missing origin reads as empty and cannot match, because New
  // accepts only entries that start with a scheme.
  if (std::find(config_.origins.begin(), config_.origins.end(), origin) == config_.origins.end()) {
    return Failf("origin {} is not allowed", origin);
  }
  // The member may be absent, but if present it must be the JSON value false; true, null and a
  // string such as "yes" are all refused.
  if (auto cross = cd.find("crossOrigin"); cross != cd.end() && *cross != false)
    return Fail(Error("cross-origin requests are not accepted"));
  return Ok();
}

// Builds the creation options and the session that FinishRegistration needs. The account is not
// changed.
Result<Ceremony> RelyingParty::BeginRegistration(const User& user,
                                                 const crypto::RandomSource& random) const {
  auto challenge = Challenge(random);
  if (!challenge) return Fail(challenge.error());
  nlohmann::ordered_json params = nlohmann::ordered_json::array();
  // The browser takes this list as an order of preference, so the order of kSupportedAlgs matters.
  for (std::int64_t alg : kSupportedAlgs) params.push_back({{"type", "public-key"}, {"alg", alg}});
  // Starting from array() gives [] rather than null for an account with no credentials.
  nlohmann::ordered_json exclude = nlohmann::ordered_json::array();
  for (const Credential& c : user.credentials) {
    nlohmann::ordered_json d{{"type", "public-key"}, {"id", crypto::Base64URLEncode(c.id)}};
    if (!c.transports.empty()) d["transports"] = c.transports;
    exclude.push_back(std::move(d));
  }
  nlohmann::ordered_json pk;
  pk["rp"] = {{"name", config_.display_name}, {"id", config_.rp_id}};
  pk["user"] = {{"name", user.name},
                {"displayName", user.display_name},
                {"id", crypto::Base64URLEncode(user.id)}};
  pk["challenge"] = *challenge;
  pk["pubKeyCredParams"] = std::move(params);
  pk["timeout"] = kTimeoutMs;
  pk["excludeCredentials"] = std::move(exclude);
  // Sign-in sends no credential ids, so the authenticator has to find the passkey by itself, which
  // needs a resident key. The boolean says the same to clients that do not know residentKey.
  pk["authenticatorSelection"] = {{"residentKey", "required"},
                                  {"requireResidentKey", true},
                                  {"userVerification", kUserVerification}};
  pk["attestation"] = "none";
  Ceremony out;
  out.options["publicKey"] = std::move(pk);
  // Filled by position in SessionData's field order. The user id stays as raw bytes here, although
  // the options above carry it encoded.
  out.session = {*challenge, config_.rp_id, user.id, std::string(kUserVerification)};
  return out;
}

// Checks go from the outer JSON frame inwards, and a Credential is returned only when all have
// passed. Nothing is stored: the caller adds the result to the account.
Result<Credential> RelyingParty::FinishRegistration(const User& user, const SessionData& session,
                                                    std::string_view text) const {
  auto parsed = ParseCredentialResponse(text);
  if (!parsed) return Fail(parsed.error());
  const Json& resp = parsed->response;
  auto client_data = B64Member(resp, "clientDataJSON");
  auto attestation = B64Member(resp, "attestationObject");
  if (!client_data) return Fail(client_data.error());
  if (!attestation) return Fail(attestation.error());
  // Keeps a ceremony begun for one account from adding its passkey to another.
  if (session.user_id != user.id) return Fail(Error("the request was begun for another account"));
  if (auto ok = CheckClientData(*client_data, "webauthn.create", session); !ok)
    return Fail(ok.error());

  auto object = Cbor::Decode(*attestation);
  if (!object) return Fail(Wrap("attestation object", object.error()));
  auto fmt = object->Get("fmt");
  auto auth_data_item = object->Get("authData");
  auto statement = object->Get("attStmt");
  std::optional<std::string> fmt_v = fmt ? fmt->Text() : std::nullopt;
  std::optional<std::string> auth_raw = auth_data_item ? auth_data_item->Bytes() : std::nullopt;
  if (!fmt_v || !auth_raw || !statement || !statement->IsMap()) {
    return Fail(Error("attestation object lacks fmt, authData or attStmt"));
  }
  auto data = ParseAuthenticatorData(*auth_raw);
  if (!data) return Fail(data.error());
  if (auto ok = CheckRPIDHash(*data, config_.rp_id); !ok) return Fail(ok.error());
  if (auto ok = CheckFlags(*data, session); !ok) return Fail(ok.error());
  if (!data->attested) return Fail(Error("no credential in the authenticator data"));
  const AttestedCredential& attested = *data->attested;
  // rawId comes from the JSON around the authenticator data, so it has to agree with the id inside
  // before that id is stored.
  if (attested.credential_id != parsed->raw_id) {
    return Fail(Error("the credential id differs from the authenticator's"));
  }
  // Parsing now refuses an unsupported or malformed key at registration, instead of leaving a
  // record that no sign-in could use.
  auto key = PublicKey::Parse(attested.public_key);
  if (!key) return Fail(key.error());

  Credential cred;
  if (*fmt_v == "none") {
    // The "none" format promises an empty statement map, so a map with entries is refused rather
    // than ignored.
    if (statement->MapSize() != 0u) return Fail(Error("\"none\" attestation carries a statement"));
    cred.attestation_type = "none";
  } else if (*fmt_v == "packed") {
    // The signature covers the authenticator data followed by the hash of the client data, both as
    // received. Re-serialising the JSON could change its bytes and break the check.
    if (auto ok = VerifyPackedSelf(*statement, *key, *auth_raw + Digest(*client_data)); !ok) {
      return Fail(ok.error());
    }
    cred.attestation_type = "self";
  } else {
    return Failf("unsupported attestation format \"{}\"", *fmt_v);
  }
  // Only the list in user is searched, so the caller must pass the account's current credentials.
  for (const Credential& existing : user.credentials) {
    if (existing.id == attested.credential_id) {
      return Fail(Error("this passkey is already registered"));
    }
  }
  cred.id = attested.credential_id;
  cred.public_key = attested.public_key;
  cred.attestation_format = *fmt_v;
  // Transports are a hint for later options, so entries that are not text, exceed 32 bytes or come
  // after the eighth kept one are dropped without failing the registration.
  if (auto it = resp.find("transports"); it != resp.end() && it->is_array()) {
    for (const Json& t : *it) {
      if (t.is_string() && cred.transports.size() < kMaxTransports &&
          t.get_ref<const std::string&>().size() <= 32) {
        cred.transports.push_back(t.get<std::string>());
      }
    }
  }
  cred.flags = {data->Has(kFlagUserPresent), data->Has(kFlagUserVerified),
                data->Has(kFlagBackupEligible), data->Has(kFlagBackupState)};
  cred.aaguid = attested.aaguid;
  cred.sign_count = data->sign_count;
  return cred;
}

// Names no account, so the session's user id stays empty; the account comes from the user handle
// in the response.
Result<Ceremony> RelyingParty::BeginDiscoverableLogin(const crypto::RandomSource& random) const {
  auto challenge = Challenge(random);
  if (!challenge) return Fail(challenge.error());
  nlohmann::ordered_json pk;
  pk["challenge"] = *challenge;
  pk["timeout"] = kTimeoutMs;
  pk["rpId"] = config_.rp_id;
  pk["userVerification"] = kUserVerification;
  Ceremony out;
  out.options["publicKey"] = std::move(pk);
  out.session = {*challenge, config_.rp_id, "", std::string(kUserVerification)};
  return out;
}

// Finds the account and its stored key first, then checks client data, authenticator data,
// signature and counter in that order.
Result<Credential> RelyingParty::FinishDiscoverableLogin(const SessionData& session,
                                                         std::string_view text,
                                                         const UserLookup& lookup) const {
  auto parsed = ParseCredentialResponse(text);
  if (!parsed) return Fail(parsed.error());
  const Json& resp = parsed->response;
  auto client_data = B64Member(resp, "clientDataJSON");
  auto auth_raw = B64Member(resp, "authenticatorData");
  auto signature = B64Member(resp, "signature");
  auto handle = B64Member(resp, "userHandle");
  if (!client_data) return Fail(client_data.error());
  if (!auth_raw) return Fail(auth_raw.error());
  if (!signature) return Fail(signature.error());
  // With no account named in the options, the handle is what identifies the user, so an empty one
  // is refused before the lookup.
  if (!handle || handle->empty()) return Fail(Error("the passkey sent no user handle"));

  // At this point nothing in the response has been verified, so lookup should only read and must
  // not treat the account as signed in.
  auto user = lookup(parsed->raw_id, *handle);
  if (!user) return Fail(user.error());
  // Checked here so that the result does not depend on lookup having compared the handle itself.
  if (!crypto::ConstantTimeEqual(user->id, *handle)) {
    return Fail(Error("the user handle belongs to another account"));
  }
  // stored points into user->credentials, so user has to outlive it and its list must not change
  // until the copy below.
  auto stored = std::find_if(user->credentials.begin(), user->credentials.end(),
                             [&](const Credential& c) { return c.id == parsed->raw_id; });
  if (stored == user->credentials.end()) {
    return Fail(Error("the passkey is not registered to this account"));
  }
  if (auto ok = CheckClientData(*client_data, "webauthn.get", session); !ok)
    return Fail(ok.error());
  auto data = ParseAuthenticatorData(*auth_raw);
  if (!data) return Fail(data.error());
  if (auto ok = CheckRPIDHash(*data, config_.rp_id); !ok) return Fail(ok.error());
  if (auto ok = CheckFlags(*data, session); !ok) return Fail(ok.error());
  // Eligibility is fixed when a passkey is created, so a difference in either direction is
  // refused. Backup state may change and is updated below.
  if (data->Has(kFlagBackupEligible) != stored->flags.backup_eligible) {
    return Fail(Error("the passkey's backup eligibility changed"));
  }
  auto key = PublicKey::Parse(stored->public_key);
  if (!key) return Fail(key.error());
  // Uses the key stored at registration, never one from the response. It runs before the counter
  // test, so only a correctly signed count can raise the counter error.
  if (auto ok = key->Verify(*auth_raw + Digest(*client_data), *signature); !ok) {
    return Fail(ok.error());
  }
  // A counter of 0 on both sides means the authenticator keeps none; otherwise it must grow.
  if ((data->sign_count != 0 || stored->sign_count != 0) &&
      data->sign_count <= stored->sign_count) {
    // WrapAs keeps the sentinel's identity, so callers can test for this case with Is(), while the
    // text adds both counts, for example "(stored 5, received 5)".
    return Fail(WrapAs(kErrSignCountBackwards,
                       fmt::format("{} (stored {}, received {})", kErrSignCountBackwards.Message(),
                                   stored->sign_count, data->sign_count),
                       Error(kErrSignCountBackwards)));
  }
  // A changed copy; the stored record is untouched. The caller must save it, or the next sign-in
  // is compared with the old counter. backup_eligible needs no update, having just been checked as
  // equal.
  Credential out = *stored;
  out.sign_count = data->sign_count;
  out.flags.user_present = data->Has(kFlagUserPresent);
  out.flags.user_verified = data->Has(kFlagUserVerified);
  out.flags.backup_state = data->Has(kFlagBackupState);
  return out;
}

}  // namespace keldra::webauthn

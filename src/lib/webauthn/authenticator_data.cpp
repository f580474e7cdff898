/*
 * Cuts authenticator data into a fixed header, an optional attested credential and optional
 * extensions. The view `rest` shrinks from the front as parts are taken, so the order of the
 * blocks below is the order of the bytes. Whatever is still in it at the end is an error.
 */
#include "lib/webauthn/authenticator_data.h"

#include <cstring>

#include "lib/webauthn/cbor.h"

namespace keldra::webauthn {

namespace {

constexpr std::size_t kFixedLength = 37;  // rpIdHash, flags, signCount
constexpr std::size_t kAAGUIDLength = 16;

// The caller must have checked that b holds n bytes, and n may be at most 4; the bytes 0x01 0x02
// give 258.
std::uint32_t BigEndian(std::string_view b, std::size_t n) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v = (v << 8) | static_cast<std::uint8_t>(b[i]);
  return v;
}

}  // namespace

Result<AuthenticatorData> ParseAuthenticatorData(std::string_view raw) {
  if (raw.size() < kFixedLength) {
    return Failf("authenticator data too short ({} bytes)", raw.size());
  }
  AuthenticatorData out;
  out.raw = std::string(raw);
  std::memcpy(out.rp_id_hash.data(), raw.data(), 32);
  out.flags = static_cast<std::uint8_t>(raw[32]);
  // The hash fills bytes 0 to 31, the flags byte 32 and the counter bytes 33 to 36, which makes
  // 37.
  out.sign_count = BigEndian(raw.substr(33), 4);
  std::string_view rest = raw.substr(kFixedLength);

  if (out.Has(kFlagAttestedData)) {
    if (rest.size() < kAAGUIDLength + 2) return Fail(Error("attested credential data truncated"));
    AttestedCredential cred;
    cred.aaguid = std::string(rest.substr(0, kAAGUIDLength));
    const std::size_t id_length = BigEndian(rest.substr(kAAGUIDLength), 2);
    rest.remove_prefix(kAAGUIDLength + 2);
    if (id_length > kMaxCredentialIDBytes) {
      return Failf("credential id too long ({} bytes)", id_length);
    }
    if (id_length == 0 || rest.size() < id_length) {
      return Fail(Error("attested credential data truncated"));
    }
    cred.credential_id = std::string(rest.substr(0, id_length));
    rest.remove_prefix(id_length);
    // The key has no length field in front of it, so its end is found by walking the CBOR item;
    // extensions may follow directly.
    auto key_length = CborItemLength(rest);
    if (!key_length) return Fail(Wrap("credential public key", key_length.error()));
    cred.public_key = std::string(rest.substr(0, *key_length));
    rest.remove_prefix(*key_length);
    out.attested = std::move(cred);
  }

  if (out.Has(kFlagExtensions)) {
    // Decode insists on one item that spans all of rest, so trailing bytes fail here and rest can
    // be emptied afterwards.
    auto ext = Cbor::Decode(rest);
    if (!ext) return Fail(Wrap("authenticator extensions", ext.error()));
    if (!ext->IsMap()) return Fail(Error("authenticator extensions are not a map"));
    out.extensions = std::string(rest);
    rest = {};
  }
  if (!rest.empty()) return Failf("{} unexpected bytes after the authenticator data", rest.size());
  return out;
}

}  // namespace keldra::webauthn

/*
 * Plays both WebAuthn ceremonies in memory with a real OpenSSL key pair, so that a test gets
 * answers whose signatures verify unless a tweak spoils them. Both read the options and build
 * client data and authenticator data; Assert, and Register for the packed format, sign the latter
 * followed by the SHA-256 of the former. CBOR maps are built with libcbor and consumed by
 * Serialize. Key and credential id are fixed at construction, while the user handle set by
 * Register and the counter moved by Assert carry over between calls, so register first.
 */
#include "testing/soft_authenticator.h"

#include <cbor.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <stdexcept>
#include <vector>

#include "lib/crypto/base64.h"
#include "lib/crypto/sha256.h"

namespace keldra::testing {

namespace {

using Json = nlohmann::json;

// Takes over the caller's reference to item: the bytes are copied out, then both the buffer and
// the tree are released, so item must not be used afterwards.
std::string Serialize(cbor_item_t* item) {
  unsigned char* buffer = nullptr;
  size_t size = 0;
  const size_t length = cbor_serialize_alloc(item, &buffer, &size);
  std::string out(reinterpret_cast<char*>(buffer), length);
  free(buffer);
  cbor_decref(&item);
  return out;
}

// CBOR stores a negative v as the unsigned number -1 - v: -7 is written as 6 and -257 as 256.
cbor_item_t* Int(std::int64_t v) {
  if (v >= 0) return cbor_build_uint64(static_cast<std::uint64_t>(v));
  return cbor_build_negint64(static_cast<std::uint64_t>(-1 - v));
}

cbor_item_t* Bytes(const std::string& b) {
  return cbor_build_bytestring(reinterpret_cast<cbor_data>(b.data()), b.size());
}

// cbor_map_add takes references of its own, so cbor_move gives up the builder's; the map is then
// the sole owner and freeing it frees both.
void Put(cbor_item_t* map, cbor_item_t* key, cbor_item_t* value) {
  cbor_map_add(map, cbor_pair{.key = cbor_move(key), .value = cbor_move(value)});
}

std::string Digest(const std::string& data) {
  auto d = crypto::Sha256(data);
  return std::string(reinterpret_cast<const char*>(d.data()), d.size());
}

// Keeps the low n bytes, most significant first: 258 in 4 bytes is 00 00 01 02.
std::string BigEndian(std::uint64_t v, int n) {
  std::string out(n, '\0');
  for (int i = n - 1; i >= 0; --i, v >>= 8) out[i] = static_cast<char>(v & 0xff);
  return out;
}

std::string B64(const std::string& s) { return crypto::Base64URLEncode(s); }

std::string ClientData(const std::string& type, const std::string& challenge,
                       const std::string& origin) {
  return Json{{"type", type}, {"challenge", challenge}, {"origin", origin}, {"crossOrigin", false}}
      .dump();
}

}  // namespace

SoftAuthenticator::SoftAuthenticator(std::int64_t alg) : alg_(alg) {
  EVP_PKEY* key = nullptr;
  if (alg == -7) key = EVP_EC_gen("P-256");
  if (alg == -8) key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  if (alg == -257) key = EVP_RSA_gen(2048);
  if (key == nullptr) throw std::runtime_error("soft authenticator: no key");
  key_ = std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free);
  // Hashing the key's address gives 16 bytes that differ between keys alive at the same time.
  credential_id =
      Digest("credential " + std::to_string(reinterpret_cast<std::uintptr_t>(key))).substr(0, 16);
}

std::string SoftAuthenticator::CoseKey(std::optional<std::int64_t> alg_label) const {
  // Five is the capacity, which only the P-256 key fills; the encoded header counts the pairs
  // added, so the other keys come out as maps of four.
  cbor_item_t* map = cbor_new_definite_map(5);
  const std::int64_t alg = alg_label.value_or(alg_);
  if (alg_ == -7) {
    unsigned char point[65];
    size_t len = 0;
    EVP_PKEY_get_octet_string_param(key_.get(), OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &len);
    std::string p(reinterpret_cast<char*>(point), len);
    Put(map, Int(1), Int(2));
    Put(map, Int(3), Int(alg));
    Put(map, Int(-1), Int(1));
    // The point is 0x04, then 32 bytes of X and 32 of Y, hence offsets 1 and 33.
    Put(map, Int(-2), Bytes(p.substr(1, 32)));
    Put(map, Int(-3), Bytes(p.substr(33, 32)));
  } else if (alg_ == -8) {
    unsigned char raw[32];
    size_t len = sizeof raw;
    EVP_PKEY_get_raw_public_key(key_.get(), raw, &len);
    Put(map, Int(1), Int(1));
    Put(map, Int(3), Int(alg));
    Put(map, Int(-1), Int(6));
    Put(map, Int(-2), Bytes(std::string(reinterpret_cast<char*>(raw), len)));
  } else {
    BIGNUM* n = nullptr;
    BIGNUM* e = nullptr;
    EVP_PKEY_get_bn_param(key_.get(), OSSL_PKEY_PARAM_RSA_N, &n);
    EVP_PKEY_get_bn_param(key_.get(), OSSL_PKEY_PARAM_RSA_E, &e);
    std::string nb(BN_num_bytes(n), '\0');
    std::string eb(BN_num_bytes(e), '\0');
    BN_bn2bin(n, reinterpret_cast<unsigned char*>(nb.data()));
    BN_bn2bin(e, reinterpret_cast<unsigned char*>(eb.data()));
    BN_free(n);
    BN_free(e);
    Put(map, Int(1), Int(3));
    Put(map, Int(3), Int(alg));
    Put(map, Int(-1), Bytes(nb));
    Put(map, Int(-2), Bytes(eb));
  }
  return Serialize(map);
}

std::string SoftAuthenticator::AuthData(const std::string& rp_id, std::uint8_t flags,
                                        std::uint32_t count, bool attested,
                                        std::optional<std::int64_t> alg_label) const {
  std::string out = Digest(rp_id);
  // Bit 0x40 announces the credential data that follows, so 0x05 becomes 0x45; it is set even over
  // tweaked flags. Without that data the result is 37 bytes: 32 of hash, 1 of flags, 4 of count.
  out += static_cast<char>(attested ? (flags | 0x40) : flags);
  out += BigEndian(count, 4);
  if (attested) {
    out += std::string(16, '\x01');  // aaguid
    out += BigEndian(credential_id.size(), 2);
    out += credential_id;
    out += CoseKey(alg_label);
  }
  return out;
}

std::string SoftAuthenticator::Sign(const std::string& data) const {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // Ed25519 hashes the message itself, and OpenSSL requires a null digest for it.
  const EVP_MD* md = alg_ == -8 ? nullptr : EVP_sha256();
  size_t len = 0;
  EVP_DigestSignInit(ctx, nullptr, md, nullptr, key_.get());
  EVP_DigestSign(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(data.data()),
                 data.size());
  std::string sig(len, '\0');
  EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                 reinterpret_cast<const unsigned char*>(data.data()), data.size());
  EVP_MD_CTX_free(ctx);
  // The first call gave only an upper bound: a DER-encoded ECDSA signature varies in length, and
  // the unused tail must go.
  sig.resize(len);
  return sig;
}

std::string SoftAuthenticator::Register(const Json& options, const std::string& origin,
                                        const Tweaks& t) {
  const Json& pk = options.at("publicKey");
  auto handle = crypto::Base64URLDecode(pk.at("user").at("id").get<std::string>());
  user_handle = handle ? *handle : "";
  const std::string rp_id = t.rp_id.value_or(pk.at("rp").at("id").get<std::string>());
  const std::string client_data = ClientData(
      t.type.value_or("webauthn.create"),
      t.challenge.value_or(pk.at("challenge").get<std::string>()), t.origin.value_or(origin));
  const std::string auth_data =
      AuthData(rp_id, t.flags.value_or(0x05), t.sign_count.value_or(counter), true, t.cose_alg);
  cbor_item_t* statement = cbor_new_definite_map(2);
  if (t.format == "packed") {
    std::string sig = Sign(auth_data + Digest(client_data));
    if (t.bad_signature) sig[sig.size() / 2] ^= 1;
    // The real algorithm, even when cose_alg has put another label in the key, so a test can make
    // the two disagree.
    Put(statement, cbor_build_string("alg"), Int(alg_));
    Put(statement, cbor_build_string("sig"), Bytes(sig));
  }
  cbor_item_t* object = cbor_new_definite_map(3);
  Put(object, cbor_build_string("fmt"), cbor_build_string(t.format.c_str()));
  Put(object, cbor_build_string("attStmt"), statement);
  Put(object, cbor_build_string("authData"), Bytes(auth_data));
  return Json{{"id", B64(credential_id)},
              {"rawId", B64(credential_id)},
              {"type", "public-key"},
              {"response",
               {{"clientDataJSON", B64(client_data)},
                {"attestationObject", B64(Serialize(object))},
                {"transports", {"internal"}}}}}
      .dump();
}

std::string SoftAuthenticator::Assert(const Json& options, const std::string& origin,
                                      const Tweaks& t) {
  const Json& pk = options.at("publicKey");
  // Moves before the authenticator data is built, so the first assertion after construction
  // reports 1; a sign_count tweak changes the reported number but not this step.
  if (counting) ++counter;
  const std::string rp_id = t.rp_id.value_or(pk.at("rpId").get<std::string>());
  const std::string client_data = ClientData(
      t.type.value_or("webauthn.get"), t.challenge.value_or(pk.at("challenge").get<std::string>()),
      t.origin.value_or(origin));
  const std::string auth_data =
      AuthData(rp_id, t.flags.value_or(0x05), t.sign_count.value_or(counter), false);
  std::string sig = Sign(auth_data + Digest(client_data));
  if (t.bad_signature) sig[sig.size() / 2] ^= 1;
  return Json{{"id", B64(credential_id)},
              {"rawId", B64(credential_id)},
              {"type", "public-key"},
              {"response",
               {{"clientDataJSON", B64(client_data)},
                {"authenticatorData", B64(auth_data)},
                {"signature", B64(sig)},
                {"userHandle", B64(t.user_handle.value_or(user_handle))}}}}
      .dump();
}

}  // namespace keldra::testing

/*
 * Builds OpenSSL public keys from COSE_Key maps and verifies signatures with them.
 * PublicKey::Parse decodes the map, chooses a builder by algorithm and key type together, and
 * stores the key it returns; Verify then works from that key and algorithm alone. The builders
 * check their own fields before calling OpenSSL, and the resulting pointer goes through Own into
 * shared ownership. Where OpenSSL refuses something, its per-thread error queue is cleared so that
 * stale errors do not surface in a later, unrelated call.
 */
#include "lib/webauthn/cose.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include "lib/webauthn/cbor.h"

namespace keldra::webauthn {

namespace {

// COSE_Key labels and values (RFC 9052/9053).
constexpr std::int64_t kLabelKty = 1;
constexpr std::int64_t kLabelAlg = 3;
// The labels -1 and -2 depend on the key type: curve and x coordinate for EC2 and OKP keys,
// modulus and exponent for RSA.
constexpr std::int64_t kLabelCrvOrN = -1;
constexpr std::int64_t kLabelXOrE = -2;
constexpr std::int64_t kLabelY = -3;
constexpr std::int64_t kKtyOKP = 1;
constexpr std::int64_t kKtyEC2 = 2;
constexpr std::int64_t kKtyRSA = 3;
constexpr std::int64_t kCrvP256 = 1;
constexpr std::int64_t kCrvEd25519 = 6;

using Pkey = std::shared_ptr<EVP_PKEY>;

// Takes ownership of what OpenSSL made; none means it refused the key.
Result<Pkey> Own(EVP_PKEY* key) {
  if (key == nullptr) {
    ERR_clear_error();
    return Fail(Error("the public key is not valid"));
  }
  return Pkey(key, EVP_PKEY_free);
}

// Gives none both for an absent label and for a value that is not a byte string, so callers need
// one check.
std::optional<std::string> BytesAt(const Cbor& map, std::int64_t label) {
  auto item = map.Get(label);
  return item ? item->Bytes() : std::nullopt;
}

// The builder remains the caller's to free. It may hold pointers to the pushed data until
// OSSL_PARAM_BLD_to_param copies it, so strings and BIGNUMs must live until this call.
Result<Pkey> FromParams(const char* type, OSSL_PARAM_BLD* bld) {
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr);
  EVP_PKEY* key = nullptr;
  const bool ok = params != nullptr && ctx != nullptr && EVP_PKEY_fromdata_init(ctx) == 1 &&
                  EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params) == 1;
  // Both free functions accept null, so a failure at any step above can share this cleanup.
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  return Own(ok ? key : nullptr);
}

Result<Pkey> EC2Key(const Cbor& map) {
  auto crv = map.Get(kLabelCrvOrN);
  if (!crv || crv->Int() != kCrvP256) return Fail(Error("ES256 key is not on the P-256 curve"));
  std::optional<std::string> xb = BytesAt(map, kLabelXOrE);
  std::optional<std::string> yb = BytesAt(map, kLabelY);
  if (!xb || !yb || xb->size() != 32 || yb->size() != 32) {
    return Fail(Error("ES256 key coordinates must be 32 bytes each"));
  }
  // 0x04 marks an uncompressed point, followed by x and y, 65 bytes in all. The size check above
  // tests each coordinate because 31 + 33 bytes would add up as well but split in the wrong place.
  std::string point = "\x04" + *xb + *yb;
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0);
  OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
  auto key = FromParams("EC", bld);
  OSSL_PARAM_BLD_free(bld);
  if (!key) return key;
  // fromdata takes the point as given; a point off the curve must not reach a verify.
  EVP_PKEY_CTX* check = EVP_PKEY_CTX_new_from_pkey(nullptr, key->get(), nullptr);
  const bool on_curve = check != nullptr && EVP_PKEY_public_check(check) == 1;
  EVP_PKEY_CTX_free(check);
  if (!on_curve) {
    ERR_clear_error();
    return Fail(Error("ES256 key is not a point on P-256"));
  }
  return key;
}

Result<Pkey> OKPKey(const Cbor& map) {
  auto crv = map.Get(kLabelCrvOrN);
  if (!crv || crv->Int() != kCrvEd25519) return Fail(Error("EdDSA key is not an Ed25519 key"));
  std::optional<std::string> xb = BytesAt(map, kLabelXOrE);
  if (!xb || xb->size() != 32) return Fail(Error("Ed25519 key must be 32 bytes"));
  return Own(EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(xb->data()), xb->size()));
}

Result<Pkey> RSAKey(const Cbor& map) {
  std::optional<std::string> nb = BytesAt(map, kLabelCrvOrN);
  std::optional<std::string> eb = BytesAt(map, kLabelXOrE);
  // The exponent may take up to 8 bytes; the usual 65537 needs three.
  if (!nb || !eb || nb->empty() || eb->empty() || eb->size() > 8) {
    return Fail(Error("RS256 key needs a modulus and an exponent"));
  }
  BIGNUM* bn_n = BN_bin2bn(reinterpret_cast<const unsigned char*>(nb->data()),
                           static_cast<int>(nb->size()), nullptr);
  BIGNUM* bn_e = BN_bin2bn(reinterpret_cast<const unsigned char*>(eb->data()),
                           static_cast<int>(eb->size()), nullptr);
  // This preset error is the answer when the branch below is skipped, which includes a failed
  // BIGNUM conversion.
  Result<Pkey> key = Fail(Error("RS256 modulus must have at least 2048 bits"));
  // The bits are counted from the highest one set, so leading zero bytes do not help: 256 bytes
  // starting with 0x00 give at most 2040 bits and are refused.
  if (bn_n != nullptr && bn_e != nullptr && BN_num_bits(bn_n) >= 2048) {
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, bn_n);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, bn_e);
    key = FromParams("RSA", bld);
    OSSL_PARAM_BLD_free(bld);
  }
  // Freed after FromParams, because the builder refers to both numbers until then.
  BN_free(bn_n);
  BN_free(bn_e);
  return key;
}

}  // namespace

Result<PublicKey> PublicKey::Parse(std::string_view cose) {
  auto map = Cbor::Decode(cose);
  if (!map) return Fail(Wrap("credential public key", map.error()));
  if (!map->IsMap()) return Fail(Error("credential public key is not a COSE key"));
  auto kty = map->Get(kLabelKty);
  auto alg = map->Get(kLabelAlg);
  std::optional<std::int64_t> kty_v = kty ? kty->Int() : std::nullopt;
  std::optional<std::int64_t> alg_v = alg ? alg->Int() : std::nullopt;
  if (!kty_v || !alg_v) return Fail(Error("COSE key lacks its key type or algorithm"));
  const std::int64_t alg_n = *alg_v;
  const std::int64_t kty_n = *kty_v;
  Result<Pkey> key = Fail(Error(""));
  // Testing the pair stops a key from naming one algorithm while carrying another type: ES256 with
  // an RSA key type ends in the unsupported branch.
  if (alg_n == kAlgES256 && kty_n == kKtyEC2) {
    key = EC2Key(*map);
  } else if (alg_n == kAlgEdDSA && kty_n == kKtyOKP) {
    key = OKPKey(*map);
  } else if (alg_n == kAlgRS256 && kty_n == kKtyRSA) {
    key = RSAKey(*map);
  } else {
    return Failf("unsupported COSE algorithm {} (key type {})", alg_n, kty_n);
  }
  if (!key) return Fail(key.error());
  PublicKey out;
  out.alg_ = alg_n;
  out.key_ = std::move(*key);
  return out;
}

Status PublicKey::Verify(std::string_view data, std::string_view signature) const {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // EdDSA signs the message itself; the other two sign its SHA-256.
  const EVP_MD* md = alg_ == kAlgEdDSA ? nullptr : EVP_sha256();
  // Ed25519 needs the one-shot EVP_DigestVerify, as it has no incremental form. For ES256 OpenSSL
  // expects the signature in DER. Just the return value 1 counts as success, since a mismatch
  // gives 0 and other errors may be negative.
  const bool ok =
      ctx != nullptr && EVP_DigestVerifyInit(ctx, nullptr, md, nullptr, key_.get()) == 1 &&
      EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature.data()),
                       signature.size(), reinterpret_cast<const unsigned char*>(data.data()),
                       data.size()) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok) {
    ERR_clear_error();
    return Fail(Error("the signature does not verify"));
  }
  return Ok();
}

}  // namespace keldra::webauthn

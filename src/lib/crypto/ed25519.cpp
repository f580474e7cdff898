/*
 * Makes, uses and checks Ed25519 keys held as raw bytes, building a fresh OpenSSL key object for
 * each call. Generation and signing both go from the 32-byte seed through FromSeed to PublicOf,
 * which derives the public half. Verification needs only the public key. No state is kept between
 * calls, and the smart pointers free the OpenSSL objects on each return path.
 */
#include "lib/crypto/ed25519.h"

#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <span>

namespace keldra::crypto {

namespace {

using PKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

const unsigned char* Bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// Gives a null pointer when OpenSSL refuses the seed, so callers test the result before using it.
PKey FromSeed(std::string_view seed) {
  return PKey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, Bytes(seed), seed.size()),
              EVP_PKEY_free);
}

Result<std::string> PublicOf(const EVP_PKEY* key) {
  std::string pub(kEd25519PublicKeySize, '\0');
  std::size_t len = pub.size();
  // len goes in as the room available and comes back as the bytes written.
  if (EVP_PKEY_get_raw_public_key(key, reinterpret_cast<unsigned char*>(pub.data()), &len) != 1 ||
      len != kEd25519PublicKeySize) {
    return Fail(Error(OpenSSLError("ed25519: cannot read the public key")));
  }
  return pub;
}

}  // namespace

Result<Ed25519KeyPair> GenerateEd25519(const RandomSource& random) {
  auto seed = RandomBytes(random, 32);
  if (!seed) return Fail(seed.error());
  PKey key = FromSeed(*seed);
  if (!key) return Fail(Error(OpenSSLError("ed25519: cannot make a key")));
  auto pub = PublicOf(key.get());
  if (!pub) return Fail(pub.error());
  // 32 bytes of seed and 32 of public key make the 64 that Ed25519Sign splits at offset 32.
  return Ed25519KeyPair{.private_key = *seed + *pub, .public_key = *pub};
}

Result<std::string> Ed25519Sign(std::string_view private_key, std::string_view message) {
  if (private_key.size() != kEd25519PrivateKeySize) {
    return Fail(Error("ed25519: the private key must be 64 bytes"));
  }
  PKey key = FromSeed(private_key.substr(0, 32));
  if (!key) return Fail(Error(OpenSSLError("ed25519: cannot load the private key")));
  auto pub = PublicOf(key.get());
  if (!pub) return Fail(pub.error());
  if (*pub != private_key.substr(32)) {
    return Fail(Error("ed25519: the private key does not match its public half"));
  }
  MdCtx ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::string sig(kEd25519SignatureSize, '\0');
  std::size_t len = sig.size();
  // No digest is named because Ed25519 does its own hashing. For the same reason the message goes
  // in whole, through the one-shot call.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len, Bytes(message),
                     message.size()) != 1) {
    return Fail(Error(OpenSSLError("ed25519: signing failed")));
  }
  sig.resize(len);
  return sig;
}

bool Ed25519Verify(std::string_view public_key, std::string_view message,
                   std::string_view signature) {
  if (public_key.size() != kEd25519PublicKeySize || signature.size() != kEd25519SignatureSize) {
    return false;
  }
  PKey key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, Bytes(public_key), public_key.size()),
      EVP_PKEY_free);
  MdCtx ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!key || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
    return false;
  }
  // OpenSSL returns 0 for a wrong signature and may return a negative value for other errors, so
  // only exactly 1 counts as valid.
  return EVP_DigestVerify(ctx.get(), Bytes(signature), signature.size(), Bytes(message),
                          message.size()) == 1;
}

}  // namespace keldra::crypto

#include "platform/secretbox/secretbox.h"

#include <gtest/gtest.h>

#include <set>

#include "lib/crypto/aes_gcm.h"
#include "lib/crypto/base64.h"

namespace keldra::platform::secretbox {
namespace {

crypto::RandomSource CountingNonce() {
  return [](std::span<std::uint8_t> out) {
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(i);
    return Ok();
  };
}

// Other nodes open what this node seals, so the exact bytes are pinned: key = SHA-256 of
// "keldra/seal" + label + ":" + secret, AES-256-GCM with the label as additional data, base64
// of nonce || ciphertext || tag. Values computed with an independent AES-GCM implementation.
TEST(SecretboxTest, FixedNonceGivesKnownText) {
  struct Case {
    std::string plaintext, text;
  } cases[] = {
      {"hello, node", "AAECAwQFBgcICQoLKoHVeF+SFEQsWf5xLvEAezsnvlY6yG4Q//cY"},
      {"", "AAECAwQFBgcICQoLUaqkEo3kR96qI+0Ldo7MTg=="},
  };
  for (const auto& c : cases) {
    auto sealed = Seal(kPurposeCAKey, "cluster-secret", c.plaintext, CountingNonce());
    ASSERT_TRUE(sealed) << sealed.error().Message();
    EXPECT_EQ(*sealed, c.text);
    auto opened = Open(kPurposeCAKey, "cluster-secret", c.text);
    ASSERT_TRUE(opened) << opened.error().Message();
    EXPECT_EQ(*opened, c.plaintext);
  }
}

TEST(SecretboxTest, LabelsArePairwiseDifferent) {
  std::set<std::string_view> labels{kPurposeCAKey, kPurposeNodeTokenKeys, kPurposeGoogleSignIn,
                                    kPurposeBridgeConnector, kPurposeACMEStore};
  EXPECT_EQ(labels.size(), 5u);
}

TEST(SecretboxTest, RoundTripAndFreshNonceEachTime) {
  const std::string plaintext("-----BEGIN EC PRIVATE KEY-----\n\x00\xff binary\n", 40);
  auto a = Seal(kPurposeCAKey, "s3cret", plaintext);
  auto b = Seal(kPurposeCAKey, "s3cret", plaintext);
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  for (const auto& text : {*a, *b}) {
    auto raw = crypto::Base64Decode(text);
    ASSERT_TRUE(raw);
    EXPECT_EQ(raw->size(), plaintext.size() + 28);
    auto opened = Open(kPurposeCAKey, "s3cret", text);
    ASSERT_TRUE(opened) << opened.error().Message();
    EXPECT_EQ(*opened, plaintext);
  }
}

TEST(SecretboxTest, EmptyPlaintextIs28BytesAndOpensEmpty) {
  auto sealed = Seal(kPurposeACMEStore, "k", "");
  ASSERT_TRUE(sealed);
  EXPECT_EQ(crypto::Base64Decode(*sealed)->size(), 28u);
  auto opened = Open(kPurposeACMEStore, "k", *sealed);
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, "");
}

TEST(SecretboxTest, WrongSecretPurposeOrAlteredTextIsAuthFailure) {
  auto sealed = Seal(kPurposeGoogleSignIn, "secret-a", "client secret");
  ASSERT_TRUE(sealed);
  auto raw = *crypto::Base64Decode(*sealed);
  std::string flipped = raw;
  flipped[15] ^= 0x04;
  std::string nonce_flipped = raw;
  nonce_flipped[0] ^= 0x01;
  struct Case {
    const char* name;
    SecretPurpose purpose;
    std::string secret, text;
  } cases[] = {
      {"other secret", kPurposeGoogleSignIn, "secret-b", *sealed},
      {"other purpose", kPurposeNodeTokenKeys, "secret-a", *sealed},
      {"ciphertext bit", kPurposeGoogleSignIn, "secret-a", crypto::Base64Encode(flipped)},
      {"nonce bit", kPurposeGoogleSignIn, "secret-a", crypto::Base64Encode(nonce_flipped)},
      {"truncated", kPurposeGoogleSignIn, "secret-a", crypto::Base64Encode(raw.substr(0, 30))},
      {"20 bytes", kPurposeGoogleSignIn, "secret-a", crypto::Base64Encode(std::string(20, 'x'))},
      {"nonce only", kPurposeGoogleSignIn, "secret-a", crypto::Base64Encode(raw.substr(0, 12))},
  };
  for (const auto& c : cases) {
    auto r = Open(c.purpose, c.secret, c.text);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().Is(crypto::kErrAuthFailed)) << c.name << ": " << r.error().Message();
  }
}

TEST(SecretboxTest, FixedErrors) {
  struct Case {
    const char* name;
    Result<std::string> got;
    const char* message;
  } cases[] = {
      {"seal, empty secret", Seal(kPurposeCAKey, "", "x"), "secretbox: empty secret"},
      {"open, empty secret", Open(kPurposeCAKey, "", "AAAA"), "secretbox: empty secret"},
      // The secret is checked before the text is looked at.
      {"open, empty secret, bad text", Open(kPurposeCAKey, "", "!!not base64"),
       "secretbox: empty secret"},
      {"empty secret, empty purpose", Open("", "", ""), "secretbox: empty secret"},
      {"5 bytes", Open(kPurposeCAKey, "s", crypto::Base64Encode("12345")),
       "secretbox: ciphertext too short"},
      {"empty text", Open(kPurposeCAKey, "s", ""), "secretbox: ciphertext too short"},
      {"not base64", Open(kPurposeCAKey, "s", "AAAA*AAA"), "base64: illegal data at input byte 4"},
  };
  for (auto& c : cases) {
    ASSERT_FALSE(c.got) << c.name;
    EXPECT_EQ(c.got.error().Message(), c.message) << c.name;
  }
  EXPECT_TRUE(Seal(kPurposeCAKey, "", "x").error().Is(kErrEmptySecret));
  EXPECT_TRUE(Open(kPurposeCAKey, "s", "AAAA").error().Is(kErrCiphertextTooShort));
}

TEST(SecretboxTest, RandomSourceErrorReturnedUnchanged) {
  static const Sentinel kDry{"entropy pool dry"};
  crypto::RandomSource failing = [](std::span<std::uint8_t>) -> Status { return Fail(kDry); };
  auto r = Seal(kPurposeCAKey, "s", "x", failing);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kDry));
  EXPECT_EQ(r.error().Message(), "entropy pool dry");
}

}  // namespace
}  // namespace keldra::platform::secretbox

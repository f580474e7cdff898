/*
 * These tests seal short secrets with a Cipher and open them again, checking the result's size,
 * its resistance to change and the choice of secret. The cipher asks for its secret through a
 * callback, so a test can swap the secret between sealing and opening by changing one captured
 * variable. Failures are told apart by their sentinel errors rather than by message text.
 */
#include "connectors/registry/cipher.h"

#include <gtest/gtest.h>

#include <atomic>

#include "lib/crypto/aes_gcm.h"

namespace keldra::connectors::registry {
namespace {

TEST(CipherTest, SealsWithAFreshNonceAndOpensWithTheSameSecret) {
  Cipher c([] { return std::string("cluster-secret"); });
  auto empty = c.Encrypt("");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->size(), 28u);
  EXPECT_EQ(*c.Decrypt(*empty), "");

  // The same text sealed twice must differ, since a repeated nonce under one key breaks AES-GCM.
  auto a = c.Encrypt("token"), b = c.Encrypt("token");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 5u + 28u);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(*c.Decrypt(*a), "token");
  EXPECT_EQ(*c.Decrypt(*b), "token");

  EXPECT_TRUE(c.Decrypt("short").error().Is(kErrCiphertextTooShort));
  EXPECT_TRUE(c.Decrypt("").error().Is(kErrCiphertextTooShort));
  // Starting at 12 passes over the nonce, so for these 33 bytes each ciphertext and tag byte, 12
  // to 32, is altered in turn.
  for (std::size_t i = 12; i < a->size(); ++i) {
    std::string altered = *a;
    altered[i] ^= 0x01;
    EXPECT_FALSE(c.Decrypt(altered)) << "byte " << i;
  }
}

// A key derived from the label alone would let anyone open the stored credentials.
TEST(CipherTest, RefusesToSealUnderAnEmptySecret) {
  Cipher c([] { return std::string(); });
  EXPECT_TRUE(c.Encrypt("token").error().Is(kErrEmptySecret));
}

TEST(CipherTest, FallsBackToTheBootSecretAndReportsIt) {
  std::string current = "boot";
  Cipher boot([&] { return current; });
  auto sealed = boot.Encrypt("token");
  ASSERT_TRUE(sealed);

  current = "adopted-cluster-secret";
  std::atomic<int> fallbacks = 0;
  std::atomic<int> asked = 0;
  Cipher c([&] { return current; });
  // The secret that opens the data comes last, after an empty entry and the current secret, yet
  // only one report is expected.
  c.WithFallbacks([&] {
     ++asked;
     return std::vector<std::string>{"", "adopted-cluster-secret", "boot"};
   }).OnFallback([&] { ++fallbacks; });
  EXPECT_EQ(*c.Decrypt(*sealed), "token");
  EXPECT_EQ(fallbacks, 1);

  // No usable fallback: the current secret's error.
  Cipher only_current([&] { return current; });
  only_current.WithFallbacks([] { return std::vector<std::string>{"adopted-cluster-secret"}; });
  auto refused = only_current.Decrypt(*sealed);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(crypto::kErrAuthFailed));
}

}  // namespace
}  // namespace keldra::connectors::registry

#include "lib/crypto/bcrypt.h"

#include <crypt.h>
#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

namespace keldra::crypto {
namespace {

// Hashes of other bcrypt implementations, published with their passwords.
TEST(BcryptTest, VerifiesHashesOfOtherImplementations) {
  struct Case {
    const char* hash;
    const char* password;
  } cases[] = {
      {"$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW", "U*U"},
      {"$2a$05$CCCCCCCCCCCCCCCCCCCCC.VGOzA784oUp/Z0DY336zx7pLYAy0lwK", "U*U*"},
      {"$2a$05$XXXXXXXXXXXXXXXXXXXXXOAcXxm9kjPGEMsLznoKqmqw7tc8WCx4a", "U*U*U"},
      {"$2y$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW", "U*U"},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(BcryptVerify(c.hash, c.password)) << c.hash;
    auto wrong = BcryptVerify(c.hash, std::string(c.password) + "x");
    ASSERT_FALSE(wrong);
    EXPECT_TRUE(wrong.error().Is(kErrBcryptMismatch));
  }
}

TEST(BcryptTest, HashesWithTheDefaultCostAndAFreshSalt) {
  auto a = BcryptHash("correct horse 1");
  auto b = BcryptHash("correct horse 1");
  ASSERT_TRUE(a) << a.error().Message();
  ASSERT_TRUE(b);
  EXPECT_EQ(a->substr(0, 7), "$2b$10$");
  EXPECT_EQ(a->size(), 60u);
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(BcryptVerify(*a, "correct horse 1"));
  EXPECT_FALSE(BcryptVerify(*a, "correct horse 2"));
}

TEST(BcryptTest, RefusesWhatItCannotHashFaithfully) {
  std::string max(72, 'p');
  auto h = BcryptHash(max, 4);
  ASSERT_TRUE(h);
  EXPECT_TRUE(BcryptVerify(*h, max));
  // bcrypt itself would ignore the 73rd byte and accept this.
  EXPECT_FALSE(BcryptVerify(*h, max + "q"));
  auto too_long = BcryptHash(max + "q", 4);
  ASSERT_FALSE(too_long);
  EXPECT_TRUE(too_long.error().Is(kErrBcryptPasswordTooLong));
  EXPECT_FALSE(BcryptHash(std::string("ab\0cd", 5), 4));
}

TEST(BcryptTest, UnmatchableHashCostsAFullCheckAndMatchesNothing) {
  auto dummy = BcryptUnmatchable(4);
  ASSERT_TRUE(dummy) << dummy.error().Message();
  EXPECT_EQ(dummy->substr(0, 7), "$2b$04$");
  EXPECT_EQ(dummy->size(), 60u);
  EXPECT_NE(*dummy, *BcryptUnmatchable(4));
  for (const char* password : {"", "password", "no account has this password 0"}) {
    auto st = BcryptVerify(*dummy, password);
    ASSERT_FALSE(st) << password;
    EXPECT_TRUE(st.error().Is(kErrBcryptMismatch));
    // bcrypt takes it as a setting of its cost and salt and hashes in full: what it computes
    // verifies, and differs from the stored text only in the checksum.
    auto data = std::make_unique<crypt_data>();
    std::string computed = crypt_r(password, dummy->c_str(), data.get());
    EXPECT_EQ(computed.substr(0, 29), dummy->substr(0, 29));
    EXPECT_TRUE(BcryptVerify(computed, password));
  }
}

TEST(BcryptTest, OnlyBcryptHashesVerify) {
  // What crypt() would take as other methods, or as nothing at all.
  for (const char* stored :
       {"", "*0", "$1$saltsalt$2vnaRpHa6Jxjz5n83ok8Z0", "ab01FAX.bQRSU", "$6$salt$abc", "$2b$"}) {
    EXPECT_FALSE(BcryptVerify(stored, "password")) << stored;
  }
}

TEST(BcryptTest, HashesOnSeveralThreadsAtOnce) {
  std::vector<std::jthread> threads;
  std::vector<int> ok(4, 0);
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      auto h = BcryptHash("pw" + std::to_string(i), 4);
      ok[i] = h && BcryptVerify(*h, "pw" + std::to_string(i)) ? 1 : 0;
    });
  }
  threads.clear();
  for (int v : ok) EXPECT_EQ(v, 1);
}

}  // namespace
}  // namespace keldra::crypto

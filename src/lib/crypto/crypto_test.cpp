/*
 * Checks the hashing, encoding, encryption, comparison, random and secret-variety helpers against
 * fixed answers and against input they must refuse. Several tests walk a table of cases and print
 * the current case on failure, so a broken row can be told from the others. Binary values are
 * mostly written as hex, turned into bytes by Unhex and back into text by HexLower. The tests
 * share no state and can run in any order. Some compare error texts in full, so rewording a
 * message breaks them.
 */
#include <gtest/gtest.h>

#include <string>

#include "lib/crypto/aes_gcm.h"
#include "lib/crypto/base64.h"
#include "lib/crypto/compare.h"
#include "lib/crypto/hmac.h"
#include "lib/crypto/random.h"
#include "lib/crypto/sha256.h"
#include "lib/crypto/variety.h"

namespace keldra::crypto {
namespace {

// Reads two hex digits per byte, so "cafe" becomes the bytes 0xca and 0xfe. The bound drops an odd
// last digit instead of reading half a pair, and an empty string gives no bytes, which the vectors
// without plaintext or extra data rely on.
std::string Unhex(std::string_view h) {
  std::string out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

TEST(Sha256Test, KnownAnswers) {
  struct Case {
    std::string in;
    const char* hex;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
  };
  for (const auto& c : cases) {
    auto d = Sha256(c.in);
    EXPECT_EQ(HexLower(d.data(), d.size()), c.hex) << c.in;
  }
}

TEST(Base64Test, KnownAnswersBothWays) {
  // The last row reaches the two symbols the others miss: the bits of fb ff bf regroup into the
  // six-bit values 62, 63, 62, 63, which are "+/+/".
  struct Case {
    std::string raw, text;
  } cases[] = {{"", ""},
               {"f", "Zg=="},
               {"fo", "Zm8="},
               {"foo", "Zm9v"},
               {"foob", "Zm9vYg=="},
               {"fooba", "Zm9vYmE="},
               {"foobar", "Zm9vYmFy"},
               {std::string("\xfb\xff\xbf", 3), "+/+/"}};
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(c.raw), c.text);
    auto back = Base64Decode(c.text);
    // The streamed text is evaluated only when the assertion fails, so error() is not called on a
    // good result.
    ASSERT_TRUE(back) << c.text << ": " << back.error().Message();
    EXPECT_EQ(*back, c.raw);
  }
}

TEST(Base64Test, RejectsMalformedTextWithOffset) {
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {"Zg=", "base64: illegal data at input byte 2"},       // not a whole group
      {"Zg", "base64: illegal data at input byte 2"},        // padding missing
      {"Z===", "base64: illegal data at input byte 1"},      // too much padding
      {"Zg==Zm8=", "base64: illegal data at input byte 2"},  // padding before the end
      {"Zm=v", "base64: illegal data at input byte 3"},      // data after padding
      {"Zm9v\n", "base64: illegal data at input byte 4"},    // white space is not allowed
      {"Zm-_", "base64: illegal data at input byte 2"},      // URL alphabet is not standard
  };
  for (const auto& c : cases) {
    auto r = Base64Decode(c.text);
    ASSERT_FALSE(r) << c.text;
    // The whole message is compared, which pins the offset too. Offsets count from zero: in
    // "Zm9v\n" the newline is byte 4.
    EXPECT_EQ(r.error().Message(), c.message) << c.text;
  }
}

TEST(Base64Test, URLAlphabetWithoutPadding) {
  // The values 62, 63 and 60 give 18 bits: the bytes fb and ff, and two spare bits that are zero.
  EXPECT_EQ(Base64URLDecode("-_8"), "\xfb\xff");
  EXPECT_EQ(Base64URLDecode("eyJhbGciOiJFZERTQSJ9"), R"({"alg":"EdDSA"})");
  EXPECT_EQ(Base64URLDecode(""), "");
  // The first two differ from the accepted "-_8" in one character each. "Zm9vY" leaves a single
  // character over, whose six bits cannot fill a byte.
  for (const char* bad : {"+_8", "-/8", "Zg==", "Zm9vY", "Zm 9", "Zg="}) {
    EXPECT_FALSE(Base64URLDecode(bad)) << bad;
  }
}

TEST(CompareTest, ConstantTimeEqual) {
  EXPECT_TRUE(ConstantTimeEqual("secret", "secret"));
  // Two empty views are equal by an early return, before any pointer is handed to OpenSSL.
  EXPECT_TRUE(ConstantTimeEqual("", ""));
  EXPECT_FALSE(ConstantTimeEqual("secret", "secreT"));
  EXPECT_FALSE(ConstantTimeEqual("secret", "secret2"));
  EXPECT_FALSE(ConstantTimeEqual("", "x"));
}

// AES-256-GCM vectors from the original GCM submission (test cases 13-16).
TEST(AesGcmTest, KnownAnswers) {
  struct Case {
    const char *key, *iv, *pt, *aad, *ct, *tag;
  } cases[] = {
      {"0000000000000000000000000000000000000000000000000000000000000000",
       "000000000000000000000000", "", "", "", "530f8afbc74536b9a963b4f1c4cb738b"},
      {"0000000000000000000000000000000000000000000000000000000000000000",
       "000000000000000000000000", "00000000000000000000000000000000", "",
       "cea7403d4d606b6e074ec5d3baf39d18", "d0d1c8a799996bf0265b98b5d48ab919"},
      {"feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308",
       "cafebabefacedbaddecaf888",
       "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
       "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b39",
       "feedfacedeadbeeffeedfacedeadbeefabaddad2",
       "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
       "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662",
       "76fc6ece0f4e1768cddf8853bb2d551b"},
  };
  for (const auto& c : cases) {
    auto sealed = AesGcmSeal(Unhex(c.key), Unhex(c.iv), Unhex(c.pt), Unhex(c.aad));
    ASSERT_TRUE(sealed) << sealed.error().Message();
    // Sealed text is the ciphertext followed by the tag. In the first vector the plaintext is
    // empty, so the sealed text is the 16-byte tag alone.
    EXPECT_EQ(HexLower(*sealed), std::string(c.ct) + c.tag);
    auto opened = AesGcmOpen(Unhex(c.key), Unhex(c.iv), *sealed, Unhex(c.aad));
    ASSERT_TRUE(opened) << opened.error().Message();
    EXPECT_EQ(HexLower(*opened), c.pt);
  }
}

TEST(AesGcmTest, AnyAlterationIsAnAuthenticationFailure) {
  const std::string key(32, 'k'), nonce(12, 'n');
  auto sealed = AesGcmSeal(key, nonce, "attack at dawn", "label");
  ASSERT_TRUE(sealed);
  std::string flipped = *sealed;
  // The plaintext has 14 bytes and the sealed text 30, so byte 3 lies in the ciphertext and the
  // last byte in the tag.
  flipped[3] ^= 0x01;
  std::string tag_flipped = *sealed;
  tag_flipped.back() ^= 0x80;
  struct Case {
    const char* name;
    std::string key, nonce, text, aad;
  } cases[] = {
      {"ciphertext bit", key, nonce, flipped, "label"},
      {"tag bit", key, nonce, tag_flipped, "label"},
      {"truncated", key, nonce, sealed->substr(0, sealed->size() - 1), "label"},
      {"shorter than tag", key, nonce, sealed->substr(0, 15), "label"},
      {"other aad", key, nonce, *sealed, "labek"},
      {"no aad", key, nonce, *sealed, ""},
      {"other key", std::string(32, 'K'), nonce, *sealed, "label"},
      {"other nonce", key, std::string(12, 'N'), *sealed, "label"},
  };
  for (const auto& c : cases) {
    auto r = AesGcmOpen(c.key, c.nonce, c.text, c.aad);
    ASSERT_FALSE(r) << c.name;
    // Every case must give the same sentinel, even the 15-byte text that is too short to hold a
    // tag, so callers need to handle only one kind of failure.
    EXPECT_TRUE(r.error().Is(kErrAuthFailed)) << c.name << ": " << r.error().Message();
  }
}

TEST(AesGcmTest, RejectsWrongKeyAndNonceSizes) {
  // AES itself also takes 16-byte keys, but this interface is fixed to 32-byte keys and 12-byte
  // nonces.
  EXPECT_FALSE(AesGcmSeal(std::string(16, 'k'), std::string(12, 'n'), "x", ""));
  EXPECT_FALSE(AesGcmSeal(std::string(32, 'k'), std::string(16, 'n'), "x", ""));
  EXPECT_FALSE(AesGcmOpen(std::string(31, 'k'), std::string(12, 'n'), std::string(20, 'x'), ""));
}

TEST(RandomTest, SourceIsUsedAndItsErrorReturnedUnchanged) {
  auto r = RandomBytes(SystemRandom, 32);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->size(), 32u);
  auto r2 = RandomBytes(SystemRandom, 32);
  ASSERT_TRUE(r2);
  // Two draws of 32 random bytes are equal with a chance of 1 in 2^256, so a match means the
  // source repeats itself.
  EXPECT_NE(*r, *r2);

  // A predictable source writes 0, 1, 2 and so on, which shows that the result holds the source's
  // bytes in order and has the length asked for.
  RandomSource fixed = [](std::span<std::uint8_t> out) {
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(i);
    return Ok();
  };
  // The length is given explicitly because the expected text starts with a NUL, where a plain C
  // string would end.
  EXPECT_EQ(RandomBytes(fixed, 3), std::string("\x00\x01\x02", 3));

  // Being static, the sentinel can be used in the lambda below without a capture.
  static const Sentinel kDry{"entropy pool dry"};
  RandomSource failing = [](std::span<std::uint8_t>) -> Status { return Fail(kDry); };
  auto bad = RandomBytes(failing, 12);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Is(kDry));
}

}  // namespace
}  // namespace keldra::crypto

namespace keldra::crypto {
namespace {

TEST(HmacTest, KnownAnswerAndComparison) {
  // RFC 4231, test case 2.
  auto mac = HmacSha256("Jefe", "what do ya want for nothing?");
  EXPECT_EQ(HexLower(mac.data(), mac.size()),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_TRUE(ConstantTimeEqual("abc", "abc"));
  EXPECT_FALSE(ConstantTimeEqual("abc", "abd"));
  // A common prefix is not enough: the lengths must agree as well.
  EXPECT_FALSE(ConstantTimeEqual("abc", "abcd"));
}

TEST(SecretVarietyTest, RefusesSecretsOfFewDifferentBytes) {
  struct Case {
    std::string secret;
    std::size_t distinct;
    bool accepted;
  } cases[] = {
      {std::string(32, 'a'), 1, false},
      {"abababababababababababababababab", 2, false},
      {"abcdefgabcdefgabcdefgabcdefgabcd", 7, false},
      {"abcdefghabcdefghabcdefghabcdefgh", 8, true},
      {"e2e-access-secret-0123456789abcdef", 20, true},
      {std::string("\xff\xfe\x00\x01\x02\x03\x04\x05", 8), 8, true},
  };
  // The rows with 7 and 8 different bytes sit on either side of the limit. Length does not make up
  // for variety: 32 times 'a' is refused, while 8 bytes that all differ pass. That last row also
  // holds a NUL and bytes above 0x7f, which must be counted like others.
  for (const Case& c : cases) {
    EXPECT_EQ(DistinctBytes(c.secret), c.distinct) << c.secret;
    Status st = CheckSecretVariety("JWT_SECRET", c.secret);
    EXPECT_EQ(static_cast<bool>(st), c.accepted) << c.secret;
  }
  // The message carries the name passed in and the count found, so whoever sets the value can see
  // which one to replace.
  EXPECT_EQ(CheckSecretVariety("JWT_SECRET", std::string(32, 'a')).error().Message(),
            "JWT_SECRET has only 1 different characters; it needs at least 8 (a random one: "
            "openssl rand -hex 32)");
}

}  // namespace
}  // namespace keldra::crypto

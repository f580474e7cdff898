/*
 * Holds the keyed hashes, base64url, UUIDs and Ed25519 signatures to their expected results, and
 * with them the JSON Web Tokens that rest on them. Published vectors tie the output to the
 * standards, since signing and verifying with the same code would also agree on a shared mistake.
 * Many token refusals are matched against a sentinel, so a token refused for the wrong reason
 * fails too. The tests share no mutable state, and those that need fresh keys or UUIDs draw them
 * from SystemRandom, so these values differ between runs.
 */
#include "lib/crypto/jwt.h"

#include <gtest/gtest.h>

#include <set>

#include "lib/crypto/base64.h"
#include "lib/crypto/ed25519.h"
#include "lib/crypto/hmac.h"
#include "lib/crypto/random.h"
#include "lib/crypto/sha256.h"

namespace keldra::crypto {
namespace {

using std::chrono::seconds;
using std::chrono::system_clock;

TEST(HmacTest, PublishedVectors) {
  struct Case {
    std::string key, data;
    HmacHash hash;
    // Lowercase, because it is compared with HexLower's output: 64 digits for SHA-256, 96 for
    // SHA-384 and 128 for SHA-512.
    const char* hex;
  } cases[] = {
      {std::string(20, '\x0b'), "Hi There", HmacHash::kSha256,
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {std::string(20, '\x0b'), "Hi There", HmacHash::kSha384,
       "afd03944d84895626b0825f4ab46907f15f9dadbe4101ec682aa034c7cebc59cfaea9ea9076ede7f4af152e8b2f"
       "a9cb6"},
      {std::string(20, '\x0b'), "Hi There", HmacHash::kSha512,
       "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cdedaa833b7d6b8a702038b274eaea"
       "3f4e4be9d914eeb61f1702e696c203a126854"},
      {"Jefe", "what do ya want for nothing?", HmacHash::kSha256,
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {"Jefe", "what do ya want for nothing?", HmacHash::kSha384,
       "af45d2e376484031617f78d2b58a6b1b9c7ef464f5a01b47e42ec3736322445e8e2240ca5e69e2c78b3239ecfab"
       "21649"},
      {"Jefe", "what do ya want for nothing?", HmacHash::kSha512,
       "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea2505549758bf75c05a994a6d034f65f8f"
       "0e6fdcaeab1a34d4a6b4b636e070a38bce737"},
  };
  for (const Case& c : cases) {
    auto mac = Hmac(c.hash, c.key, c.data);
    // ASSERT leaves the test on failure, so the next line never reads a value from a failed
    // result. The streamed message is evaluated only on failure, when there is an error to read.
    ASSERT_TRUE(mac) << mac.error().Message();
    EXPECT_EQ(HexLower(*mac), c.hex) << c.data;
  }
}

TEST(HmacTest, ConstantTimeEqualNeedsEqualLengthAndBytes) {
  EXPECT_TRUE(ConstantTimeEqual("", ""));
  EXPECT_TRUE(ConstantTimeEqual("abc", "abc"));
  EXPECT_FALSE(ConstantTimeEqual("abc", "abd"));
  // A shared prefix is not enough: three bytes against four are unequal although the first three
  // match.
  EXPECT_FALSE(ConstantTimeEqual("abc", "abcd"));
  EXPECT_FALSE(ConstantTimeEqual("abc", ""));
}

TEST(Base64URLTest, RoundTripsWithoutPaddingAndRefusesTheStandardAlphabet) {
  // Lengths 0 to 3 cover each remainder modulo 3, where padding would differ: one byte encodes to
  // two characters, two to three, three to four. The explicit length 4 takes exactly the four
  // high-bit bytes.
  for (std::string raw : {std::string(""), std::string("f"), std::string("fo"), std::string("foo"),
                          std::string("\xfb\xff\xbf\xfe", 4)}) {
    std::string text = Base64URLEncode(raw);
    EXPECT_EQ(text.find_first_of("+/="), std::string::npos) << text;
    auto back = Base64URLDecode(text);
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(*back, raw);
  }
  // The 24 bits of fb ff bf split into the six-bit values 62, 63, 62, 63, the two places where the
  // URL alphabet has '-' and '_' instead of '+' and '/'.
  EXPECT_EQ(Base64URLEncode("\xfb\xff\xbf"), "-_-_");
  // In turn: padding, the standard alphabet, a lone character (six bits, too few for a byte), an
  // inner space and a trailing newline.
  for (const char* bad : {"Zg==", "+/+/", "Z", "Zm9 v", "Zm9v\n"}) {
    EXPECT_FALSE(Base64URLDecode(bad)) << bad;
  }
}

TEST(UUIDTest, VersionFourTextForm) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    auto id = NewUUIDv4(SystemRandom);
    ASSERT_TRUE(id);
    // Fatal on a wrong length, because the lines below index into the text.
    ASSERT_EQ(id->size(), 36u);
    EXPECT_EQ((*id)[8], '-');
    EXPECT_EQ((*id)[14], '4');
    // Position 19 opens the fourth group. The variant fixes its top two bits to 10, which leaves
    // only the digits 8, 9, a and b.
    EXPECT_NE(std::string("89ab").find((*id)[19]), std::string::npos) << *id;
    seen.insert(*id);
  }
  EXPECT_EQ(seen.size(), 50u);
  // A source that fails must fail the call, not yield a UUID made from the zeroed buffer.
  auto failing = NewUUIDv4([](std::span<std::uint8_t>) { return Status(Fail(Error("no"))); });
  EXPECT_FALSE(failing);
}

// The HMAC example of JSON Web Signature's own appendix, with its odd header line breaks.
constexpr std::string_view kRfcToken =
    "eyJ0eXAiOiJKV1QiLA0KICJhbGciOiJIUzI1NiJ9."
    "eyJpc3MiOiJqb2UiLA0KICJleHAiOjEzMDA4MTkzODAsDQogImh0dHA6Ly9leGFtcGxlLmNvbS9pc19yb290Ijp0cnVlfQ"
    "."
    "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
// Base64url text, so the test decodes it first: Verify takes the secret as raw bytes.
constexpr std::string_view kRfcKey =
    "AyM1SysPpbyDfgZld3umj1qzKObwVMkoqQ-EstJQLr_T-1qS0gZH75aKtMN3Yj0iPS4hcgUuTwjAzZr1Z9CAow";

TEST(JwtTest, VerifiesThePublishedExample) {
  auto key = Base64URLDecode(kRfcKey);
  ASSERT_TRUE(key);
  // The signature covers the encoded text as received. Writing the header out again from its
  // parsed JSON would lose the line breaks and change the signed bytes.
  auto token = jwt::Verify(kRfcToken, jwt::Algorithm::kHS256, *key);
  ASSERT_TRUE(token) << token.error().Message();
  EXPECT_EQ(token->claims["iss"], "joe");
  EXPECT_EQ(token->claims["exp"], 1300819380);
  EXPECT_EQ(token->claims["http://example.com/is_root"], true);

  // Verify accepted the token although its exp is long past, since times are checked separately.
  // The boundary is exclusive: one second before exp passes, exp itself is already expired.
  auto before = system_clock::time_point(seconds(1300819379));
  EXPECT_TRUE(jwt::CheckTimes(token->claims, before, true));
  auto at = system_clock::time_point(seconds(1300819380));
  auto expired = jwt::CheckTimes(token->claims, at, true);
  ASSERT_FALSE(expired);
  EXPECT_TRUE(expired.error().Is(jwt::kErrExpired));

  std::string tampered(kRfcToken);
  // Changes the last character but one, because 43 characters carry 258 bits for a 256-bit MAC and
  // the final one holds two unused bits. The conditional makes sure that the character really
  // changes.
  tampered[tampered.size() - 2] = tampered[tampered.size() - 2] == 'X' ? 'Y' : 'X';
  auto bad = jwt::Verify(tampered, jwt::Algorithm::kHS256, *key);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Is(jwt::kErrSignatureInvalid));
  EXPECT_FALSE(jwt::Verify(kRfcToken, jwt::Algorithm::kHS256, "another key"));
}

TEST(JwtTest, SignsWithTheExactHeaderAndVerifiesOnlyThePinnedAlgorithm) {
  nlohmann::ordered_json claims{{"sub", 7}, {"email", "a@b.c"}};
  auto token = jwt::Sign(jwt::Algorithm::kHS256, "secret", claims);
  ASSERT_TRUE(token);
  auto dot = token->find('.');
  EXPECT_EQ(*Base64URLDecode(token->substr(0, dot)), R"({"alg":"HS256","typ":"JWT"})");
  auto back = jwt::Verify(*token, jwt::Algorithm::kHS256, "secret");
  ASSERT_TRUE(back) << back.error().Message();
  // Token holds plain json, which sorts its keys, so the ordered claims are parsed into that type
  // before comparing.
  EXPECT_EQ(back->claims, nlohmann::json::parse(claims.dump()));

  auto hs512 = jwt::Sign(jwt::Algorithm::kHS512, "secret", claims);
  ASSERT_TRUE(hs512);
  EXPECT_TRUE(jwt::Verify(*hs512, jwt::Algorithm::kHS512, "secret"));
  // The secret is the right one, so only the algorithm named in the header can cause this refusal.
  auto refused = jwt::Verify(*hs512, jwt::Algorithm::kHS256, "secret");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(jwt::kErrUnexpectedSigningMethod));
  EXPECT_EQ(refused.error().Message(), "unexpected signing method: HS512");

  // An unsigned token claiming "none" with an empty signature.
  std::string none =
      Base64URLEncode(R"({"alg":"none","typ":"JWT"})") + "." + Base64URLEncode(claims.dump()) + ".";
  auto unsigned_token = jwt::Verify(none, jwt::Algorithm::kHS256, "secret");
  ASSERT_FALSE(unsigned_token);
  // The message shows that the header's algorithm was the reason, not the empty signature.
  EXPECT_EQ(unsigned_token.error().Message(), "unexpected signing method: none");

  // An EdDSA key is refused unless it is a whole private key.
  EXPECT_FALSE(jwt::Sign(jwt::Algorithm::kEdDSA, "k", claims));
}

// Turns two hex digits into one byte, so "9d" becomes 0x9d. Testing i + 1 keeps the loop from
// running on empty input, where size() - 1 would wrap around, and leaves out an odd last digit.
std::string FromHex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

TEST(Ed25519Test, PublishedVectorAndRefusals) {
  // RFC 8032, section 7.1, test 1: the empty message.
  const std::string seed =
      FromHex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  const std::string pub =
      FromHex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  const std::string sig = FromHex(
      "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9"
      "b46bd25bf5f0595bbe24655141438e7a100b");
  // The 64-byte private key is the 32-byte seed followed by the 32-byte public key.
  auto signed_empty = Ed25519Sign(seed + pub, "");
  ASSERT_TRUE(signed_empty) << signed_empty.error().Message();
  // Ed25519 signatures are deterministic, so the bytes can be compared with the published ones.
  EXPECT_EQ(*signed_empty, sig);
  EXPECT_TRUE(Ed25519Verify(pub, "", sig));
  EXPECT_FALSE(Ed25519Verify(pub, "x", sig));
  // Dropping the first byte leaves a 31-byte public key, which is refused.
  EXPECT_FALSE(Ed25519Verify(pub.substr(1), "", sig));

  // A private key whose public half belongs to another key signs nothing.
  auto other = GenerateEd25519(SystemRandom);
  ASSERT_TRUE(other);
  EXPECT_FALSE(Ed25519Sign(seed + other->public_key, "m"));
  EXPECT_EQ(other->private_key.size(), kEd25519PrivateKeySize);
  EXPECT_EQ(other->private_key.substr(32), other->public_key);
}

TEST(JwtTest, EdDSASignsWithThePrivateKeyAndVerifiesWithThePublicOne) {
  auto key = GenerateEd25519(SystemRandom);
  auto stranger = GenerateEd25519(SystemRandom);
  ASSERT_TRUE(key && stranger);
  nlohmann::ordered_json claims{{"email", "a@b.c"}, {"tv", 5}};
  auto token = jwt::Sign(jwt::Algorithm::kEdDSA, key->private_key, claims);
  ASSERT_TRUE(token) << token.error().Message();
  EXPECT_EQ(*Base64URLDecode(token->substr(0, token->find('.'))), R"({"alg":"EdDSA","typ":"JWT"})");
  auto back = jwt::Verify(*token, jwt::Algorithm::kEdDSA, key->public_key);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->claims["tv"], 5);

  // A whole and unaltered token under an unrelated public key counts as a bad signature, not as a
  // malformed token.
  EXPECT_TRUE(jwt::Verify(*token, jwt::Algorithm::kEdDSA, stranger->public_key)
                  .error()
                  .Is(jwt::kErrSignatureInvalid));
  // The payload changed after signing.
  std::string forged = token->substr(0, token->find('.') + 1) +
                       Base64URLEncode(R"({"email":"root@b.c","tv":5})") +
                       token->substr(token->rfind('.'));
  // The forged token keeps the original header and signature and still decodes, so the refusal
  // comes from the signature check.
  EXPECT_TRUE(jwt::Verify(forged, jwt::Algorithm::kEdDSA, key->public_key)
                  .error()
                  .Is(jwt::kErrSignatureInvalid));
  // An HMAC token never reaches the EdDSA check, whatever key it names.
  auto hs = jwt::Sign(jwt::Algorithm::kHS256, key->public_key, claims);
  ASSERT_TRUE(hs);
  // Signed with the public key's bytes as its HMAC secret, this token would pass an HS256 check
  // under that same key. Pinning the algorithm is what refuses it.
  EXPECT_TRUE(jwt::Verify(*hs, jwt::Algorithm::kEdDSA, key->public_key)
                  .error()
                  .Is(jwt::kErrUnexpectedSigningMethod));
}

TEST(JwtTest, MalformedTokensAreRefused) {
  auto good = jwt::Sign(jwt::Algorithm::kHS256, "k", {{"a", 1}});
  ASSERT_TRUE(good);
  std::string header = good->substr(0, good->find('.'));
  std::string array_payload = header + "." + Base64URLEncode("[1]") + ".";
  // Too few parts, too many parts, a header that is not base64url, and a payload that is valid
  // JSON but an array instead of an object.
  for (std::string bad : {std::string(""), std::string("a.b"), *good + ".x", std::string("..."),
                          std::string("!!.e30.x"), array_payload}) {
    auto r = jwt::Decode(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().Is(jwt::kErrMalformed)) << bad << ": " << r.error().Message();
  }
  auto decoded = jwt::Decode(*good);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->header["alg"], "HS256");
}

TEST(JwtTest, TimeClaims) {
  // Now is 1000.5 s, which shows how fractions count: exp 1000.9 is refused although it is later,
  // because only its whole second, 1000, is compared, while 1001.9 counts as 1001 and passes.
  auto now = system_clock::time_point(seconds(1000)) + std::chrono::milliseconds(500);
  struct Case {
    nlohmann::json claims;
    bool require_exp;
    const Sentinel* want;  // null: accepted
  } cases[] = {
      {{{"exp", 1001}}, true, nullptr},
      {{{"exp", 1000}}, true, &jwt::kErrExpired},
      {{{"exp", 1001.9}}, true, nullptr},
      {{{"exp", 1000.9}}, true, &jwt::kErrExpired},
      {nlohmann::json::object(), true, &jwt::kErrMissingExpiry},
      {nlohmann::json::object(), false, nullptr},
      {{{"exp", 2000}, {"nbf", 1000}}, true, nullptr},
      {{{"exp", 2000}, {"nbf", 1060}}, true, &jwt::kErrNotValidYet},
      {{{"exp", "2000"}}, true, &jwt::kErrInvalidClaims},
      {{{"exp", 2000}, {"nbf", true}}, true, &jwt::kErrInvalidClaims},
  };
  for (const Case& c : cases) {
    auto st = jwt::CheckTimes(c.claims, now, c.require_exp);
    if (c.want == nullptr) {
      EXPECT_TRUE(st) << c.claims.dump() << ": " << st.error().Message();
    } else {
      // A wrongly accepted case ends the whole test here, since there would be no error to inspect
      // below.
      ASSERT_FALSE(st) << c.claims.dump();
      EXPECT_TRUE(st.error().Is(*c.want)) << c.claims.dump() << ": " << st.error().Message();
    }
  }
}

}  // namespace
}  // namespace keldra::crypto

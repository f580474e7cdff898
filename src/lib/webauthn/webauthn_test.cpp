/*
 * Tests the CBOR decoder, COSE keys, the authenticator data parser and both RelyingParty
 * ceremonies. A SoftAuthenticator plays browser and device: it takes the options from a begin call
 * and returns the JSON that the finish call checks. Its Tweaks alter chosen parts of an otherwise
 * good response, so most refusal tests are tables that break one rule per row and look for a
 * fragment of the message. Login tests first go through Register, so they sign in against a record
 * made by the real registration path.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/crypto/base64.h"
#include "lib/webauthn/authenticator_data.h"
#include "lib/webauthn/cbor.h"
#include "lib/webauthn/cose.h"
#include "lib/webauthn/relying_party.h"
#include "testing/soft_authenticator.h"

namespace keldra::webauthn {
namespace {

using testing::SoftAuthenticator;
using Tweaks = SoftAuthenticator::Tweaks;

// The port belongs to the origin but not to the relying party id, so Party uses the bare host
// name.
constexpr char kOrigin[] = "https://keldra.example:8080";

// Turns two digits into one byte, so "0102" gives two bytes. A leftover last digit is ignored, and
// std::stoi throws if a pair does not start with a hex digit.
std::string Hex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  }
  return out;
}

// Dereferences the Result unchecked, so an id passed here must be one that New accepts.
RelyingParty Party(std::string rp_id = "keldra.example") {
  return *RelyingParty::New({std::move(rp_id), "keldra", {kOrigin}});
}

// Repeated calls give equal accounts, which lets a test begin and finish a ceremony with two
// separate Account() values. A different id stands for another user.
User Account(std::string id = std::string(32, 'u')) {
  return {std::move(id), "ada@example.com", "ada@example.com", {}};
}

// A refusal whose message names why.
template <typename T>
void ExpectRefused(const Result<T>& result, const char* name, const char* message) {
  // The assertion keeps error() from being called on a success. It returns from this helper only,
  // so the caller's loop goes on to its next row.
  ASSERT_FALSE(result) << name;
  EXPECT_NE(result.error().Message().find(message), std::string::npos)
      << name << ": " << result.error().Message();
}

// Each row must fail for its own reason, which the message fragment shows. Rows declaring huge
// counts have almost no data behind them, so the decoder has to refuse them without trusting the
// count. The oversized row supplies its 16385 bytes in full, so its refusal comes from the size
// limit and not from truncation.
TEST(Cbor, RefusesMalformedInputWithAMessage) {
  const struct {
    const char* name;
    std::string bytes;
    const char* message;
  } cases[] = {
      {"empty", "", "truncated"},
      {"string longer than the input", Hex("4a0102"), "truncated CBOR string"},
      {"map that declares more entries than bytes", Hex("bb00000000ffffffff"), "truncated"},
      {"array of 2^32 declared", Hex("9b0000000100000000"), "truncated"},
      {"bad additional info", Hex("1c"), "malformed"},
      {"indefinite map", Hex("bfff"), "indefinite"},
      {"nesting beyond the limit", std::string(40, '\x81') + Hex("00"), "nested too deeply"},
      {"chain of tags", std::string(40, '\xc6') + Hex("00"), "nested too deeply"},
      {"trailing bytes", Hex("a0") + "x", "after the CBOR item"},
      {"oversized", Hex("5a00004001") + std::string(16385, 'a'), "too large"},
  };
  for (const auto& c : cases) {
    auto decoded = Cbor::Decode(c.bytes);
    ExpectRefused(decoded, c.name, c.message);
  }
}

// COSE keys use small positive and negative integers as map keys while attestation objects use
// text, so the decoder has to serve both.
TEST(Cbor, ReadsMapsByIntegerAndTextKeys) {
  // {1: 2, 3: -7, "fmt": "none", -2: h'0102'}
  auto map =
      Cbor::Decode(Hex("a401020326"
                       "63666d74"
                       "646e6f6e65"
                       "21420102"));
  ASSERT_TRUE(map) << map.error().Message();
  EXPECT_EQ(map->Get(1)->Int(), 2);
  EXPECT_EQ(map->Get(3)->Int(), -7);
  EXPECT_EQ(map->Get("fmt")->Text(), "none");
  EXPECT_EQ(map->Get(-2)->Bytes(), Hex("0102"));
  // An absent key, and below it a present item of another type, both give an empty result.
  // FinishRegistration relies on this to refuse a bad attestation object with one test.
  EXPECT_FALSE(map->Get(4));
  EXPECT_FALSE(map->Get(1)->Text());
}

// Parses a key for each supported algorithm, then keys whose label, coordinates, length or outer
// shape is wrong.
TEST(PublicKey, ParsesEachAlgorithmAndRefusesMismatches) {
  for (std::int64_t alg : kSupportedAlgs) {
    SoftAuthenticator a(alg);
    auto key = PublicKey::Parse(a.CoseKey());
    ASSERT_TRUE(key) << alg << ": " << key.error().Message();
    EXPECT_EQ(key->Alg(), alg);
  }
  // CoseKey with an argument writes that algorithm label on the authenticator's key, which is how
  // a P-256 key comes to claim -8.
  const struct {
    const char* name;
    std::string cose;
    const char* message;
  } cases[] = {
      {"unknown algorithm (ES384)", SoftAuthenticator(-7).CoseKey(-35),
       "unsupported COSE algorithm -35"},
      {"EdDSA label on an EC2 key", SoftAuthenticator(-7).CoseKey(-8),
       "unsupported COSE algorithm"},
      // kty 2, alg -7, crv 1, x and y all zero: not a point on the curve.
      {"point off the curve",
       Hex("a5010203262001215820") + std::string(32, '\0') + Hex("225820") + std::string(32, '\0'),
       "not"},
      {"short Ed25519 key", Hex("a4010103272006214101"), "32 bytes"},
      {"not a map", Hex("80"), "not a COSE key"},
      {"truncated", SoftAuthenticator(-8).CoseKey().substr(0, 20), "truncated"},
  };
  for (const auto& c : cases) {
    auto key = PublicKey::Parse(c.cose);
    ExpectRefused(key, c.name, c.message);
  }
}

// DER of an ECDSA signature from its two 32-byte halves.
std::string DerSignature(const std::string& r, const std::string& s) {
  auto integer = [](std::string v) {
    // DER integers are signed, so a half with its top bit set needs a zero byte in front to stay
    // positive. Leading zeros are not stripped, so a half should not begin with a zero byte.
    if (static_cast<unsigned char>(v[0]) & 0x80) v.insert(v.begin(), '\0');
    return std::string{'\x02', static_cast<char>(v.size())} + v;
  };
  const std::string body = integer(r) + integer(s);
  // The length fits in one byte only up to 127. At most, each integer takes 2 + 33 = 35 bytes, so
  // the body is 70 bytes and the whole signature 72.
  return std::string{'\x30', static_cast<char>(body.size())} + body;
}

// These vectors do not come from SoftAuthenticator, so a mistake shared by its signing and the
// code's verifying could not hide here.
TEST(PublicKey, VerifiesPublishedVectors) {
  // RFC 8032, section 7.1, test 1: Ed25519 over the empty message.
  const std::string ed_key =
      Hex("a40101032720062158"
          "20") +
      Hex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  const std::string ed_sig =
      Hex("e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
          "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b");
  // RFC 6979, appendix A.2.5: P-256 with SHA-256 over "sample".
  const std::string es_key =
      Hex("a5010203262001215820") +
      Hex("60fed4ba255a9d31c961eb74c6356d68c049b8923b61fa6ce669622e60f29fb6") + Hex("225820") +
      Hex("7903fe1008b8bc99a41ae9e95628bc64f2f1b20c2d7e9f5177a3c294d4462299");
  // The published value is a pair of numbers, while WebAuthn carries ECDSA signatures in DER, so
  // the pair is wrapped first.
  const std::string es_sig =
      DerSignature(Hex("efd48b2aacb6a8fd1140dd9cd45e81d69d2c877b56aaf991c34d0ea84eaf3716"),
                   Hex("f7cb1c942d657c41d436c7a1b6e29f65f3e900dbb9aff4064dc4ab2f843acda8"));
  const struct {
    const char* name;
    std::string key;
    std::string message;
    std::string signature;
  } cases[] = {{"Ed25519", ed_key, "", ed_sig}, {"P-256", es_key, "sample", es_sig}};
  for (const auto& c : cases) {
    auto key = PublicKey::Parse(c.key);
    ASSERT_TRUE(key) << c.name << ": " << key.error().Message();
    EXPECT_TRUE(key->Verify(c.message, c.signature)) << c.name;
    EXPECT_FALSE(key->Verify(c.message + "x", c.signature)) << c.name;
    // Flipping the lowest bit of the last byte changes only the signature's value; the length and,
    // for P-256, the DER framing stay valid. The refusal therefore comes from the signature check
    // itself.
    std::string flipped = c.signature;
    flipped[flipped.size() - 1] ^= 1;
    EXPECT_FALSE(key->Verify(c.message, flipped)) << c.name;
  }
}

// Checks that a good buffer is split into its fields, then cuts, extends or mislabels such
// buffers.
TEST(AuthenticatorData, SplitsItsPartsAndRefusesBadLengths) {
  SoftAuthenticator a(-8);
  // 0x1d is 0x01 + 0x04 + 0x08 + 0x10: present, verified, backup eligible and backed up.
  const std::string full = a.AuthData("keldra.example", 0x1d, 7, true);
  auto data = ParseAuthenticatorData(full);
  ASSERT_TRUE(data) << data.error().Message();
  EXPECT_EQ(data->sign_count, 7u);
  EXPECT_TRUE(data->Has(kFlagUserPresent) && data->Has(kFlagBackupState));
  ASSERT_TRUE(data->attested);
  EXPECT_EQ(data->attested->credential_id, a.credential_id);
  EXPECT_EQ(data->attested->public_key, a.CoseKey());

  // The fixed part is 32 hash bytes, 1 flag byte and 4 counter bytes, 37 in all, and 16 aaguid
  // bytes follow. Offset 53 is therefore the high byte of the big-endian id length, where 0x04
  // means at least 4 * 256 = 1024.
  std::string long_id = full;
  long_id[37 + 16] = '\x04';  // a credential id length of 1024 and more
  const struct {
    const char* name;
    std::string raw;
    const char* message;
  } cases[] = {
      {"shorter than the fixed part", full.substr(0, 36), "too short"},
      {"attested flag without data", a.AuthData("keldra.example", 0x41, 0, false), "truncated"},
      {"cut inside the key", full.substr(0, full.size() - 3), "truncated"},
      {"credential id over 1023 bytes", long_id, "too long"},
      {"trailing bytes", full + "x", "unexpected bytes"},
      {"extension flag without extensions", a.AuthData("keldra.example", 0x81, 0, false),
       "truncated"},
  };
  // The first row keeps 36 bytes, one short of the fixed part, so it tests the boundary itself.
  for (const auto& c : cases) {
    auto parsed = ParseAuthenticatorData(c.raw);
    ExpectRefused(parsed, c.name, c.message);
  }
}

// Runs every algorithm through both accepted formats. The response is made from the options as
// issued, so this also shows that the two halves of the ceremony agree.
TEST(Registration, AcceptsEachAlgorithmInNoneAndPackedSelfAttestation) {
  const RelyingParty rp = Party();
  for (std::int64_t alg : kSupportedAlgs) {
    for (const char* format : {"none", "packed"}) {
      SoftAuthenticator a(alg);
      auto begun = rp.BeginRegistration(Account(), crypto::SystemRandom);
      ASSERT_TRUE(begun);
      Tweaks t;
      t.format = format;
      auto cred =
          rp.FinishRegistration(Account(), begun->session, a.Register(begun->options, kOrigin, t));
      ASSERT_TRUE(cred) << alg << " " << format << ": " << cred.error().Message();
      EXPECT_EQ(cred->id, a.credential_id);
      // The format and the type are separate fields: "packed" without a certificate is recorded as
      // type "self".
      EXPECT_EQ(cred->attestation_type, std::string(format) == "none" ? "none" : "self");
      EXPECT_EQ(cred->transports, std::vector<std::string>{"internal"});
      // The stored record reads back to the same credential.
      auto back = ParseCredentialJSON(CredentialJSON(*cred).dump());
      // Guards the pairing of CredentialJSON and ParseCredentialJSON, whose member names have to
      // match.
      ASSERT_TRUE(back);
      EXPECT_EQ(back->public_key, cred->public_key);
      EXPECT_EQ(back->flags.user_verified, true);
    }
  }
}

// Each row changes one aspect of a response that would otherwise be accepted. Flags 0x04 mean
// verified but not present; 0x15 adds present and backup state to that but leaves out eligibility.
TEST(Registration, RefusesEachBrokenRule) {
  const RelyingParty rp = Party();
  // Supplies a genuine challenge from a different ceremony, so that row fails on the comparison
  // with the session and not on the challenge's form.
  auto other = rp.BeginRegistration(Account(), crypto::SystemRandom);
  const struct {
    const char* name;
    Tweaks tweaks;
    const char* message;
  } cases[] = {
      {"assertion type", {.type = "webauthn.get"}, "type is not webauthn.create"},
      {"challenge of another ceremony", {.challenge = other->session.challenge}, "another request"},
      {"origin of another site", {.origin = "https://evil.example"}, "origin https://evil.example"},
      {"rp id of another site", {.rp_id = "evil.example"}, "another site"},
      {"user not present", {.flags = 0x04}, "not present"},
      {"backup state without eligibility", {.flags = 0x15}, "cannot be backed up"},
      {"unknown COSE algorithm", {.cose_alg = -35}, "unsupported COSE algorithm"},
      {"packed with a bad signature",
       {.format = "packed", .bad_signature = true},
       "does not verify"},
      {"unknown attestation format", {.format = "tpm"}, "unsupported attestation format"},
  };
  for (const auto& c : cases) {
    SoftAuthenticator a(-7);
    // A new ceremony per row keeps one row's session from affecting the next.
    auto begun = rp.BeginRegistration(Account(), crypto::SystemRandom);
    auto cred = rp.FinishRegistration(Account(), begun->session,
                                      a.Register(begun->options, kOrigin, c.tweaks));
    ExpectRefused(cred, c.name, c.message);
  }
}

TEST(Registration, RefusesAnotherAccountsSessionAndARepeatedCredential) {
  const RelyingParty rp = Party();
  SoftAuthenticator a(-7);
  auto begun = rp.BeginRegistration(Account(), crypto::SystemRandom);
  // The same response is used for all three finish calls, so only the account passed in explains
  // the different outcomes.
  const std::string response = a.Register(begun->options, kOrigin);
  auto other = rp.FinishRegistration(Account(std::string(32, 'o')), begun->session, response);
  ASSERT_FALSE(other);
  EXPECT_NE(other.error().Message().find("another account"), std::string::npos);

  // has_it keeps the id the session was begun with, so the account check passes and the duplicate
  // check is reached.
  User has_it = Account();
  has_it.credentials.push_back(*rp.FinishRegistration(Account(), begun->session, response));
  auto again = rp.FinishRegistration(has_it, begun->session, response);
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().Message().find("already registered"), std::string::npos);
  // The options exclude what the account already has.
  auto next = rp.BeginRegistration(has_it, crypto::SystemRandom);
  EXPECT_EQ(next->options["publicKey"]["excludeCredentials"][0]["id"],
            crypto::Base64URLEncode(a.credential_id));
}

// One registered credential per algorithm, and a sign-in against it.
struct Registered {
  // The authenticator signs, while user carries the record the server would hold. Tests can change
  // either side to make them disagree.
  SoftAuthenticator authenticator;
  User user;
};

// Registers through the real begin and finish calls and adds the result to the account, as a
// caller of RelyingParty would.
Registered Register(const RelyingParty& rp, std::int64_t alg) {
  Registered r{SoftAuthenticator(alg), Account()};
  auto begun = rp.BeginRegistration(r.user, crypto::SystemRandom);
  auto cred = rp.FinishRegistration(r.user, begun->session,
                                    r.authenticator.Register(begun->options, kOrigin));
  // EXPECT is used because fatal gtest assertions work only in functions returning void.
  EXPECT_TRUE(cred) << cred.error().Message();
  r.user.credentials.push_back(*cred);
  return r;
}

// Does a whole sign-in with a fresh challenge. Tweaks alter the response, and a lookup may be
// given to stand in for the account store.
Result<Credential> SignIn(const RelyingParty& rp, Registered& r, const Tweaks& t = {},
                          const UserLookup& lookup = {}) {
  auto begun = rp.BeginDiscoverableLogin(crypto::SystemRandom);
  if (!begun) return Fail(begun.error());
  // An empty std::function tests false, so the default is used when no lookup is passed. That
  // default returns the account whatever it is asked, which leaves the handle and credential
  // checks to FinishDiscoverableLogin. It captures r by reference and is used only within this
  // call.
  UserLookup by_handle =
      lookup ? lookup : [&](std::string_view, std::string_view) -> Result<User> { return r.user; };
  return rp.FinishDiscoverableLogin(begun->session,
                                    r.authenticator.Assert(begun->options, kOrigin, t), by_handle);
}

TEST(Login, VerifiesEachAlgorithmAndMovesTheCounter) {
  const RelyingParty rp = Party();
  for (std::int64_t alg : kSupportedAlgs) {
    Registered r = Register(rp, alg);
    auto cred = SignIn(rp, r);
    ASSERT_TRUE(cred) << alg << ": " << cred.error().Message();
    // The returned copy carries the authenticator's new count; r.user still holds the count from
    // registration.
    EXPECT_EQ(cred->sign_count, 1u);
    EXPECT_EQ(cred->id, r.authenticator.credential_id);
  }
}

// The login counterpart of the registration table. Flags 0x0d are present, verified and backup
// eligible, so that row passes CheckFlags and fails only against the stored eligibility.
TEST(Login, RefusesEachBrokenRule) {
  const RelyingParty rp = Party();
  auto other = rp.BeginDiscoverableLogin(crypto::SystemRandom);
  const struct {
    const char* name;
    Tweaks tweaks;
    const char* message;
  } cases[] = {
      {"registration type", {.type = "webauthn.create"}, "type is not webauthn.get"},
      {"challenge of another ceremony", {.challenge = other->session.challenge}, "another request"},
      {"origin of another site", {.origin = "https://evil.example"}, "is not allowed"},
      {"rp id of another site", {.rp_id = "evil.example"}, "another site"},
      {"user not present", {.flags = 0x04}, "not present"},
      {"backup eligibility appears", {.flags = 0x0d}, "backup eligibility changed"},
      {"bad signature", {.bad_signature = true}, "does not verify"},
      {"user handle of another account", {.user_handle = std::string(32, 'o')}, "another account"},
      {"no user handle", {.user_handle = ""}, "no user handle"},
  };
  for (const auto& c : cases) {
    // Registering again for each row gives each one an untouched authenticator and record.
    Registered r = Register(rp, -8);
    auto cred = SignIn(rp, r, c.tweaks);
    ExpectRefused(cred, c.name, c.message);
  }
}

TEST(Login, RefusesACredentialTheAccountDoesNotHold) {
  const RelyingParty rp = Party();
  Registered r = Register(rp, -7);
  // Both accounts come from Account() and share a handle, so the handle check passes and the
  // search for the credential is what refuses.
  Registered stranger = Register(rp, -7);
  auto cred = SignIn(rp, r, {}, [&](std::string_view, std::string_view) -> Result<User> {
    return stranger.user;  // same handle, but the credential is not among its own
  });
  ASSERT_FALSE(cred);
  EXPECT_NE(cred.error().Message().find("not registered to this account"), std::string::npos);
}

// Covers the limits of the counter rule. 0 to 0 skips the comparison, and 0 to 1 and 5 to 6 grow.
// 5 to 5 and 5 to 4 do not, and 5 to 0 is refused because the zero exception needs both sides to
// be zero.
TEST(Login, SignCountMustGrowUnlessBothAreZero) {
  const RelyingParty rp = Party();
  const struct {
    std::uint32_t stored;
    std::uint32_t received;
    bool accepted;
  } cases[] = {{0, 0, true},  {0, 1, true},  {5, 6, true},
               {5, 5, false}, {5, 4, false}, {5, 0, false}};
  for (const auto& c : cases) {
    Registered r = Register(rp, -7);
    // Overwrites the stored count directly, so each pair can be set without running earlier
    // sign-ins.
    r.user.credentials[0].sign_count = c.stored;
    auto cred = SignIn(rp, r, {.sign_count = c.received});
    EXPECT_EQ(cred.has_value(), c.accepted) << c.stored << " -> " << c.received;
    if (!c.accepted) {
      // Tests the sentinel and not the text, since callers need to tell this refusal from the
      // others.
      EXPECT_TRUE(cred.error().Is(kErrSignCountBackwards));
    }
  }
}

TEST(Login, ResponsesOfTheWrongShapeAreRefusedNotThrown) {
  const RelyingParty rp = Party();
  Registered r = Register(rp, -7);
  auto begun = rp.BeginDiscoverableLogin(crypto::SystemRandom);
  const std::string id = crypto::Base64URLEncode(r.authenticator.credential_id);
  // Every member has the wrong type. Reading them must give a refusal, not a JSON type exception.
  const std::string odd_client_data =
      crypto::Base64URLEncode(R"({"type":5,"challenge":[1],"origin":{},"crossOrigin":"yes"})");
  const UserLookup lookup = [&](std::string_view, std::string_view) -> Result<User> {
    return r.user;
  };
  // The first three bodies fail in ParseCredentialResponse: a numeric type, an array and a byte
  // that is not JSON. The fourth has a valid frame and a real id and handle, so at login it gets
  // as far as CheckClientData, where the numeric type reads as empty and does not match.
  for (const std::string& body :
       {std::string(R"({"type":7})"), std::string("[]"), std::string("\xff"),
        R"({"type":"public-key","id":")" + id + R"(","rawId":")" + id +
            R"(","response":{"clientDataJSON":")" + odd_client_data +
            R"(","authenticatorData":"AA","signature":"AA","userHandle":")" +
            crypto::Base64URLEncode(r.user.id) + R"("}})"}) {
    EXPECT_FALSE(rp.FinishDiscoverableLogin(begun->session, body, lookup)) << body;
    // The same bodies go to registration, where the fourth stops earlier because it has no
    // attestationObject.
    EXPECT_FALSE(rp.FinishRegistration(r.user, begun->session, body)) << body;
  }
}

// The rows are text that is not JSON, an object without id and key, an id containing "+", which
// base64url does not use, and JSON that is not an object.
TEST(Credential, DamagedRecordsAreRefused) {
  for (const char* text : {"not json", "{}", R"({"id":"a+b","public_key":"AA"})", "[]"}) {
    EXPECT_FALSE(ParseCredentialJSON(text)) << text;
  }
}

}  // namespace
}  // namespace keldra::webauthn

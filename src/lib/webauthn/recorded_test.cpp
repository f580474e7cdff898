// Payloads recorded from Chromium's virtual CTAP2 authenticator (resident key, user
// verification) against a page at http://localhost:18931, one per algorithm: the registration
// response to creation options and the assertion to a later discoverable sign-in.
#include <gtest/gtest.h>

#include <string>

#include "lib/crypto/base64.h"
#include "lib/webauthn/cose.h"
#include "lib/webauthn/relying_party.h"

namespace keldra::webauthn {
namespace {

// One authenticator run: a registration and a later assertion by the same credential, each with
// the challenge it answers. The pointers refer to string literals, so nothing here is owned.
struct Recorded {
  const char* name;
  // The COSE algorithm number, compared with what PublicKey::Parse finds in the registered key.
  std::int64_t alg;
  const char* user_id;  // base64url
  const char* registration_challenge;
  // The JSON body goes to FinishRegistration as recorded, as the assertion goes to
  // FinishDiscoverableLogin.
  const char* registration;
  const char* login_challenge;
  const char* assertion;
};

// Keep the encoded fields byte for byte. An assertion's signature covers the authenticator data
// and the hash of clientDataJSON, so even a harmless-looking change inside either one makes
// verification fail. The raw string delimiter lets the JSON keep its quotes unescaped.
const Recorded kRecorded[] =
    {
        {"ES256", -7, "ku-sLcZuZ62YiVQOxw8FDhlAW3DLtRaMHchfK1fjKiQ",
         "4mZ26JoJLImG4EiWvjfV530mtMtO-ZH345QfRF0HD_I",
         R"json({"id":"W8TBFfWyhWRPv_gRNB42uIf7GmXkArp3oCaj8bA8_FI","rawId":"W8TBFfWyhWRPv_gRNB42uIf7GmXkArp3oCaj8bA8_FI","type":"public-key","response":{"clientDataJSON":"eyJ0eXBlIjoid2ViYXV0aG4uY3JlYXRlIiwiY2hhbGxlbmdlIjoiNG1aMjZKb0pMSW1HNEVpV3ZqZlY1MzBtdE10Ty1aSDM0NVFmUkYwSERfSSIsIm9yaWdpbiI6Imh0dHA6Ly9sb2NhbGhvc3Q6MTg5MzEiLCJjcm9zc09yaWdpbiI6ZmFsc2UsIm90aGVyX2tleXNfY2FuX2JlX2FkZGVkX2hlcmUiOiJkbyBub3QgY29tcGFyZSBjbGllbnREYXRhSlNPTiBhZ2FpbnN0IGEgdGVtcGxhdGUuIFNlZSBodHRwczovL2dvby5nbC95YWJQZXgifQ","attestationObject":"o2NmbXRkbm9uZWdhdHRTdG10oGhhdXRoRGF0YVikSZYN5YgOjGh0NBcPZHZgW4_krrmihjLHmVzzuoMdl2NFAAAAAQECAwQFBgcIAQIDBAUGBwgAIFvEwRX1soVkT7_4ETQeNriH-xpl5AK6d6Amo_GwPPxSpQECAyYgASFYION9LMI7MshFctohzLBUmWW6i4nmnCLSfZ_p8A9-6E9hIlgg77nIa_jr2csi25GsTr0WjI7SHLHcYQLkdzVfJ2uyw7c","transports":["internal"]}})json",
         "_9LSDEVEaO7Q54ISSHhx3nooWumR8ksZ9An2lbUTe64",
         R"json({"id":"W8TBFfWyhWRPv_gRNB42uIf7GmXkArp3oCaj8bA8_FI","rawId":"W8TBFfWyhWRPv_gRNB42uIf7GmXkArp3oCaj8bA8_FI","type":"public-key","response":{"clientDataJSON":"eyJ0eXBlIjoid2ViYXV0aG4uZ2V0IiwiY2hhbGxlbmdlIjoiXzlMU0RFVkVhTzdRNTRJU1NIaHgzbm9vV3VtUjhrc1o5QW4ybGJVVGU2NCIsIm9yaWdpbiI6Imh0dHA6Ly9sb2NhbGhvc3Q6MTg5MzEiLCJjcm9zc09yaWdpbiI6ZmFsc2V9","authenticatorData":"SZYN5YgOjGh0NBcPZHZgW4_krrmihjLHmVzzuoMdl2MFAAAAAg","signature":"MEUCIBV0uygWzvNBmLvR0slBoLkJ0V7-G1050lhu4dLQGhy6AiEAwc2GlnfSP0l4b4sYIfE3Q_gpvGcE9yhuV8fy8pQvB5I","userHandle":"ku-sLcZuZ62YiVQOxw8FDhlAW3DLtRaMHchfK1fjKiQ"}})json"},
        {"EdDSA", -8, "ku-sLcZuZ62YiVQOxw8FDhlAW3DLtRaMHchfK1fjKiQ",
         "eMduVXMSsiGHrMdl48LNfXEo2vDMFgHh_VeXhDwDjP0",
         R"json({"id":"wEOftwgNlvoU-hMIoUHCIq1ldeRi-t3twz35Go036sw","rawId":"wEOftwgNlvoU-hMIoUHCIq1ldeRi-t3twz35Go036sw","type":"public-key","response":{"clientDataJSON":"eyJ0eXBlIjoid2ViYXV0aG4uY3JlYXRlIiwiY2hhbGxlbmdlIjoiZU1kdVZYTVNzaUdIck1kbDQ4TE5mWEVvMnZETUZnSGhfVmVYaER3RGpQMCIsIm9yaWdpbiI6Imh0dHA6Ly9sb2NhbGhvc3Q6MTg5MzEiLCJjcm9zc09yaWdpbiI6ZmFsc2UsIm90aGVyX2tleXNfY2FuX2JlX2FkZGVkX2hlcmUiOiJkbyBub3QgY29tcGFyZSBjbGllbnREYXRhSlNPTiBhZ2FpbnN0IGEgdGVtcGxhdGUuIFNlZSBodHRwczovL2dvby5nbC95YWJQZXgifQ","attestationObject":"o2NmbXRkbm9uZWdhdHRTdG10oGhhdXRoRGF0YViBSZYN5YgOjGh0NBcPZHZgW4_krrmihjLHmVzzuoMdl2NFAAAAAQECAwQFBgcIAQIDBAUGBwgAIMBDn7cIDZb6FPoTCKFBwiKtZXXkYvrd7cM9-RqNN-rMpAEBAycgBiFYIP8c1_xSlbSijz8kE0S5pZP4Yotg8AsTWfcJBhfU3AtH","transports":["internal"]}})json",
         "I_8L5Ax9ALOg3mqTe8KyfT7IxOfzTSIx11N9yHHAMaM",
         R"json({"id":"wEOftwgNlvoU-hMIoUHCIq1ldeRi-t3twz35Go036sw","rawId":"wEOftwgNlvoU-hMIoUHCIq1ldeRi-t3twz35Go036sw","type":"public-key","response":{"clientDataJSON":"eyJ0eXBlIjoid2ViYXV0aG4uZ2V0IiwiY2hhbGxlbmdlIjoiSV84TDVBeDlBTE9nM21xVGU4S3lmVDdJeE9melRTSXgxMU45eUhIQU1hTSIsIm9yaWdpbiI6Imh0dHA6Ly9sb2NhbGhvc3Q6MTg5MzEiLCJjcm9zc09yaWdpbiI6ZmFsc2V9","authenticatorData":"SZYN5YgOjGh0NBcPZHZgW4_krrmihjLHmVzzuoMdl2MFAAAAAg","signature":"VkB-UzPFF_E-Gnw03a9MznnckY7tRsXDoxYYdnS-iZH3WOVAGCh0x2_Xd3Uo3z_fRVCKcYMSIeWIRg2WkXi5AQ","userHandle":"ku-sLcZuZ62YiVQOxw8FDhlAW3DLtRaMHchfK1fjKiQ"}})json"},
};

// An origin includes scheme and port, unlike the relying party id "localhost", and has to match
// the page the payloads were recorded on.
constexpr char kRecordedOrigin[] = "http://localhost:18931";

// Dereferences the result of New without a check, which relies on this fixed configuration being
// accepted.
RelyingParty Localhost() { return *RelyingParty::New({"localhost", "keldra", {kRecordedOrigin}}); }

// Follows one credential through both ceremonies: registration yields it, the user record stores
// it, and the sign-in finds it there again through the lookup.
TEST(Recorded, ChromiumRegistrationAndSignInVerify) {
  for (const Recorded& r : kRecorded) {
    const RelyingParty rp = Localhost();
    // The id is decoded to raw bytes here, because the lookup below compares it with the handle it
    // is given. The user is rebuilt for each recording, so no credential carries over from the one
    // before.
    User user{*crypto::Base64URLDecode(r.user_id), "rec@example.com", "rec@example.com", {}};
    auto cred = rp.FinishRegistration(
        user, {r.registration_challenge, "localhost", user.id, "preferred"}, r.registration);
    ASSERT_TRUE(cred) << r.name << ": " << cred.error().Message();
    // Parsing the stored key again shows that the credential keeps it in COSE form.
    EXPECT_EQ(PublicKey::Parse(cred->public_key)->Alg(), r.alg) << r.name;
    EXPECT_EQ(cred->attestation_format, "none") << r.name;
    EXPECT_TRUE(cred->flags.user_verified) << r.name;
    // This must come before the sign-in: the lookup returns a copy of user, and without the
    // credential that copy would have no key to verify with.
    user.credentials.push_back(*cred);

    // The lambda captures by reference and so sees the credential just added. It uses EXPECT
    // rather than ASSERT because a failing ASSERT returns void, which does not fit a lambda that
    // returns a Result.
    const UserLookup lookup = [&](std::string_view raw_id,
                                  std::string_view handle) -> Result<User> {
      EXPECT_EQ(raw_id, cred->id);
      EXPECT_EQ(handle, user.id);
      return user;
    };
    // The user id stays empty, since a discoverable sign-in does not know the user in advance and
    // learns it from the handle in the assertion.
    const SessionData login{r.login_challenge, "localhost", "", "preferred"};
    auto used = rp.FinishDiscoverableLogin(login, r.assertion, lookup);
    ASSERT_TRUE(used) << r.name << ": " << used.error().Message();
    EXPECT_EQ(used->id, cred->id);
  }
}

// Each case takes a payload that the test above accepts and changes one part of its surroundings,
// so a refusal can be traced to that part.
TEST(Recorded, ChromiumPayloadsAreRefusedOutOfTheirContext) {
  for (const Recorded& r : kRecorded) {
    User user{*crypto::Base64URLDecode(r.user_id), "rec@example.com", "rec@example.com", {}};
    const SessionData registration{r.registration_challenge, "localhost", user.id, "preferred"};
    // Another site's relying party, another page origin, another ceremony's challenge.
    auto other_site = RelyingParty::New({"example.com", "keldra", {kRecordedOrigin}})
                          ->FinishRegistration(
                              user, {r.registration_challenge, "example.com", user.id, "preferred"},
                              r.registration);
    // The session names example.com as well and the origin is still allowed, which leaves the
    // relying party id bound into the payload as the mismatch.
    EXPECT_FALSE(other_site) << r.name;
    auto other_origin = RelyingParty::New({"localhost", "keldra", {"https://localhost"}})
                            ->FinishRegistration(user, registration, r.registration);
    EXPECT_FALSE(other_origin) << r.name;
    // The sign-in challenge is a genuine one from the same recording, but the registration
    // response answers a different challenge.
    auto crossed = Localhost().FinishRegistration(
        user, {r.login_challenge, "localhost", user.id, "preferred"}, r.registration);
    EXPECT_FALSE(crossed) << r.name;

    // The assertion replayed against a credential whose counter is already past it.
    user.credentials.push_back(*Localhost().FinishRegistration(user, registration, r.registration));
    // Raised after a successful registration, so the key and credential id still match and the
    // counter is what differs from the accepted sign-in.
    user.credentials[0].sign_count = 1000;
    // This lookup ignores its arguments and hands back the user with the raised counter, so the
    // refusal cannot come from a failed lookup.
    auto replay = Localhost().FinishDiscoverableLogin(
        {r.login_challenge, "localhost", "", "preferred"}, r.assertion,
        [&](std::string_view, std::string_view) -> Result<User> { return user; });
    EXPECT_FALSE(replay) << r.name;
  }
}

}  // namespace
}  // namespace keldra::webauthn

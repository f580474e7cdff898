/*
 * Exercises the token service against a migrated database and a fake clock: what an issued pair
 * contains, which forged tokens are refused and why, how refresh rows are used up or revoked, and
 * what replacing secrets or signing out does. The fixture provides a service without a cluster and
 * one stored account; tests that need other secrets, lifetimes or a cluster build their own
 * service on the same repository. The deny list is also tested alone at the end, with its times
 * passed in by hand.
 */
#include "auth/users/token_service.h"

#include <gtest/gtest.h>

#include <thread>

#include "auth/users/commands.h"
#include "auth/users/deny_list.h"
#include "auth/users/tables.h"
#include "cluster/raft/command.h"
#include "cluster/raft/command_types.h"
#include "cluster/raft/replicator.h"
#include "lib/crypto/base64.h"
#include "lib/crypto/jwt.h"
#include "lib/crypto/sha256.h"
#include "lib/db/schema.h"
#include "testing/db_fixture.h"
#include "testing/fake_clock.h"
#include "testing/payload_goldens.h"
#include "testing/recording_raft.h"

namespace keldra::auth::users {
namespace {

using namespace std::chrono_literals;
namespace jwt = crypto::jwt;

// The secrets differ, so with the fixture's service a token of the wrong kind already fails on its
// signature.
constexpr std::string_view kAccess = "access-secret-for-tests";
constexpr std::string_view kRefresh = "refresh-secret-for-tests";

// Both repositories and the service read the same fake clock, so advancing it ages tokens and
// stored rows together.
class TokenServiceTest : public keldra::testing::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    // A skip in the base class returns only from the base SetUp, so without this line the code
    // below would still run.
    if (IsSkipped()) return;
    // Users come first, because the refresh token table refers to them.
    for (const db::Table& t : {UsersTable(), RefreshTokensTable()}) {
      ASSERT_TRUE(db::AutoMigrate(Db(), t));
    }
    users_ = NewUserRepository(Db(), clock_);
    repo_ = NewRefreshTokenRepository(Db(), clock_);
    svc_ = NewTokenService(*repo_, std::string(kAccess), std::string(kRefresh), 1h, 2160h, clock_);
    user_ = User{.Email = "a@example.com", .PasswordHash = "$2b$10$x", .Role = "ADMIN"};
    // Also gives user_ its id; GenerateTokens refuses an account whose id is 0.
    ASSERT_TRUE(users_->Create(ctx_, user_));
  }

  // A token signed under the access secret with the given claims and algorithm.
  std::string Forge(const nlohmann::ordered_json& claims,
                    jwt::Algorithm alg = jwt::Algorithm::kHS256,
                    std::string_view secret = kAccess) {
    auto t = jwt::Sign(alg, secret, claims);
    EXPECT_TRUE(t);
    return *t;
  }

  // What this service itself writes, for the given time claims.
  nlohmann::ordered_json Standard(std::optional<std::int64_t> exp) {
    // Cut to whole seconds as the service does, dropping the clock's 250 ms.
    std::int64_t now =
        std::chrono::floor<std::chrono::seconds>(clock_.Now().time_since_epoch()).count();
    // There is no cv, so these claims also stand for tokens that carry no credential version. A
    // fixed jti is enough, as access tokens are not looked up in the database.
    nlohmann::ordered_json c{{"sub", user_.ID},      {"email", user_.Email}, {"role", user_.Role},
                             {"jti", "j1"},          {"typ", "access"},      {"iss", "corvane"},
                             {"aud", {"web-client"}}};
    // The argument is an offset from now: 60 expires in a minute, 0 is expired at once, and
    // nullopt leaves the claim out.
    if (exp) c["exp"] = now + *exp;
    c["nbf"] = now;
    c["iat"] = now;
    return c;
  }

  // The extra quarter second makes rounding visible: claims must show 1765720000, while the time
  // points in the pair keep the fraction.
  keldra::testing::FakeClock clock_{TimePoint{} + std::chrono::seconds(1'765'720'000) + 250ms};
  Context ctx_ = Context::Background();
  std::unique_ptr<UserRepository> users_;
  std::unique_ptr<RefreshTokenRepository> repo_;
  std::unique_ptr<TokenService> svc_;
  User user_;
};

TEST_P(TokenServiceTest, IssuedPairCarriesTheAccountAndStoresTheRefreshRow) {
  auto pair = svc_->GenerateTokens(ctx_, user_);
  ASSERT_TRUE(pair) << pair.error().Message();
  EXPECT_EQ(pair->ExpiresIn, 3600);
  // Compared with the fraction included, unlike the claims below.
  EXPECT_EQ(pair->AccessExp, clock_.Now() + 1h);
  EXPECT_EQ(pair->RefreshExp, clock_.Now() + 2160h);

  auto decoded = jwt::Decode(pair->AccessToken);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->header, nlohmann::json({{"alg", "HS256"}, {"typ", "JWT"}}));
  EXPECT_TRUE(decoded->claims["sub"].is_number());
  std::int64_t now_s = 1'765'720'000;
  EXPECT_EQ(decoded->claims["exp"], now_s + 3600);
  EXPECT_EQ(decoded->claims["nbf"], now_s);
  EXPECT_EQ(decoded->claims["iat"], now_s);
  EXPECT_EQ(decoded->claims["aud"], nlohmann::json::array({"web-client"}));
  EXPECT_EQ(decoded->claims["cv"], user_.CredentialVersion());
  // The claims' text, in its fixed order; only the token id differs from run to run.
  const std::string& token = pair->AccessToken;
  // A token is header.payload.signature, so the payload runs from behind the first dot up to the
  // second.
  const std::size_t dot = token.find('.');
  auto text = crypto::Base64URLDecode(token.substr(dot + 1, token.find('.', dot + 1) - dot - 1));
  ASSERT_TRUE(text);
  // The ordered type keeps members as they were written; plain json sorts its keys and would hide
  // a change of order.
  auto payload = nlohmann::ordered_json::parse(*text);
  payload["jti"] = "J";
  // Here exp is 1765720000 + 3600 = 1765723600. Changing the order in Fields or adding a claim
  // breaks this comparison.
  EXPECT_EQ(payload.dump(),
            R"({"sub":)" + std::to_string(user_.ID) +
                R"(,"email":"a@example.com","role":"ADMIN","jti":"J","typ":"access","cv":)" +
                std::to_string(user_.CredentialVersion()) +
                R"(,"iss":"corvane","aud":["web-client"],"exp":1765723600,"nbf":1765720000,)"
                R"("iat":1765720000})");

  auto claims = svc_->ValidateAccessToken(pair->AccessToken);
  ASSERT_TRUE(claims) << claims.error().Message();
  EXPECT_EQ(claims->UserID, user_.ID);
  EXPECT_EQ(claims->Email, "a@example.com");
  EXPECT_EQ(claims->Role, "ADMIN");
  // A UUID in text form: 32 hex digits and 4 hyphens.
  EXPECT_EQ(claims->JTI.size(), 36u);
  EXPECT_EQ(claims->CredentialVersion, user_.CredentialVersion());

  auto row = svc_->ValidateRefreshToken(ctx_, pair->RefreshToken);
  ASSERT_TRUE(row) << row.error().Message();
  EXPECT_EQ(row->UserID, user_.ID);
  // The owner is loaded along with the row, which CheckRefresh relies on to notice a deleted
  // account.
  EXPECT_EQ(row->User.Email, "a@example.com");
  EXPECT_EQ(row->TokenHash, crypto::Sha256Hex(pair->RefreshToken));
  EXPECT_EQ(row->ExpiresAt, clock_.Now() + 2160h);
  EXPECT_NE(row->JTI, claims->JTI);

  // The access token does not pass as a refresh token, nor the other way round.
  EXPECT_FALSE(svc_->ValidateRefreshToken(ctx_, pair->AccessToken));
  // Here the differing secrets are what refuses both; the type check alone is tested further down
  // with a shared secret.
  EXPECT_FALSE(svc_->ValidateAccessToken(pair->RefreshToken));
}

// The cases start from the standard claims and alter one aspect. The full message is compared,
// since a bare refusal would not show which check made it.
TEST_P(TokenServiceTest, AccessTokensAreCheckedForAlgorithmTimeIssuerAndAudience) {
  struct Case {
    const char* name;
    std::string token;
    const char* error;  // null: accepted
  } cases[] = {
      {"standard", Forge(Standard(60)), nullptr},
      {"without exp", Forge(Standard(std::nullopt)),
       "failed to parse token: token is missing required claim: exp"},
      {"expired", Forge(Standard(0)), "failed to parse token: token is expired"},
      {"HS512", Forge(Standard(60), jwt::Algorithm::kHS512),
       "failed to parse token: unexpected signing method: HS512"},
      {"HS384", Forge(Standard(60), jwt::Algorithm::kHS384),
       "failed to parse token: unexpected signing method: HS384"},
      {"wrong key", Forge(Standard(60), jwt::Algorithm::kHS256, "other"),
       "failed to parse token: signature is invalid"},
      {"wrong issuer", Forge([&] {
         auto c = Standard(60);
         c["iss"] = "someone-else";
         return c;
       }()),
       "failed to parse token: token has invalid issuer"},
      {"no issuer", Forge([&] {
         auto c = Standard(60);
         // A missing issuer is read as an empty string and fails the same comparison as a wrong
         // one.
         c.erase("iss");
         return c;
       }()),
       "failed to parse token: token has invalid issuer"},
      {"wrong audience", Forge([&] {
         auto c = Standard(60);
         // A plain string is an accepted form, so this fails on its value and not on its type.
         c["aud"] = "mobile";
         return c;
       }()),
       "failed to parse token: token has invalid audience"},
      {"audience as text", Forge([&] {
         auto c = Standard(60);
         c["aud"] = "web-client";
         return c;
       }()),
       nullptr},
      {"not yet valid", Forge([&] {
         // With exp at 120 s and nbf at 60 s the token is unexpired and its window is in order,
         // which leaves nbf as the only reason to refuse it.
         auto c = Standard(120);
         c["nbf"] = c["nbf"].get<std::int64_t>() + 60;
         return c;
       }()),
       "failed to parse token: token is not valid yet"},
      {"subject as text", Forge([&] {
         auto c = Standard(60);
         // The number is right but in text form, which the claim reader does not convert.
         c["sub"] = std::to_string(user_.ID);
         return c;
       }()),
       "failed to parse token: token has invalid claims: sub is invalid"},
      {"refresh token", Forge([&] {
         auto c = Standard(60);
         // Signed under the access secret, so the signature passes and only the type is left to
         // refuse it.
         c["typ"] = "refresh";
         return c;
       }()),
       "failed to parse token: not an access token"},
      {"no type", Forge([&] {
         auto c = Standard(60);
         // An access token must name its type, whereas the refresh check lets a missing one
         // through to the row lookup.
         c.erase("typ");
         return c;
       }()),
       "failed to parse token: not an access token"},
      {"negative version", Forge([&] {
         auto c = Standard(60);
         // A cv that is present must lie in range, though leaving it out is accepted, as the
         // standard case shows.
         c["cv"] = -1;
         return c;
       }()),
       "failed to parse token: token has invalid claims: cv is invalid"},
  };
  for (const Case& c : cases) {
    auto claims = svc_->ValidateAccessToken(c.token);
    if (c.error == nullptr) {
      // The streamed message is evaluated only when the expectation fails, so error() is not
      // called on a success.
      EXPECT_TRUE(claims) << c.name << ": " << claims.error().Message();
      if (claims) {
        EXPECT_FALSE(claims->CredentialVersion) << c.name << ": tokens without it still parse";
      }
    } else {
      // An assertion, because error() on the next line needs a failed result.
      ASSERT_FALSE(claims) << c.name;
      EXPECT_EQ(claims.error().Message(), c.error) << c.name;
    }
  }
  // A header naming an asymmetric algorithm never reaches a key.
  std::string eddsa = crypto::Base64URLEncode(R"({"alg":"EdDSA","typ":"JWT"})") + "." +
                      crypto::Base64URLEncode(Standard(60).dump()) + ".c2ln";
  // The signature text was not made with any key; the message shows that the algorithm is refused
  // before the signature counts.
  auto refused = svc_->ValidateAccessToken(eddsa);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "failed to parse token: unexpected signing method: EdDSA");
}

// With one secret for both kinds (a mistake the start-up check refuses, but tokens must not
// rely on it), a refresh token still opens nothing and an access token refreshes nothing.
TEST_P(TokenServiceTest, TokenTypesAreCheckedWhateverTheSecrets) {
  // Under a shared secret the signature no longer tells the kinds apart, so the refusals below can
  // come only from the typ claim.
  auto same =
      NewTokenService(*repo_, std::string(kAccess), std::string(kAccess), 1h, 2160h, clock_);
  auto pair = same->GenerateTokens(ctx_, user_);
  ASSERT_TRUE(pair) << pair.error().Message();
  EXPECT_TRUE(same->ValidateAccessToken(pair->AccessToken));
  auto as_access = same->ValidateAccessToken(pair->RefreshToken);
  ASSERT_FALSE(as_access);
  EXPECT_EQ(as_access.error().Message(), "failed to parse token: not an access token");
  EXPECT_TRUE(same->ValidateRefreshToken(ctx_, pair->RefreshToken));
  // The type is checked before the row lookup; otherwise the message would be that no row was
  // found for the access token's id.
  auto as_refresh = same->ValidateRefreshToken(ctx_, pair->AccessToken);
  ASSERT_FALSE(as_refresh);
  EXPECT_EQ(as_refresh.error().Message(), "failed to parse refresh token: not a refresh token");
}

TEST_P(TokenServiceTest, RefreshTokensMatchAUsableRowOfALiveAccount) {
  auto pair = svc_->GenerateTokens(ctx_, user_);
  ASSERT_TRUE(pair);
  auto row = svc_->ValidateRefreshToken(ctx_, pair->RefreshToken);
  ASSERT_TRUE(row);

  // Same identifier, correctly signed, different text: the stored hash tells them apart.
  auto claims = jwt::Decode(pair->RefreshToken)->claims;
  claims["email"] = "other@example.com";
  auto twin = jwt::Sign(jwt::Algorithm::kHS256, kRefresh, nlohmann::ordered_json(claims));
  // Has to run while the row is still usable. After the consumption below, the lookup would fail
  // first with "refresh token not found" and the hash would not be reached.
  auto mismatch = svc_->ValidateRefreshToken(ctx_, *twin);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().Message(), "invalid refresh token hash");

  // The second call is a successful read with the value false, which is why both results are
  // dereferenced.
  EXPECT_TRUE(*svc_->ConsumeRefreshToken(ctx_, row->JTI));
  EXPECT_FALSE(*svc_->ConsumeRefreshToken(ctx_, row->JTI));
  auto consumed = svc_->ValidateRefreshToken(ctx_, pair->RefreshToken);
  ASSERT_FALSE(consumed);
  EXPECT_EQ(consumed.error().Message(), "refresh token not found");
  // Consuming marks the row as revoked and does not remove it, so this lookup still finds it and
  // the caller can judge RevokedAt.
  auto grace = svc_->ValidateRefreshTokenAllowRevoked(ctx_, pair->RefreshToken);
  ASSERT_TRUE(grace) << grace.error().Message();
  EXPECT_TRUE(grace->IsRevoked());

  // A new pair for each way of ending a session, since the earlier row is already used up.
  auto other = svc_->GenerateTokens(ctx_, user_);
  ASSERT_TRUE(other);
  // The pair does not carry the refresh token's id, so it is read from the token's claims.
  ASSERT_TRUE(svc_->RevokeRefreshToken(
      ctx_, jwt::Decode(other->RefreshToken)->claims["jti"].get<std::string>()));
  EXPECT_FALSE(svc_->ValidateRefreshToken(ctx_, other->RefreshToken));

  auto third = svc_->GenerateTokens(ctx_, user_);
  // Ends the account's remaining row by user id, without naming a jti.
  ASSERT_TRUE(svc_->RevokeAllUserTokens(ctx_, user_.ID));
  EXPECT_FALSE(svc_->ValidateRefreshToken(ctx_, third->RefreshToken));
}

TEST_P(TokenServiceTest, DeletedAccountsKeepNoSession) {
  auto pair = svc_->GenerateTokens(ctx_, user_);
  ASSERT_TRUE(pair);
  ASSERT_TRUE(users_->Delete(ctx_, user_.ID));
  // By the second round the row is revoked but still found by the lookup that allows this, so that
  // refusal has to come from the missing owner.
  for (bool allow_revoked : {false, true}) {
    auto refused = allow_revoked ? svc_->ValidateRefreshTokenAllowRevoked(ctx_, pair->RefreshToken)
                                 : svc_->ValidateRefreshToken(ctx_, pair->RefreshToken);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Message(), "refresh token not found");
  }
  // The row is revoked on the way, so it cannot be consumed into a new pair either.
  auto jti = jwt::Decode(pair->RefreshToken)->claims["jti"].get<std::string>();
  EXPECT_FALSE(*repo_->ConsumeByJTI(ctx_, jti));

  // Never passed to Create, so its id is still 0.
  User unsaved{.Email = "x@example.com", .Role = "USER"};
  EXPECT_FALSE(svc_->GenerateTokens(ctx_, unsaved)) << "no tokens for account 0";
}

TEST_P(TokenServiceTest, SecretsGateIssuingAndReplacingThemVoidsEarlierTokens) {
  auto pair = svc_->GenerateTokens(ctx_, user_);
  ASSERT_TRUE(pair);

  // Only the refresh secret is cleared: issuing and refreshing stop, while the access token issued
  // earlier still validates.
  svc_->SetSecrets(std::string(kAccess), "");
  auto issue = svc_->GenerateTokens(ctx_, user_);
  ASSERT_FALSE(issue);
  EXPECT_TRUE(issue.error().Is(kErrAuthSecretsNotConfigured));
  auto refresh = svc_->ValidateRefreshToken(ctx_, pair->RefreshToken);
  ASSERT_FALSE(refresh);
  EXPECT_TRUE(refresh.error().Is(kErrAuthSecretsNotConfigured));
  EXPECT_TRUE(svc_->ValidateAccessToken(pair->AccessToken));

  svc_->SetSecrets("", "");
  EXPECT_TRUE(
      svc_->ValidateAccessToken(pair->AccessToken).error().Is(kErrAuthSecretsNotConfigured));

  // No row is changed here. The earlier tokens fail on their signature, which is checked before
  // the database is asked.
  svc_->SetSecrets("new-access", "new-refresh");
  auto old_access = svc_->ValidateAccessToken(pair->AccessToken);
  ASSERT_FALSE(old_access);
  EXPECT_EQ(old_access.error().Message(), "failed to parse token: signature is invalid");
  auto old_refresh = svc_->ValidateRefreshToken(ctx_, pair->RefreshToken);
  ASSERT_FALSE(old_refresh);
  EXPECT_EQ(old_refresh.error().Message(), "failed to parse refresh token: signature is invalid");
  auto fresh = svc_->GenerateTokens(ctx_, user_);
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(svc_->ValidateAccessToken(fresh->AccessToken));
}

TEST_P(TokenServiceTest, TokensExpireWithTheClock) {
  auto pair = svc_->GenerateTokens(ctx_, user_);
  ASSERT_TRUE(pair);
  // One minute is left of the one-hour lifetime.
  clock_.Advance(59min);
  EXPECT_TRUE(svc_->ValidateAccessToken(pair->AccessToken));
  // The clock now reads 1765723600.25 and exp is 1765723600, so the token has just expired.
  clock_.Advance(1min);
  EXPECT_EQ(svc_->ValidateAccessToken(pair->AccessToken).error().Message(),
            "failed to parse token: token is expired");
  EXPECT_TRUE(svc_->ValidateRefreshToken(ctx_, pair->RefreshToken));
  // Together with the first hour this makes 2161 hours, past the 2160 of the refresh token.
  clock_.Advance(2160h);
  EXPECT_FALSE(svc_->ValidateRefreshToken(ctx_, pair->RefreshToken));
}

TEST_P(TokenServiceTest, ConcurrentSecretReplacementNeverMixesThePair) {
  std::atomic<bool> stop = false;
  std::jthread writer([&] {
    for (int i = 0; !stop; ++i) {
      // The digit marks the generation: a0 belongs with r0 and a1 with r1. A mixed pair would
      // match generation 0 with one token only.
      svc_->SetSecrets("a" + std::to_string(i % 2), "r" + std::to_string(i % 2));
    }
  });
  for (int i = 0; i < 50; ++i) {
    auto pair = svc_->GenerateTokens(ctx_, user_);
    ASSERT_TRUE(pair) << pair.error().Message();
    // Both tokens were signed under the secrets of one generation.
    bool a0 = jwt::Verify(pair->AccessToken, jwt::Algorithm::kHS256, "a0").has_value();
    bool r0 = jwt::Verify(pair->RefreshToken, jwt::Algorithm::kHS256, "r0").has_value();
    // Comparing the two results also covers pairs signed with the fixture's own secrets before the
    // first replacement: neither matches, so both are false.
    EXPECT_EQ(a0, r0);
  }
  stop = true;
}

TEST_P(TokenServiceTest, HashAndPersistWriteExactlyWhatTheyAreGiven) {
  auto hash = svc_->HashRefreshToken("abc");
  ASSERT_TRUE(hash);
  // The SHA-256 digest of "abc" as 64 lowercase hex digits, a fixed value that would reveal any
  // change to how tokens are hashed.
  EXPECT_EQ(*hash, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The id is stored as given and need not be a UUID.
  ASSERT_TRUE(svc_->PersistRefreshToken(ctx_, user_.ID, "manual", *hash, clock_.Now() + 1h));
  auto row = repo_->FindByJTI(ctx_, "manual");
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->TokenHash, *hash);
  EXPECT_EQ((*row)->ExpiresAt, clock_.Now() + 1h);
  EXPECT_EQ(svc_->AccessTokenTTL(), 1h);
  EXPECT_EQ(svc_->RefreshTokenTTL(), 2160h);
}

TEST_P(TokenServiceTest, ExpiresInIsTheLifetimeInWholeSeconds) {
  // The lifetime is 5400.5 seconds: ExpiresIn drops the half second, AccessExp keeps it.
  auto svc = NewTokenService(*repo_, "a", "r", 90min + 500ms, 1h, clock_);
  auto pair = svc->GenerateTokens(ctx_, user_);
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->ExpiresIn, 5400);
  EXPECT_EQ(pair->AccessExp, clock_.Now() + 90min + 500ms);
}

// A signed-out access token is refused here at once and, through the replicated revocation,
// on every node; other sessions are untouched.
TEST_P(TokenServiceTest, SignedOutAccessTokensAreRefusedUntilTheyExpire) {
  // The recording node keeps the submitted commands, so the test can count them and compare their
  // text.
  auto node = std::make_shared<keldra::testing::RecordingRaft>();
  auto holder = cluster::raft::NewSwappableService(node);
  cluster::raft::Replicator cluster(holder.get());
  // Shares repository and secrets with svc_ but has a deny list of its own, so the denials made
  // here do not reach svc_.
  auto svc = NewTokenService(*repo_, std::string(kAccess), std::string(kRefresh), 1h, 2160h, clock_,
                             &cluster);
  auto mine = svc->GenerateTokens(ctx_, user_);
  auto other = svc->GenerateTokens(ctx_, user_);
  ASSERT_TRUE(mine && other);
  auto claims = svc->ValidateAccessToken(mine->AccessToken);
  ASSERT_TRUE(claims) << claims.error().Message();

  // The token's own expiry is passed, so the deny entry lasts as long as the token would.
  ASSERT_TRUE(svc->RevokeAccessToken(ctx_, claims->JTI, mine->AccessExp));
  auto refused = svc->ValidateAccessToken(mine->AccessToken);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "token has been signed out");
  // Belongs to the same account, which shows that a denial goes by token id and not by user.
  EXPECT_TRUE(svc->ValidateAccessToken(other->AccessToken));
  ASSERT_EQ(node->commands.size(), 1u);
  EXPECT_EQ(node->commands[0].Type, command::kAccessTokenRevoke);
  // Fixes the exact text of the command: jti first, then expires_at in the cluster's timestamp
  // format.
  EXPECT_EQ(node->commands[0].Payload, R"({"jti":")" + claims->JTI + R"(","expires_at":")" +
                                           cluster::raft::FormatTimestamp(mine->AccessExp) +
                                           R"("})");

  // What another node's sign-out denies here through the applier.
  auto other_claims = svc->ValidateAccessToken(other->AccessToken);
  ASSERT_TRUE(other_claims);
  svc->DenyAccessToken(other_claims->JTI, other->AccessExp);
  EXPECT_FALSE(svc->ValidateAccessToken(other->AccessToken));
  EXPECT_EQ(node->commands.size(), 1u) << "an applied revocation is not submitted again";

  // Without a cluster the sign-out is this node's alone, and still takes effect.
  auto alone = svc_->GenerateTokens(ctx_, user_);
  ASSERT_TRUE(alone);
  auto alone_claims = svc_->ValidateAccessToken(alone->AccessToken);
  ASSERT_TRUE(alone_claims);
  // This service was built without a submitter, so the call returns success right after the local
  // denial.
  EXPECT_TRUE(svc_->RevokeAccessToken(ctx_, alone_claims->JTI, alone->AccessExp));
  EXPECT_FALSE(svc_->ValidateAccessToken(alone->AccessToken));
}

KELDRA_DB_TEST_SUITE(TokenServiceTest);

// Entries last until their token would have expired, and the expired ones are dropped as new
// ones arrive, so the list never outgrows one access lifetime of sign-outs.
TEST(AccessDenyListTest, KeepsEntriesOnlyUntilTheirTokensExpire) {
  const TimePoint t0 = TimePoint{} + 1'800'000'000s;
  AccessDenyList list;
  list.Add("a", t0 + 10min, t0);
  list.Add("b", t0 + 60min, t0);
  // Already past its expiry when added, so it is not kept; neither is the empty id on the next
  // line. Two of the four entries remain.
  list.Add("expired", t0 - 1s, t0);
  list.Add("", t0 + 60min, t0);
  EXPECT_EQ(list.Size(), 2u);
  EXPECT_TRUE(list.Denied("a", t0 + 9min));
  // The end is exclusive: at t0 + 9min the entry denies, at exactly t0 + 10min it no longer does.
  // The token is refused as expired from then on.
  EXPECT_FALSE(list.Denied("a", t0 + 10min));
  EXPECT_FALSE(list.Denied("c", t0));

  list.Add("c", t0 + 70min, t0 + 11min);  // "a" has expired by now
  // Adding "c" at t0 + 11min removed "a", which ended at t0 + 10min, so the size stays at two with
  // "b" and "c".
  EXPECT_EQ(list.Size(), 2u);
  EXPECT_TRUE(list.Denied("b", t0 + 11min));
  EXPECT_TRUE(list.Denied("c", t0 + 69min));
}

}  // namespace
}  // namespace keldra::auth::users

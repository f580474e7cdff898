/*
 * Exercises Keys through in-memory stores and a fake clock. Each Node holds the settings of one
 * cluster member, and Build turns them into a Keys that has been refreshed once. Nodes that share
 * a Cell behave like members reading the same replicated record, while separate cells give
 * separate keys. The hooks read the Node's fields at call time, so a test changes a field or a
 * cell and, where keys are concerned, calls Tick to see the effect.
 */
#include "auth/nodetoken/keys.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>

#include "lib/crypto/base64.h"
#include "lib/crypto/ed25519.h"
#include "lib/crypto/jwt.h"
#include "platform/secretbox/secretbox.h"
#include "testing/fake_clock.h"

namespace keldra::auth::nodetoken {
namespace {

using namespace std::chrono_literals;

// One configuration cell in memory, shared by the Keys of several "nodes" when they share it.
struct Cell {
  // Taken by the stores; the tests themselves touch value without it, as they run on one thread.
  std::mutex mu;
  std::string value;
  int writes = 0;
  bool fail_writes = false;
};

// Set is const as the interface demands and changes the cell through the pointer, so each store
// built on that cell sees the write.
class MemoryStore final : public Store {
 public:
  explicit MemoryStore(std::shared_ptr<Cell> cell) : cell_(std::move(cell)) {}
  Result<std::string> Get(const Context&) const override {
    std::lock_guard lock(cell_->mu);
    return cell_->value;
  }
  keldra::Status Set(const Context&, std::string_view value) const override {
    std::lock_guard lock(cell_->mu);
    if (cell_->fail_writes) return Fail(Error("store is read-only"));
    cell_->value = std::string(value);
    ++cell_->writes;
    return Ok();
  }

 private:
  std::shared_ptr<Cell> cell_;
};

// Default secret of each Node, so a record sealed by one opens in another unless a test sets a
// different secret.
const std::string kSecret = "cluster-secret-0123456789abcdef0123";

// The hooks made by Build capture this object's address, so a Node must stay in place and outlive
// its Keys.
struct Node {
  Identity self;
  std::shared_ptr<Cell> site = std::make_shared<Cell>();
  std::shared_ptr<Cell> fed = std::make_shared<Cell>();
  std::shared_ptr<Cell> pubs = std::make_shared<Cell>();
  std::string secret = kSecret;
  std::vector<std::string> fallbacks;
  bool may_mint = true;
  bool hub = false;
  std::shared_ptr<testing::FakeClock> clock = std::make_shared<testing::FakeClock>();

  // Replicated stays empty and reads as false, so the write-back in ensure does not run here.
  // Random stays empty too, so keys and token ids differ from run to run. Each call gives a Keys
  // with nothing cached, on the same cells as before.
  std::unique_ptr<Keys> Build() {
    Deps deps;
    deps.Logger = log::Logger(log::Options{.to_stderr = false});
    deps.SiteStore = std::make_unique<MemoryStore>(site);
    deps.FedStore = std::make_unique<MemoryStore>(fed);
    deps.PubsStore = std::make_unique<MemoryStore>(pubs);
    deps.Secret = [this] { return secret; };
    deps.Self = [this] { return self; };
    deps.MayMint = [this] { return may_mint; };
    deps.IsHub = [this] { return hub; };
    deps.FallbackSecrets = [this] { return fallbacks; };
    deps.Clock = clock.get();
    auto keys = std::make_unique<Keys>(std::move(deps));
    // Loads the stored record, or creates the site key if the cell is empty and may_mint is set,
    // so the tests start with keys in place.
    keys->Tick(Context::Background());
    return keys;
  }
};

const Subject kAlice{.Email = "alice@example.com", .Role = "ADMIN", .TokenVersion = 12345};

// Takes the segment with index n, counted from 0. For "aa.bb.cc" and 1, start becomes 3 and the
// next dot is at 5, giving "bb". For the last segment find returns npos, and the oversized length
// makes substr run to the end. The token must have more than n segments.
std::string Part(const std::string& token, int n) {
  std::size_t start = 0;
  for (int i = 0; i < n; ++i) start = token.find('.', start) + 1;
  return token.substr(start, token.find('.', start) - start);
}

TEST(NodeTokenKeysTest, MintsTheExactTokenThatTheTargetAccepts) {
  Node a{.self = {"c1", "a"}};
  auto keys = a.Build();
  ASSERT_EQ(keys->GetStatus().error, "");
  ASSERT_TRUE(keys->GetStatus().can_sign_site);

  auto minted = keys->Mint(kAlice, {"c1", "a"});
  ASSERT_TRUE(minted) << minted.error().Message();
  EXPECT_EQ(minted->expires_at, a.clock->Now() + 300s);
  // Compares the raw header text, so the order of its members and the absence of spaces count as
  // well.
  EXPECT_EQ(*crypto::Base64URLDecode(Part(minted->token, 0)), R"({"alg":"EdDSA","typ":"JWT"})");
  // The claims in their fixed order; only the token id differs from run to run.
  auto payload = nlohmann::ordered_json::parse(*crypto::Base64URLDecode(Part(minted->token, 1)));
  // Truncation agrees with the rounding down used in minting for times after 1970.
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(a.clock->Now().time_since_epoch()).count();
  // The ordered JSON type matters here: the plain one sorts its keys and would hide the order in
  // which they were signed.
  std::vector<std::string> keys_in_order;
  for (const auto& [k, v] : payload.items()) keys_in_order.push_back(k);
  EXPECT_EQ(keys_in_order, (std::vector<std::string>{"email", "role", "tv", "iss", "sub", "aud",
                                                     "exp", "nbf", "iat", "jti"}));
  EXPECT_EQ(payload["iss"], "site:c1");
  EXPECT_EQ(payload["aud"], nlohmann::json::array({"node:c1/a"}));
  EXPECT_EQ(payload["tv"], 12345);
  EXPECT_EQ(payload["exp"], now + 300);
  EXPECT_EQ(payload["nbf"], now - 30);
  // The text form of a UUID is 32 hex digits and 4 hyphens.
  EXPECT_EQ(payload["jti"].get<std::string>().size(), 36u);

  auto claims = keys->VerifyClaims(minted->token);
  ASSERT_TRUE(claims) << claims.error().Message();
  EXPECT_EQ(claims->Email, "alice@example.com");
  EXPECT_EQ(claims->Role, "ADMIN");
  EXPECT_EQ(claims->TokenVersion, 12345);
}

TEST(NodeTokenKeysTest, ANodeSharingTheSiteRecordAcceptsAndAStrangerRefuses) {
  Node a{.self = {"c1", "a"}};
  auto minter = a.Build();
  // b holds the replicated record, but not the secret that opens its private half.
  Node b{.self = {"c1", "b"},
         .site = a.site,
         .secret = "another-secret-0123456789abcdef",
         .may_mint = false};
  // The shared record decodes to its public key alone, since the secret differs and there are no
  // fallbacks.
  auto member = b.Build();
  EXPECT_TRUE(member->GetStatus().site_key);
  EXPECT_FALSE(member->GetStatus().can_sign_site);
  Node c{.self = {"c1", "b"}};  // same identity, its own key
  // Its cell is its own and empty, so this refresh generates another key.
  auto stranger = c.Build();

  auto minted = minter->Mint(kAlice, {"c1", "b"});
  ASSERT_TRUE(minted);
  EXPECT_TRUE(member->VerifyClaims(minted->token));
  auto refused = stranger->VerifyClaims(minted->token);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(kErrInvalidNodeToken));
  // The issuer "site:c1" is also the stranger's own, so a key is found and the refusal comes from
  // the signature, not from the issuer.
  EXPECT_TRUE(refused.error().Is(crypto::jwt::kErrSignatureInvalid));
  // The token names b alone: a, its own minter, refuses it.
  auto elsewhere = minter->VerifyClaims(minted->token);
  // The signature holds here, as both nodes have the same public key; the audience "node:c1/b"
  // does not match "node:c1/a".
  ASSERT_FALSE(elsewhere);
  EXPECT_EQ(elsewhere.error().Message(), "invalid node token: token has invalid audience");

  // b cannot sign for its own cluster without the private key.
  auto not_ready = member->Mint(kAlice, {"c1", "a"});
  // Mint finds no key, reloads once, since Build's Tick does not count as a reload, and still
  // finds none.
  ASSERT_FALSE(not_ready);
  EXPECT_TRUE(not_ready.error().Is(kErrKeysNotReady));
  // Nor can anyone without a federation key sign for another cluster.
  auto foreign = minter->Mint(kAlice, {"c2", "x"});
  // The minter's site key does not help, because the target's cluster is c2.
  ASSERT_FALSE(foreign);
  EXPECT_TRUE(foreign.error().Is(kErrCannotSign));
}

// Each case in the table must fail at the check it names, so the token is kept good in what is
// checked before that. The second half moves the clock around one good token.
TEST(NodeTokenKeysTest, MalformedAndUntimelyTokensAreRefused) {
  Node a{.self = {"c1", "a"}};
  auto keys = a.Build();
  auto good = keys->Mint(kAlice, {"c1", "a"});
  ASSERT_TRUE(good);
  const std::string& t = good->token;
  const std::string header = Part(t, 0), payload = Part(t, 1), sig = Part(t, 2);
  // Signs with the node's real private key, taken from its record, so that a changed header or
  // claim is not refused merely for a bad signature.
  auto signed_with = [&](const std::string& head_json, nlohmann::ordered_json claims) {
    // A correctly signed token with a header of the test's choice.
    auto priv = platform::secretbox::Open(
        platform::secretbox::kPurposeNodeTokenKeys, kSecret,
        nlohmann::json::parse(a.site->value)["priv_sealed"].get<std::string>());
    std::string input =
        crypto::Base64URLEncode(head_json) + "." + crypto::Base64URLEncode(claims.dump());
    return input + "." + crypto::Base64URLEncode(*crypto::Ed25519Sign(*priv, input));
  };
  auto claims = nlohmann::ordered_json::parse(*crypto::Base64URLDecode(payload));
  // Works on a copy and replaces the value in place, leaving the claims for the other cases as
  // they were.
  auto with = [&](const char* key, nlohmann::json value) {
    auto c = claims;
    c[key] = std::move(value);
    return c;
  };
  // Signed with the cluster secret under HMAC; it is refused by its algorithm name before a key is
  // chosen.
  auto hs256 = crypto::jwt::Sign(crypto::jwt::Algorithm::kHS256, kSecret, claims);

  struct Case {
    const char* name;
    std::string token;
    std::string message;
  };
  // The altered claims mean the same as the originals and differ by one trailing space, which
  // shows that the signature covers the exact bytes. The messages are fragments to look for, not
  // whole texts.
  const Case cases[] = {
      {"two parts", header + "." + payload, "token contains an invalid number of segments"},
      {"four parts", t + ".x", "token contains an invalid number of segments"},
      {"bad base64url", header + ".!!." + sig, "could not base64 decode claims"},
      {"HMAC algorithm", *hs256, "unexpected signing method: HS256"},
      {"no type", signed_with(R"({"alg":"EdDSA"})", claims), "token header has no JWT type"},
      {"altered claims",
       header + "." + crypto::Base64URLEncode(with("role", "ADMIN").dump() + " ") + "." + sig,
       "signature is invalid"},
      {"no expiry",
       signed_with(R"({"alg":"EdDSA","typ":"JWT"})",
                   [&] {
                     // A claim has to be erased from a copy here, as the helper above can set
                     // values but not remove them.
                     auto c = claims;
                     c.erase("exp");
                     return c;
                   }()),
       "token is missing required claim: exp"},
      {"another node", signed_with(R"({"alg":"EdDSA","typ":"JWT"})", with("aud", {"node:c1/b"})),
       "token has invalid audience"},
      {"unknown cluster", signed_with(R"({"alg":"EdDSA","typ":"JWT"})", with("iss", "site:c9")),
       "untrusted issuer"},
      {"unknown hub", signed_with(R"({"alg":"EdDSA","typ":"JWT"})", with("iss", "fed:hub")),
       "untrusted issuer"},
      {"no subject", signed_with(R"({"alg":"EdDSA","typ":"JWT"})", with("email", "")),
       "no subject"},
  };
  for (const Case& c : cases) {
    auto r = keys->VerifyClaims(c.token);
    ASSERT_FALSE(r) << c.name;
    // Whatever the cause, the error must also match the general sentinel, which callers can test
    // for.
    EXPECT_TRUE(r.error().Is(kErrInvalidNodeToken)) << c.name;
    EXPECT_NE(r.error().Message().find(c.message), std::string::npos)
        << c.name << ": " << r.error().Message();
    // The narrower entry point must refuse the same tokens.
    EXPECT_FALSE(keys->Verify(c.token)) << c.name;
  }

  // Clocks: a verifier up to 29 s behind the minter accepts; 31 s behind it is too early. At
  // 300 s the token has expired.
  a.clock->Advance(-29s);
  EXPECT_TRUE(keys->VerifyClaims(t));
  // Now 31 s before minting, one second earlier than the token's nbf.
  a.clock->Advance(-2s);
  auto early = keys->VerifyClaims(t);
  ASSERT_FALSE(early);
  EXPECT_TRUE(early.error().Is(crypto::jwt::kErrNotValidYet));
  // Adds up to 299 s after minting, the last whole second in which the token holds.
  a.clock->Advance(31s + 299s);
  EXPECT_TRUE(keys->VerifyClaims(t));
  // Exactly 300 s after minting: a time equal to exp already counts as expired.
  a.clock->Advance(1s);
  auto expired = keys->VerifyClaims(t);
  ASSERT_FALSE(expired);
  EXPECT_TRUE(expired.error().Is(crypto::jwt::kErrExpired));
}

TEST(NodeTokenKeysTest, NoIdentityVerifiesNothing) {
  Node a{.self = {"c1", "a"}};
  auto keys = a.Build();
  auto minted = keys->Mint(kAlice, {"c1", "a"});
  ASSERT_TRUE(minted);
  // The Self hook reads this field at each call, so the change needs no Tick. The keys stay
  // loaded, and the refusal comes from the identity alone.
  a.self.node_id.clear();
  auto r = keys->VerifyClaims(minted->token);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "invalid node token: this node has no identity yet");
  // An incomplete target is refused before a key is looked for.
  EXPECT_FALSE(keys->Mint(kAlice, {"c1", ""}));
}

// Opens the stored record with the secret to learn the real private key, then searches the public
// texts for it.
TEST(NodeTokenKeysTest, StoredRecordKeepsThePrivateKeySealed) {
  Node a{.self = {"c1", "a"}};
  auto keys = a.Build();
  auto record = nlohmann::json::parse(a.site->value);
  EXPECT_EQ(PublicKeyOf(a.site->value), record["pub"]);
  auto pub = crypto::Base64Decode(record["pub"].get<std::string>());
  ASSERT_TRUE(pub);
  EXPECT_EQ(pub->size(), 32u);
  auto priv = platform::secretbox::Open(platform::secretbox::kPurposeNodeTokenKeys, kSecret,
                                        record["priv_sealed"].get<std::string>());
  ASSERT_TRUE(priv);
  EXPECT_EQ(priv->size(), 64u);
  // Neither the record nor the status carries the key in the clear.
  EXPECT_EQ(a.site->value.find(crypto::Base64Encode(*priv)), std::string::npos);
  // The 32-byte seed is searched for on its own because its encoding ends in a padded group and is
  // therefore not a prefix of the encoding of all 64 bytes.
  EXPECT_EQ(a.site->value.find(crypto::Base64Encode(priv->substr(0, 32))), std::string::npos);
  EXPECT_EQ(ToJson(keys->GetStatus()).dump().find(crypto::Base64Encode(priv->substr(0, 32))),
            std::string::npos);
  // Text that does not parse gives an empty string rather than an exception.
  EXPECT_EQ(PublicKeyOf("not json"), "");
}

// Shows that Tick replaces keys only when a record gives a usable public key.
TEST(NodeTokenKeysTest, AMalformedRecordIsReportedAndTheEarlierKeysKept) {
  Node a{.self = {"c1", "a"}};
  auto keys = a.Build();
  auto before = keys->Mint(kAlice, {"c1", "a"});
  ASSERT_TRUE(before);
  auto record = nlohmann::json::parse(a.site->value);
  // This is valid base64 for five bytes, so it is the length check that rejects it.
  record["pub"] = crypto::Base64Encode("short");
  a.site->value = record.dump();
  // The changed text no longer matches the cached record, so it is decoded afresh and fails.
  keys->Tick(Context::Background());
  EXPECT_EQ(keys->GetStatus().error, "site key: malformed public key");
  // The error sits beside the earlier keys; it does not mean that signing has stopped.
  EXPECT_TRUE(keys->GetStatus().can_sign_site);
  EXPECT_TRUE(keys->VerifyClaims(before->token));
}

// A refresh that finds the record and the secret as they were keeps the keys it has; one that
// finds either changed takes the change at once.
TEST(NodeTokenKeysTest, TheNextRefreshFollowsANewRecordAndANewSecret) {
  Node a{.self = {"c1", "a"}};
  auto keys = a.Build();
  auto first = keys->Mint(kAlice, {"c1", "a"});
  ASSERT_TRUE(first);
  // Record and secret are unchanged, so the pair comes from the cache.
  keys->Tick(Context::Background());
  EXPECT_TRUE(keys->VerifyClaims(first->token)) << "an unchanged refresh keeps the keys";

  // Another node's record, under the same secret, takes the place of this one's.
  Node b{.self = {"c1", "a"}};
  // Has the same identity as the first node but its own cell, so issuer and audience agree and
  // just the key differs.
  auto other = b.Build();
  a.site->value = b.site->value;
  keys->Tick(Context::Background());
  auto second = keys->Mint(kAlice, {"c1", "a"});
  ASSERT_TRUE(second);
  EXPECT_TRUE(other->VerifyClaims(second->token)) << "signed with the new record's key";
  // The issuer still matches, but the signature is now checked against the new record's public
  // key.
  EXPECT_FALSE(keys->VerifyClaims(first->token)) << "the earlier key is no longer trusted";

  a.secret = "another-secret-0123456789abcdef0123";
  // The cached pair was opened under the old secret and is passed over. With no fallbacks,
  // decoding yields the public key alone, and Tick clears the private one with it.
  keys->Tick(Context::Background());
  EXPECT_FALSE(keys->GetStatus().can_sign_site) << "the record no longer opens";
  EXPECT_TRUE(keys->VerifyClaims(second->token)) << "its public key is still the record's";
}

// Follows one record through a change of secret, first on a node that may not write and then on
// one that may.
TEST(NodeTokenKeysTest, ARecordSealedUnderTheBootSecretIsSealedAgainUnderTheCurrentOne) {
  Node a{.self = {"c1", "a"}};
  auto first = a.Build();
  const std::string old_record = a.site->value;
  const std::string old_pub = PublicKeyOf(old_record);

  // A follower with the new secret only opens it through its boot secret, and writes nothing.
  Node follower{.self = {"c1", "b"},
                .site = a.site,
                .secret = "new-secret-0123456789abcdef0123",
                .fallbacks = {"", kSecret},
                .may_mint = false};
  // The empty fallback is skipped and the second one opens the record.
  auto f = follower.Build();
  EXPECT_TRUE(f->GetStatus().can_sign_site);
  // may_mint is false, so the opened key is used without being sealed again.
  EXPECT_EQ(a.site->value, old_record);

  // The node that may write cluster state seals it again under the secret in force.
  a.secret = "new-secret-0123456789abcdef0123";
  a.fallbacks = {kSecret};
  // Builds on the same cell, so it finds the old record, opens it through the fallback and writes
  // it back.
  auto resealed = a.Build();
  EXPECT_TRUE(resealed->GetStatus().can_sign_site);
  EXPECT_NE(a.site->value, old_record);
  // The sealing changes but the key pair does not, so tokens signed earlier would still match the
  // public key.
  EXPECT_EQ(PublicKeyOf(a.site->value), old_pub);
  auto priv = platform::secretbox::Open(
      platform::secretbox::kPurposeNodeTokenKeys, a.secret,
      nlohmann::json::parse(a.site->value)["priv_sealed"].get<std::string>());
  // The rewritten record opens under the new secret directly, without the fallback.
  EXPECT_TRUE(priv);
}

TEST(NodeTokenKeysTest, HubTokensVerifyAtSitesThatTrustTheHub) {
  Node hub{.self = {"hub", "h1"}, .hub = true};
  // The federation record is created because hub is set; on other nodes Tick leaves that store
  // alone.
  auto hub_keys = hub.Build();
  ASSERT_TRUE(hub_keys->GetStatus().federation_key);
  // The target lies in another cluster, so the answer rests on the federation key.
  EXPECT_TRUE(hub_keys->CanSignFor({"site", "s1"}));

  Node site{.self = {"site", "s1"}};
  // Of the three entries, one is a real key, one does not decode, and one decodes to three bytes,
  // too few for a key.
  site.pubs->value = nlohmann::json{{"hub", PublicKeyOf(hub.fed->value)},
                                    {"broken", "not base64!"},
                                    {"short", crypto::Base64Encode("abc")}}
                         .dump();
  auto site_keys = site.Build();
  // The two unusable entries are dropped without taking the good one with them.
  EXPECT_EQ(site_keys->GetStatus().trusted_hubs, std::vector<std::string>{"hub"});
  EXPECT_EQ(ToJson(site_keys->GetStatus())["trusted_hubs"], nlohmann::json::array({"hub"}));
  // A hub's own public key is held apart from the trusted hubs, so its list is empty and is left
  // out of the JSON.
  EXPECT_FALSE(ToJson(hub_keys->GetStatus()).contains("trusted_hubs"));

  auto minted = hub_keys->Mint(kAlice, {"site", "s1"});
  ASSERT_TRUE(minted) << minted.error().Message();
  auto claims = site_keys->VerifyClaims(minted->token);
  ASSERT_TRUE(claims) << claims.error().Message();
  // The issuer names the hub's cluster, not the target's; the verifier finds the key by it.
  EXPECT_EQ(claims->Issuer, "fed:hub");

  // A site that does not trust the hub refuses it as an untrusted issuer.
  Node other{.self = {"site", "s1"}};
  auto other_keys = other.Build();
  // The refusal causes one reload, which finds the list of hubs still empty, so the second look
  // fails as well.
  auto refused = other_keys->VerifyClaims(minted->token);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(kErrUntrustedIssuer));
  // The issuer's name stays in the wrapped cause and out of this message.
  EXPECT_EQ(refused.error().Message(), "invalid node token: untrusted issuer");
}

}  // namespace
}  // namespace keldra::auth::nodetoken

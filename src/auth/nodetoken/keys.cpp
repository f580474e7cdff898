/*
 * Creates, loads and uses the Ed25519 keys behind node tokens. A refresh reads the site,
 * federation and trusted-hub records from their stores, opens the sealed private halves and
 * publishes the outcome under mu_. Minting and verifying work from those members and reach the
 * stores through a rate-limited reload when no suitable key is loaded. Minting prefers the site
 * key for a target in its own cluster, falls back to the federation key and names its choice in
 * the issuer, from which the verifier picks the public key.
 */
#include "auth/nodetoken/keys.h"

#include <algorithm>

#include "lib/base/strings.h"
#include "lib/base/timefmt.h"
#include "lib/crypto/base64.h"
#include "lib/crypto/ed25519.h"
#include "lib/crypto/jwt.h"
#include "lib/record/json.h"
#include "platform/secretbox/secretbox.h"

namespace keldra::auth::nodetoken {

namespace {

using namespace std::chrono_literals;
using platform::secretbox::kPurposeNodeTokenKeys;

// Least time between the starts of two on-demand reloads, so that a run of tokens with unknown
// issuers does not become a run of store reads.
constexpr std::chrono::seconds kReloadWindow{2};
// Deadline of the context for an on-demand reload, during which the caller of Mint or VerifyClaims
// is waiting.
constexpr std::chrono::seconds kReloadBudget{3};

// Rounds down to a whole second, so 100.9 becomes 100 and a token's exp may lie a fraction before
// Minted::expires_at.
std::int64_t Seconds(std::chrono::system_clock::time_point t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

// An empty list gives an empty string, which is how a refresh without errors clears the earlier
// error text.
std::string Joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& p : parts) {
    if (!out.empty()) out += "; ";
    out += p;
  }
  return out;
}

// A missing member and one that cannot be converted both give the fallback. A header with "alg": 5
// therefore reads as "" and fails the comparison with the expected name instead of throwing.
template <typename T>
T Member(const nlohmann::json& j, const char* name, T fallback = {}) {
  auto it = j.find(name);
  if (it == j.end()) return fallback;
  try {
    return it->get<T>();
  } catch (const nlohmann::json::exception&) {
    return fallback;
  }
}

// "invalid node token: <why>", the cause kept for Is.
Error Invalid(Error cause) {
  // Built in a statement of its own because the next one moves cause away.
  std::string message = std::string(kErrInvalidNodeToken.Message()) + ": " + cause.Message();
  return WrapAs(kErrInvalidNodeToken, std::move(message), std::move(cause));
}

}  // namespace

// The ordered JSON type keeps the members as written here; the hub list and the error are left out
// when empty.
nlohmann::ordered_json ToJson(const Status& s) {
  nlohmann::ordered_json j{
      {"self", {{"cluster_id", s.self.cluster_id}, {"node_id", s.self.node_id}}},
      {"site_key", s.site_key},
      {"can_sign_site", s.can_sign_site},
      {"federation_key", s.federation_key}};
  if (!s.trusted_hubs.empty()) j["trusted_hubs"] = s.trusted_hubs;
  if (!s.error.empty()) j["error"] = s.error;
  return j;
}

// Needs no secret, since the public half is stored in the clear. The result is still base64 text,
// and it is also empty when "pub" is missing or not a string.
std::string PublicKeyOf(std::string_view stored) {
  auto j = nlohmann::json::parse(stored, nullptr, false);
  if (!j.is_object()) return "";
  return Member<std::string>(j, "pub");
}

// Random gets its default here because it is handed straight to the key and id generators; the
// other hooks are tested at each use. The logger is taken from deps_, not from the parameter,
// which has been moved from by then.
Keys::Keys(Deps deps) : deps_(std::move(deps)), logger_(deps_.Logger.value_or(log::Default())) {
  if (!deps_.Random) deps_.Random = crypto::SystemRandom;
}

// Asked afresh on each call, so a changed identity or secret takes effect without building Keys
// again.
Identity Keys::SelfNow() const { return deps_.Self ? deps_.Self() : Identity{}; }
std::string Keys::SecretNow() const { return deps_.Secret ? deps_.Secret() : std::string(); }
std::chrono::system_clock::time_point Keys::Now() const {
  return (deps_.Clock ? *deps_.Clock : SystemClock()).Now();
}

// A zero or negative interval becomes 30 s. The wait starts after Tick returns, so a slow refresh
// pushes the next one back rather than overlapping it.
void Keys::Run(const Context& ctx, std::chrono::nanoseconds interval) {
  if (interval <= std::chrono::nanoseconds::zero()) interval = kRefreshInterval;
  for (;;) {
    Tick(ctx);
    if (ctx.WaitFor(interval)) return;
  }
}

// Has three outcomes that ensure tells apart: an error for a malformed record, a public key alone
// when the secret does not open the sealed half, and the full pair. The second sends ensure on to
// the fallback secrets; the first ends its attempt.
Result<Keys::KeyPair> Keys::decode(std::string_view json, std::string_view secret) const {
  auto j = nlohmann::json::parse(json, nullptr, false);
  if (!j.is_object()) return Fail(Error("stored key is not a JSON object"));
  auto pub = crypto::Base64Decode(Member<std::string>(j, "pub"));
  if (!pub || pub->size() != crypto::kEd25519PublicKeySize) {
    return Fail(Error("malformed public key"));
  }
  KeyPair pair{.pub = *pub};
  auto priv = platform::secretbox::Open(kPurposeNodeTokenKeys, secret,
                                        Member<std::string>(j, "priv_sealed"));
  if (!priv) return pair;  // this node can verify, not sign
  // A half that opens but has the wrong length is an error, unlike one that does not open.
  if (priv->size() != crypto::kEd25519PrivateKeySize) return Fail(Error("malformed private key"));
  pair.priv = std::move(*priv);
  return pair;
}

// The pair must hold both halves, as they are dereferenced without a test. ensure passes either a
// new pair or one whose private half has just opened. created_at is the time of sealing, so
// sealing again renews it.
Result<std::string> Keys::encode(const KeyPair& pair, std::string_view secret) const {
  auto sealed = platform::secretbox::Seal(kPurposeNodeTokenKeys, secret, *pair.priv);
  if (!sealed) return Fail(sealed.error());
  nlohmann::ordered_json j{{"pub", crypto::Base64Encode(*pair.pub)},
                           {"priv_sealed", *sealed},
                           {"created_at", FormatRFC3339(Now())}};
  return j.dump();
}

// Gets one store's pair from the first source that works: the cached opening, the current secret,
// a fallback secret, or a new key if the store is empty. An empty pair without an error means
// there is no store, or no record and no right to create one; Tick then keeps what it has. The
// flag belongs to the caller's store and is read and written under asserted_mu_.
Result<Keys::KeyPair> Keys::ensure(const Context& ctx, const nodetoken::Store* store,
                                   bool& asserted) {
  if (!store) return KeyPair{};
  auto value = store->Get(ctx);
  if (!value) return Fail(value.error());
  // Each hook is asked once, so the whole pass acts on one answer.
  const bool may_create = deps_.MayMint && deps_.MayMint();
  const bool replicated = deps_.Replicated && deps_.Replicated();
  const std::string secret = SecretNow();

  if (!strings::Trim(*value).empty()) {
    {
      // Written back once through the log, so that members which joined after a standalone
      // start receive the record too.
      std::lock_guard lock(asserted_mu_);
      // Losing either condition clears the flag, so a node that regains both writes the record
      // again. A failed write leaves it false for the next refresh to retry. The lock is held
      // during the write so that overlapping refreshes do not both send it.
      if (!(may_create && replicated)) {
        asserted = false;
      } else if (!asserted && store->Set(ctx, *value)) {
        asserted = true;
      }
    }
    {
      // Looked up after the write-back, which may fall due while record and secret stay unchanged
      // and would be skipped by an earlier return.
      std::lock_guard lock(opened_mu_);
      if (auto it = opened_.find(store);
          it != opened_.end() && it->second.record == *value && it->second.secret == secret) {
        return it->second.pair;
      }
    }
    auto pair = decode(*value, secret);
    if (!pair) return Fail(pair.error());
    // A pair without its private half is not cached, so each refresh tries again and can pick up a
    // fallback secret that appears later.
    if (pair->priv) {
      std::lock_guard lock(opened_mu_);
      opened_[store] = Opened{*value, secret, *pair};
      return pair;
    }
    std::vector<std::string> fallbacks =
        deps_.FallbackSecrets ? deps_.FallbackSecrets() : std::vector<std::string>{};
    for (const std::string& old : fallbacks) {
      // The secret in force has already failed above.
      if (old.empty() || old == secret) continue;
      auto opened = decode(*value, old);
      // A wrong secret still yields a public key, so success is judged by the private half.
      if (!opened || !opened->priv) continue;
      if (may_create) {
        // Sealed again under the secret in force; a failed write is tried on the next pass.
        if (auto resealed = encode(*opened, secret); resealed) (void)store->Set(ctx, *resealed);
      }
      return opened;
    }
    return pair;
  }

  if (!may_create) return KeyPair{};
  auto generated = crypto::GenerateEd25519(deps_.Random);
  if (!generated) return Fail(generated.error());
  KeyPair pair{.priv = generated->private_key, .pub = generated->public_key};
  auto record = encode(pair, secret);
  if (!record) return Fail(record.error());
  // A key that could not be stored is not returned, so this node never signs with a key that the
  // other members cannot find.
  if (auto st = store->Set(ctx, *record); !st) return Fail(st.error());
  {
    // A write through the log already counts as the write-back. After a standalone start the flag
    // stays false, and the record is sent once replication begins.
    std::lock_guard lock(asserted_mu_);
    asserted = replicated;
  }
  return pair;
}

// The record is a JSON object from cluster id to base64 public key. An entry that is not a string,
// does not decode or has the wrong length is dropped alone, and the others still load.
std::map<std::string, std::string> Keys::loadTrustedHubs(const Context& ctx) const {
  std::map<std::string, std::string> hubs;
  if (!deps_.PubsStore) return hubs;
  auto value = deps_.PubsStore->Get(ctx);
  if (!value || strings::Trim(*value).empty()) return hubs;
  auto j = nlohmann::json::parse(*value, nullptr, false);
  if (!j.is_object()) return hubs;
  for (const auto& [cluster, encoded] : j.items()) {
    if (!encoded.is_string()) continue;
    auto pub = crypto::Base64Decode(encoded.get<std::string>());
    if (pub && pub->size() == crypto::kEd25519PublicKeySize) hubs[cluster] = std::move(*pub);
  }
  return hubs;
}

// Store reads and key generation come before mu_ is taken, so minting and verifying go on with the
// earlier keys meanwhile.
void Keys::Tick(const Context& ctx) {
  std::vector<std::string> errors;
  auto site = ensure(ctx, deps_.SiteStore.get(), asserted_site_);
  if (!site) errors.push_back("site key: " + site.error().Message());
  Result<KeyPair> fed = KeyPair{};
  if (deps_.IsHub && deps_.IsHub()) {
    fed = ensure(ctx, deps_.FedStore.get(), asserted_fed_);
    if (!fed) errors.push_back("federation key: " + fed.error().Message());
  }
  auto hubs = loadTrustedHubs(ctx);

  std::unique_lock lock(mu_);
  // A failed read or an empty pair leaves the earlier keys in use. The halves are replaced
  // together: if the new record yields its public key alone, the old private key is cleared rather
  // than left signing for a public key that has gone.
  if (site && site->pub) {
    site_priv_ = site->priv;
    site_pub_ = site->pub;
  }
  if (fed && fed->pub) {
    fed_priv_ = fed->priv;
    fed_pub_ = fed->pub;
  }
  fed_pubs_ = std::move(hubs);
  last_err_ = Joined(errors);
}

bool Keys::reloadNow() {
  std::lock_guard lock(reload_mu_);
  const auto now = std::chrono::steady_clock::now();
  if (last_reload_ && now - *last_reload_ < kReloadWindow) return false;
  last_reload_ = now;
  auto [ctx, cancel] = WithTimeout(Context::Background(), kReloadBudget);
  Tick(ctx);
  return true;
}

// Goes round the loop again after a reload that ran; once reloadNow refuses, the missing key
// becomes an error.
Result<Minted> Keys::Mint(const Subject& subject, const Identity& target) {
  if (!target.Valid()) return Fail(Error("target cluster_id and node_id are required"));
  for (;;) {
    const Identity self = SelfNow();
    std::optional<std::string> key;
    std::string issuer;
    {
      // The key is copied out, so signing happens without the lock.
      std::shared_lock lock(mu_);
      // A target in this cluster still gets the federation key when the site key cannot sign. The
      // issuer is then "fed:" plus this cluster, which verifyOnce also looks up.
      if (target.cluster_id == self.cluster_id && site_priv_) {
        key = site_priv_;
        issuer = "site:" + self.cluster_id;
      } else if (fed_priv_) {
        key = fed_priv_;
        issuer = "fed:" + self.cluster_id;
      }
    }
    if (!key) {
      if (reloadNow()) continue;
      if (target.cluster_id == self.cluster_id) return Fail(kErrKeysNotReady);
      return Fail(kErrCannotSign);
    }
    auto jti = crypto::NewUUIDv4(deps_.Random);
    if (!jti) return Fail(jti.error());
    // One clock reading serves all times: at 1000 s, nbf is 970, iat 1000 and exp 1300.
    const auto now = Now();
    Claims claims{.Email = subject.Email,
                  .Role = subject.Role,
                  .TokenVersion = subject.TokenVersion,
                  .Issuer = issuer,
                  .Sub = subject.Email,
                  .Audience = {target.Audience()},
                  .ExpiresAt = Seconds(now + kTokenLifetime),
                  .NotBefore = Seconds(now - kNotBeforeSlack),
                  .IssuedAt = Seconds(now),
                  .ID = *jti};
    auto token = crypto::jwt::Sign(crypto::jwt::Algorithm::kEdDSA, *key, record::ToJson(claims));
    if (!token) return Fail(token.error());
    return Minted{.token = std::move(*token), .expires_at = now + kTokenLifetime};
  }
}

// Checks run from header to issuer, signature, times, audience and claims. A missing key is the
// one failure here that carries kErrUntrustedIssuer, which VerifyClaims needs to decide on a
// reload.
Result<Claims> Keys::verifyOnce(std::string_view token) const {
  const Identity self = SelfNow();
  // Without this, empty ids would give the issuer "site:" and the audience "node:/" to match
  // against.
  if (!self.Valid()) {
    return Fail(WrapAs(kErrInvalidNodeToken, "invalid node token: this node has no identity yet",
                       Error(kErrInvalidNodeToken)));
  }
  namespace jwt = crypto::jwt;
  // The unverified claims only choose the key; everything is read again once it has vouched.
  auto decoded = jwt::Decode(token);
  if (!decoded) return Fail(Invalid(decoded.error()));
  if (Member<std::string>(decoded->header, "alg") != jwt::Name(jwt::Algorithm::kEdDSA)) {
    return Fail(Invalid(
        Error("unexpected signing method: " + Member<std::string>(decoded->header, "alg"))));
  }
  // Every token minted here names its type; one without it was not made by a node.
  if (Member<std::string>(decoded->header, "typ") != "JWT") {
    return Fail(Invalid(Error("token header has no JWT type")));
  }
  const std::string issuer = Member<std::string>(decoded->claims, "iss");
  std::optional<std::string> key;
  {
    std::shared_lock lock(mu_);
    if (issuer == "site:" + self.cluster_id) {
      key = site_pub_;
    } else if (issuer.starts_with("fed:")) {
      // Drops the four characters of "fed:", so "fed:hub" looks up "hub".
      const std::string cluster = issuer.substr(4);
      if (cluster == self.cluster_id && fed_pub_) {
        key = fed_pub_;
      } else if (auto it = fed_pubs_.find(cluster); it != fed_pubs_.end()) {
        key = it->second;
      }
    }
  }
  // Also reached when the issuer is this cluster but its site key has not loaded yet, a case that
  // a reload can cure.
  if (!key) {
    return Fail(WrapAs(kErrInvalidNodeToken, "invalid node token: untrusted issuer",
                       WrapAs(kErrUntrustedIssuer, "untrusted issuer \"" + issuer + "\"",
                              Error(kErrUntrustedIssuer))));
  }
  auto verified = jwt::Verify(token, jwt::Algorithm::kEdDSA, *key);
  if (!verified) return Fail(Invalid(verified.error()));
  if (auto st = jwt::CheckTimes(verified->claims, Now(), /*require_exp=*/true); !st) {
    return Fail(Invalid(st.error()));
  }
  const nlohmann::json& c = verified->claims;
  std::vector<std::string> audience;
  // The audience may be one string or an array; array entries that are not strings are skipped,
  // and a single match is enough.
  if (auto aud = c.find("aud"); aud != c.end()) {
    if (aud->is_string()) {
      audience.push_back(aud->get<std::string>());
    } else if (aud->is_array()) {
      for (const auto& a : *aud) {
        if (a.is_string()) audience.push_back(a.get<std::string>());
      }
    }
  }
  if (std::find(audience.begin(), audience.end(), self.Audience()) == audience.end()) {
    return Fail(Invalid(Error("token has invalid audience")));
  }
  auto tv = c.find("tv");
  // Member would quietly read "7" as 0 and 7.5 as 7, so a version that is not an integer is
  // refused first. A missing one reads as 0.
  if (tv != c.end() && !tv->is_number_integer())
    return Fail(Invalid(Error("token has invalid claims: tv is invalid")));
  Claims claims{.Email = Member<std::string>(c, "email"),
                .Role = Member<std::string>(c, "role"),
                .TokenVersion = Member<std::int32_t>(c, "tv"),
                .Issuer = issuer,
                .Sub = Member<std::string>(c, "sub"),
                .Audience = std::move(audience),
                .ExpiresAt = Member<std::int64_t>(c, "exp"),
                .NotBefore = Member<std::int64_t>(c, "nbf"),
                .IssuedAt = Member<std::int64_t>(c, "iat"),
                .ID = Member<std::string>(c, "jti")};
  if (claims.Email.empty()) {
    return Fail(WrapAs(kErrInvalidNodeToken, "invalid node token: no subject",
                       Error(kErrInvalidNodeToken)));
  }
  return claims;
}

// A bad signature or an expired token is final at the first look and costs no store read.
Result<Claims> Keys::VerifyClaims(std::string_view token) {
  auto first = verifyOnce(token);
  // A hub whose key arrived since the last refresh: look once more, at most every 2 s.
  if (!first && first.error().Is(kErrUntrustedIssuer) && reloadNow()) return verifyOnce(token);
  return first;
}

Result<middleware::NodeTokenClaims> Keys::Verify(std::string_view token) {
  auto claims = VerifyClaims(token);
  if (!claims) return Fail(claims.error());
  return middleware::NodeTokenClaims{
      .Email = claims->Email, .Role = claims->Role, .TokenVersion = claims->TokenVersion};
}

// Answers from the keys already loaded, whereas Mint may reload first. The identity hook runs
// before the lock is taken, so it is not called under mu_.
bool Keys::CanSignFor(const Identity& target) const {
  const Identity self = SelfNow();
  std::shared_lock lock(mu_);
  if (target.cluster_id == self.cluster_id && site_priv_) return true;
  return fed_priv_.has_value();
}

Status Keys::GetStatus() const {
  Status s{.self = SelfNow()};
  std::shared_lock lock(mu_);
  // site_key reports the public half and can_sign_site the private one, so a node that can verify
  // but not sign shows true and false.
  s.site_key = site_pub_.has_value();
  s.can_sign_site = site_priv_.has_value();
  s.federation_key = fed_priv_.has_value();
  for (const auto& [cluster, pub] : fed_pubs_) s.trusted_hubs.push_back(cluster);
  s.error = last_err_;
  return s;
}

}  // namespace keldra::auth::nodetoken

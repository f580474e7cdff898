#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "auth/middleware/auth.h"
#include "lib/base/clock.h"
#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/crypto/random.h"
#include "lib/log/logger.h"
#include "lib/record/field.h"

// Node tokens: five-minute bearer tokens with which a dashboard signed in on one node acts for
// its user on exactly one other node. They are signed with the cluster's site key (for nodes of
// the same cluster) or a hub's federation key (for nodes of the site clusters that trust it).
namespace keldra::auth::nodetoken {

// A node's place: the cluster it belongs to and its id there.
struct Identity {
  std::string cluster_id;
  std::string node_id;

  // "node:<cluster>/<node>", the audience of tokens meant for this node.
  std::string Audience() const { return "node:" + cluster_id + "/" + node_id; }
  bool Valid() const { return !cluster_id.empty() && !node_id.empty(); }
};

// The user a token speaks for.
struct Subject {
  std::string Email;
  std::string Role;
  std::int32_t TokenVersion = 0;  // the account's credential version
};

// A verified token's claims.
struct Claims {
  std::string Email;
  std::string Role;
  std::int32_t TokenVersion = 0;
  std::string Issuer;
  std::string Sub;
  std::vector<std::string> Audience;
  std::int64_t ExpiresAt = 0;
  std::int64_t NotBefore = 0;
  std::int64_t IssuedAt = 0;
  std::string ID;
};
// The claims as they are signed, in this order.
constexpr auto Fields(record::Of<Claims>) {
  return std::tuple{record::F("email", &Claims::Email),     record::F("role", &Claims::Role),
                    record::F("tv", &Claims::TokenVersion), record::F("iss", &Claims::Issuer),
                    record::F("sub", &Claims::Sub),         record::F("aud", &Claims::Audience),
                    record::F("exp", &Claims::ExpiresAt),   record::F("nbf", &Claims::NotBefore),
                    record::F("iat", &Claims::IssuedAt),    record::F("jti", &Claims::ID)};
}

// One replicated configuration cell.
class Store {
 public:
  virtual ~Store() = default;
  // The stored text; empty when nothing was ever stored.
  virtual Result<std::string> Get(const Context& ctx) const = 0;
  virtual keldra::Status Set(const Context& ctx, std::string_view value) const = 0;
};

// The hooks the start-up code fills. Any may be left empty: a text hook then reads as empty,
// a flag hook as false, a list hook as no entries.
struct Deps {
  std::optional<log::Logger> Logger;
  std::unique_ptr<nodetoken::Store> SiteStore;  // auth_site_key
  std::unique_ptr<nodetoken::Store> FedStore;   // auth_fed_key
  std::unique_ptr<nodetoken::Store> PubsStore;  // auth_fed_pubs
  // The current cluster signing secret, which seals the private keys.
  std::function<std::string()> Secret;
  std::function<Identity()> Self;
  // Whether this node may create cluster-wide state now.
  std::function<bool()> MayMint;
  // Whether writes to the stores pass through the replicated log.
  std::function<bool()> Replicated;
  std::function<bool()> IsHub;
  // Secrets that may have sealed older records.
  std::function<std::vector<std::string>()> FallbackSecrets;
  // Time, and the randomness of new keys and token ids; tests fix them.
  const keldra::Clock* Clock = nullptr;
  crypto::RandomSource Random;
};

struct Status {
  Identity self;
  bool site_key = false;
  bool can_sign_site = false;
  bool federation_key = false;
  std::vector<std::string> trusted_hubs;
  std::string error;
};

nlohmann::ordered_json ToJson(const Status& status);

inline const Sentinel kErrCannotSign{
    "this node cannot sign for that site \u2014 open the dashboard on the hub or on a node of "
    "that site"};
inline const Sentinel kErrKeysNotReady{"signing keys are not available yet"};
inline const Sentinel kErrInvalidNodeToken{"invalid node token"};
inline const Sentinel kErrUntrustedIssuer{"untrusted issuer"};

inline constexpr std::chrono::seconds kTokenLifetime{300};
// How far a token's validity starts before its minting, for clocks a little behind the minter's.
inline constexpr std::chrono::seconds kNotBeforeSlack{30};
inline constexpr std::chrono::seconds kRefreshInterval{30};

struct Minted {
  std::string token;
  std::chrono::system_clock::time_point expires_at;  // minting time + 300 s, not truncated
};

// Holds this node's signing keys and the public keys it trusts. Private keys live only in memory
// and, sealed under the cluster secret, in the configuration store; nothing here writes them out
// in the clear.
class Keys final : public middleware::NodeTokenVerifier {
 public:
  explicit Keys(Deps deps);
  Keys(const Keys&) = delete;
  Keys& operator=(const Keys&) = delete;

  // Tick at once, then once per interval until ctx ends.
  void Run(const Context& ctx, std::chrono::nanoseconds interval);
  // Refreshes every key from the stores; errors show in GetStatus().error.
  void Tick(const Context& ctx);

  Result<Minted> Mint(const Subject& subject, const Identity& target);
  // The token's claims once its signature, issuer, times and audience are good for this node.
  Result<Claims> VerifyClaims(std::string_view token);
  // The same, for the authentication layer.
  Result<middleware::NodeTokenClaims> Verify(std::string_view token) override;

  bool CanSignFor(const Identity& target) const;
  Status GetStatus() const;

 private:
  struct KeyPair {
    std::optional<std::string> priv;  // 64 bytes: seed and public key
    std::optional<std::string> pub;   // 32 bytes
  };
  Result<KeyPair> ensure(const Context& ctx, const nodetoken::Store* store, bool& asserted);
  Result<KeyPair> decode(std::string_view json, std::string_view secret) const;
  Result<std::string> encode(const KeyPair& pair, std::string_view secret) const;
  std::map<std::string, std::string> loadTrustedHubs(const Context& ctx) const;
  bool reloadNow();
  Result<Claims> verifyOnce(std::string_view token) const;

  Identity SelfNow() const;
  std::string SecretNow() const;
  std::chrono::system_clock::time_point Now() const;

  Deps deps_;
  log::Logger logger_;

  mutable std::shared_mutex mu_;
  std::optional<std::string> site_priv_, site_pub_;
  std::optional<std::string> fed_priv_, fed_pub_;
  std::map<std::string, std::string> fed_pubs_;
  std::string last_err_;

  // Refreshes may overlap (the loop and an on-demand reload); the flags are theirs alone.
  std::mutex asserted_mu_;
  bool asserted_site_ = false;
  bool asserted_fed_ = false;

  std::mutex reload_mu_;
  std::optional<std::chrono::steady_clock::time_point> last_reload_;

  // The last record of each store that opened under the secret in force, and what it gave: a
  // refresh that finds both as they were takes the keys from here instead of opening the
  // record again.
  struct Opened {
    std::string record;
    std::string secret;
    KeyPair pair;
  };
  std::mutex opened_mu_;
  std::map<const nodetoken::Store*, Opened> opened_;
};

// True when the token's header is base64url JSON whose "alg" is "EdDSA".
inline bool IsNodeToken(std::string_view token) { return middleware::IsNodeToken(token); }

// The "pub" member of a stored key record; empty when the text is not a JSON object.
std::string PublicKeyOf(std::string_view stored);

}  // namespace keldra::auth::nodetoken

#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "auth/users/entities.h"
#include "auth/users/repository.h"
#include "auth/users/service.h"
#include "auth/users/token_service.h"
#include "lib/base/clock.h"
#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/crypto/random.h"
#include "lib/http/request.h"
#include "lib/log/logger.h"
#include "lib/webauthn/relying_party.h"

namespace keldra::auth::passkey {

using users::TimePoint;

// Open ceremonies live this long, and at most this many exist at once.
inline constexpr std::chrono::minutes kCeremonyLifetime{5};
inline constexpr std::size_t kMaxCeremonies = 1024;
// A passkey whose counter did not move is written back at most this often.
inline constexpr std::chrono::hours kTouchInterval{24};
inline constexpr std::size_t kMaxNameLength = 128;

// The cluster-wide writes of passkeys; with the consensus layer off none is used.
class Replicator {
 public:
  virtual ~Replicator() = default;
  virtual bool Enabled() const = 0;
  virtual Status SubmitPasskeyUpsert(const Context& ctx, const users::Passkey& passkey) = 0;
  virtual Status SubmitPasskeyDelete(const Context& ctx, std::string_view credential_id) = 0;
  // Success unless some node of the cluster runs an older release.
  virtual Status RequireRelease(const Context& ctx) const = 0;
};

// Issues the token pair and sets the session cookies: the end of every sign-in method.
using StartSessionFunc = std::function<Result<users::TokenPair>(
    const http::Request& req, http::Response& resp, const users::User& user)>;

struct Deps {
  std::optional<log::Logger> Logger;  // none: nothing is logged
  users::UserService* Users = nullptr;
  users::PasskeyRepository* Repo = nullptr;
  std::function<Replicator*()> Repl;  // may be empty or give none
  StartSessionFunc StartSession;
  const Clock* clock = &SystemClock();
  crypto::RandomSource random = crypto::SystemRandom;
};

// Passkeys: registration by a signed-in user, discoverable sign-in, listing and deletion. Open
// ceremonies live in this node's memory only, so a finish must reach the node that began it.
class Service {
 public:
  explicit Service(Deps deps) : deps_(std::move(deps)) {}

  void HandleStatus(http::Request& req, http::Response& resp);
  void HandleRegisterBegin(http::Request& req, http::Response& resp);
  void HandleRegisterFinish(http::Request& req, http::Response& resp);
  void HandleList(http::Request& req, http::Response& resp);
  void HandleDelete(http::Request& req, http::Response& resp);
  void HandleLoginBegin(http::Request& req, http::Response& resp);
  void HandleLoginFinish(http::Request& req, http::Response& resp);

  struct Ceremony {
    webauthn::SessionData data;
    std::string email;  // lower-case; empty for a sign-in
    std::string name;   // empty for a sign-in
    std::string rpID;
    TimePoint exp{};
  };
  // Stores a ceremony and gives its id (18 random bytes, base64url) and expiry.
  Result<std::pair<std::string, TimePoint>> put(Ceremony ceremony);
  // Removes the ceremony whatever its state; it comes back only when it had not expired.
  std::optional<Ceremony> take(std::string_view id);

 private:
  Result<webauthn::RelyingParty> relyingParty(const http::Request& req) const;
  Result<webauthn::User> userFor(const Context& ctx, std::string_view email);
  Status save(const Context& ctx, const users::Passkey& row);
  Replicator* repl() const;
  void touch(const Context& ctx, const webauthn::Credential& credential);

  Deps deps_;
  std::mutex mu_;
  std::map<std::string, Ceremony, std::less<>> open_;
};

// The relying party id for a page at origin (empty: derived from the request's scheme and Host)
// served under host: the page's host name, lower-cased, when it is a name and matches host.
Result<std::string> RelyingPartyID(std::string_view origin, std::string_view host, bool tls,
                                   std::string* page_origin);

}  // namespace keldra::auth::passkey

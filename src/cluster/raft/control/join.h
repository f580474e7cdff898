#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "cluster/raft/service.h"
#include "lib/base/result.h"
#include "lib/crypto/random.h"

// Join tokens and the rules a join request must pass before the leader lets a node in.
namespace keldra::cluster::raft::control {

// A join token as an administrator copies it: the secret, then "." and the lowercase hex SHA-256
// of the cluster authority's certificate. The joining node checks the leader's certificate
// authority against that fingerprint before the secret leaves it. A token of the secret alone
// (as issued before the fingerprint was added, and as stored only by its hash) is still read.
struct JoinTokenParts {
  std::string Secret;
  std::string CAFingerprint;  // empty when the token carries none
};
JoinTokenParts SplitJoinToken(std::string_view token);
// The token text for a secret and the authority's fingerprint (the secret alone without one).
std::string JoinTokenText(std::string_view secret, std::string_view ca_fingerprint);

// A token lives an hour unless the administrator asks otherwise, and never longer than a week:
// a forgotten token must not stay a way into the cluster for good.
inline constexpr std::chrono::minutes kDefaultJoinTokenTTL{60};
inline constexpr std::chrono::minutes kMaxJoinTokenTTL{7 * 24 * 60};

struct JoinToken {
  std::string Token;  // 64 lower-case hex characters, shown once
  std::string Hash;   // what is stored and looked up
};

// SHA-256 over the token's text, lower-case hex.
std::string HashJoinToken(std::string_view token);
// 32 random bytes as hex, with their hash.
Result<JoinToken> NewJoinToken(const crypto::RandomSource& random);
// The lifetime asked for, in minutes: the default when not positive, capped at the maximum.
std::chrono::minutes JoinTokenTTL(long long ttl_minutes);

// Empty when `node_id` may join at `addr`; otherwise why not. The leader's own id never may; a
// member's id may only come back from the address it already has.
std::string joinIDConflict(std::string_view node_id, std::string_view addr,
                           const RaftStatus& status);

// A base URL one node may publish for others to call: http or https, with a host.
bool IsNodeURL(std::string_view url);
// The socket peer is this machine (127.0.0.0/8 or ::1, also as a mapped IPv4 address).
bool IsLoopbackIP(std::string_view ip);

}  // namespace keldra::cluster::raft::control

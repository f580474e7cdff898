/*
 * Makes, reads and hashes join tokens, and checks the lifetimes, ids, URLs and peer addresses that
 * come with a join. NewJoinToken hashes the secret alone, so a token that carries a fingerprint
 * must go through SplitJoinToken before HashJoinToken gives the same hash. The functions keep no
 * state: the random source and the leader's status are passed in.
 */
#include "cluster/raft/control/join.h"

#include <arpa/inet.h>

#include "lib/base/strings.h"
#include "lib/crypto/sha256.h"

namespace keldra::cluster::raft::control {

std::string HashJoinToken(std::string_view token) { return crypto::Sha256Hex(token); }

Result<JoinToken> NewJoinToken(const crypto::RandomSource& random) {
  auto bytes = crypto::RandomBytes(random, 32);
  if (!bytes) return Fail(Wrap("rand", bytes.error()));
  JoinToken t;
  t.Token = crypto::HexLower(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size());
  t.Hash = HashJoinToken(t.Token);
  return t;
}

JoinTokenParts SplitJoinToken(std::string_view token) {
  token = strings::Trim(token);
  const std::size_t dot = token.find('.');
  if (dot == std::string_view::npos) return {.Secret = std::string(token)};
  // The first dot splits, so "S.AB.C" gives the secret "S" and the fingerprint "ab.c". The secret
  // keeps its case because its hash covers the exact text.
  return {.Secret = std::string(token.substr(0, dot)),
          .CAFingerprint = strings::ToLower(token.substr(dot + 1))};
}

std::string JoinTokenText(std::string_view secret, std::string_view ca_fingerprint) {
  if (ca_fingerprint.empty()) return std::string(secret);
  return std::string(secret) + "." + std::string(ca_fingerprint);
}

std::chrono::minutes JoinTokenTTL(long long ttl_minutes) {
  if (ttl_minutes <= 0) return kDefaultJoinTokenTTL;
  // Compared as a plain number before any conversion, so a huge request never reaches the minutes
  // type: 10081 becomes 10080.
  if (ttl_minutes > kMaxJoinTokenTTL.count()) return kMaxJoinTokenTTL;
  return std::chrono::minutes(ttl_minutes);
}

std::string joinIDConflict(std::string_view node_id, std::string_view addr,
                           const RaftStatus& status) {
  if (node_id == status.NodeID) {
    return "node id " + strings::Quoted(node_id) +
           " is the leader's own — give the new node another id";
  }
  // The same id at the same address passes, which lets a member join again. An address held under
  // another id is not looked at here.
  for (const Peer& p : status.Peers) {
    if (p.ID == node_id && p.Addr != addr) {
      return "node id " + strings::Quoted(node_id) + " already belongs to the member at " + p.Addr +
             " — give the new node another id";
    }
  }
  return "";
}

bool IsNodeURL(std::string_view url) {
  std::string_view rest;
  if (url.starts_with("http://")) {
    rest = url.substr(7);
  } else if (url.starts_with("https://")) {
    rest = url.substr(8);
  } else {
    return false;
  }
  std::string_view host = rest.substr(0, rest.find_first_of("/?#"));
  if (host.empty() || host.front() == ':' || host.find('@') != std::string_view::npos) return false;
  for (char c : url) {
    // Where char is signed, bytes of 0x80 and above would be negative and count as control
    // characters without the cast.
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return false;
  }
  return true;
}

bool IsLoopbackIP(std::string_view ip) {
  std::string text(ip);
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  // A mapped address keeps its IPv4 octets in bytes 12 to 15, so byte 12 is the one that must be
  // 127.
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

}  // namespace keldra::cluster::raft::control

/*
 * Checks ids character by character against a fixed ASCII set, and turns a failure into a message
 * that names the setting at fault.
 */
#include "cluster/raft/identity.h"

#include "platform/envvars/names.h"

namespace keldra::cluster::raft {

namespace {

// Plain ASCII ranges do not depend on the locale, and refuse each byte of a UTF-8 letter such as
// "ä".
bool AlphaNumeric(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace

bool ValidIdentity(std::string_view id) {
  // The empty test must come first, since front() on an empty view is undefined.
  if (id.empty() || id.size() > kMaxIdentityLength || !AlphaNumeric(id.front())) return false;
  for (char c : id) {
    if (!AlphaNumeric(c) && c != '.' && c != '_' && c != '-') return false;
  }
  return true;
}

Status CheckIdentity(std::string_view what, std::string_view id) {
  if (ValidIdentity(id)) return Ok();
  return Failf(
      "{} must be 1 to {} letters, digits, '.', '_' or '-', starting with a letter or digit", what,
      kMaxIdentityLength);
}

Status CheckIdentity(const RaftConfig& cfg) {
  // When both ids are bad, the cluster id is the one reported.
  if (auto st = CheckIdentity(platform::envvars::kRaftClusterID, cfg.ClusterID); !st) return st;
  if (cfg.NodeID.empty()) return Ok();
  return CheckIdentity(platform::envvars::kRaftNodeID, cfg.NodeID);
}

}  // namespace keldra::cluster::raft

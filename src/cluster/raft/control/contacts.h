#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cluster/raft/forward.h"
#include "cluster/raft/service.h"
#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/httpclient/httpclient.h"

namespace keldra::cluster::raft::control {

// The leader's judgement of which members answer it, asked for by the other members.
inline constexpr std::string_view kClusterContactsPath = "/api/v1/cluster/contacts";

// One signed POST of a JSON body to a node's endpoint at `path`, within `budget` (and the
// context's deadline); the reply whatever its status.
Result<httpclient::Response> SignedPost(const Context& ctx, const std::string& base_url,
                                        std::string_view path, const std::string& secret,
                                        const std::string& cluster_id, const std::string& body,
                                        SignedRoute route, std::chrono::milliseconds budget,
                                        const httpclient::TrustSource& trust);

// What the leader answers a member that asks: its judgement of which members answer it, and
// the membership as it holds it (empty from a leader of an earlier release, which does not say).
struct LeaderView {
  std::string LeaderID;
  std::vector<Contact> Contacts;
  std::vector<Peer> Members;
};

// Asks the node at the URL, signed with the cluster secret, for the leader's view; a node that
// does not lead answers 409, which comes back as an error.
Result<LeaderView> FetchLeaderView(const Context& ctx, const std::string& url,
                                   const std::string& secret, const std::string& cluster_id,
                                   SignedRoute route, const httpclient::TrustSource& trust = {});
// Asks the leader at the URL, signed with the cluster secret, which members answer it now.
Result<std::vector<Contact>> FetchContacts(const Context& ctx, const std::string& leader_url,
                                           const std::string& secret, const std::string& cluster_id,
                                           SignedRoute route,
                                           const httpclient::TrustSource& trust = {});

}  // namespace keldra::cluster::raft::control

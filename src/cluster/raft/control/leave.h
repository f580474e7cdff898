#pragma once

#include <string>
#include <string_view>

#include "cluster/raft/forward.h"
#include "cluster/raft/service.h"
#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/httpclient/httpclient.h"

namespace keldra::cluster::raft::control {

inline constexpr std::string_view kClusterLeavePath = "/api/v1/cluster/leave";

// The leader has no signed leave endpoint (a release before it).
inline const Sentinel kErrSignedLeaveUnsupported{"leader does not support signed leave"};

// The members of the configuration whose suffrage is exactly "voter".
int CountVoters(const RaftStatus& st);

// Asks the leader at the URL, signed with the cluster secret, to remove this node; a 2xx answer
// is success, a 404 kErrSignedLeaveUnsupported, any other "status <code> <body start>". The
// request is bound to the leader `leader_id` when given (from this node), else unbound, which is
// all a leader of an earlier release takes.
keldra::Status PostLeave(const Context& ctx, const std::string& leader_url,
                         const std::string& secret, const std::string& cluster_id,
                         const std::string& node_id, std::string_view leader_id,
                         const httpclient::TrustSource& trust = {}, const NodeKey* key = nullptr);

// Asks the leader at the URL, signed with the cluster secret, to remove the member: the leave of
// another node, which an administrator asked this one for. Answers as PostLeave.
keldra::Status PostRemove(const Context& ctx, const std::string& leader_url,
                          const std::string& secret, const std::string& cluster_id,
                          const std::string& member, SignedRoute route,
                          const httpclient::TrustSource& trust = {});

}  // namespace keldra::cluster::raft::control

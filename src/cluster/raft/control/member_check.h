#pragma once

#include <string_view>

#include "cluster/raft/node_key.h"
#include "cluster/raft/service.h"
#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/db/database.h"

namespace keldra::cluster::raft::control {

// The code of the refusal a node-to-node request or a metric batch gets from a node that its
// cluster no longer counts as a member.
inline constexpr std::string_view kCodeNotAMember = "not_a_member";
// A node of the cluster refused this node's signed question with that code: the cluster no
// longer counts this node in.
inline const Sentinel kErrNotAMember{"not a member of its cluster"};

// Whether the cluster, as this node holds it now, counts `node` as one of its members: listed in
// the configuration, or in the peer catalog. A member whose move was cut short is out of the
// configuration until the leader puts it back and keeps its catalog entry meanwhile; a node that
// left or was removed has neither. While this node holds no configuration (its layer is off or
// restarting) it cannot tell, and counts the node in; a catalog it cannot read counts it out.
bool IsMember(const Context& ctx, db::Database* db, const RaftStatus& st, std::string_view node);

// IsMember, and the node key the catalog pinned for the node (none when it advertised none, or
// the catalog cannot be read).
SenderStanding StandingOf(const Context& ctx, db::Database* db, const RaftStatus& st,
                          std::string_view node);

}  // namespace keldra::cluster::raft::control

#pragma once

#include "lib/base/error.h"

namespace keldra::cluster::raft {

// Within the not-the-leader refusal of a forwarded write: the leader's HTTP URL has not reached
// this node yet (a node that has just joined and is still catching up), so the write is worth
// trying again shortly rather than a fault to warn about.
inline const Sentinel kErrLeaderUnpublished{
    "raft: the leader's HTTP URL has not reached this node"};

}  // namespace keldra::cluster::raft

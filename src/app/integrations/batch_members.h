#pragma once

#include <vector>

#include "cluster/metricstream/members.h"

namespace keldra::app::integrations {

class Module;

// The connectors' members of the cluster's metric batches: a backup server's status in its own
// hosts' batches (its poller writes them), and the status of the connectors this node polls, for
// the nodes that do not poll them. The module must outlive them.
std::vector<cluster::metricstream::MemberSet> BatchMembers(Module& connectors);

}  // namespace keldra::app::integrations

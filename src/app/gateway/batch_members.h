#pragma once

#include "cluster/metricstream/members.h"

namespace keldra::app::gateway {

class Module;

// The gateway's members of the cluster's metric batches: the sealed copy of the certificate
// store the gateway node sends, and its digest. The module must outlive them.
cluster::metricstream::MemberSet BatchMembers(Module& gateway);

}  // namespace keldra::app::gateway

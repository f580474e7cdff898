#pragma once

#include <functional>
#include <string>
#include <utility>

#include "cluster/metricstream/members.h"

namespace keldra::app::netbirdwatch {

class Module;

// NetBird's members of the cluster's metric batches: this node's account snapshot, its probe
// results and its machine's agents, and the stamp of which snapshot it holds (with `identity`'s
// node). The module must outlive them.
cluster::metricstream::MemberSet BatchMembers(
    Module& netbird, std::function<std::pair<std::string, std::string>()> identity);

}  // namespace keldra::app::netbirdwatch

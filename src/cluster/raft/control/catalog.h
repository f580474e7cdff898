#pragma once

#include <string>

#include <string_view>
#include <vector>
#include "cluster/raft/service.h"
#include "lib/base/context.h"
#include "lib/db/database.h"

namespace keldra::cluster::raft::control {

// The URL a browser should open for a node's advertised base URL: without a trailing "/", and
// with the https scheme when the node serves TLS ("https" among its capability words).
std::string BrowserURL(std::string_view url, const std::vector<std::string>& capabilities);

// The members of the consensus configuration, in its order and this node included, whose row of
// this cluster in the peer catalog lacks the capability word; a member without a row lacks every
// word. Empty with the layer off or when the catalog cannot be read: the check then lets the
// write through.
std::vector<std::string> MissingCapability(const Context& ctx, db::Database* db, Service* svc,
                                           const std::string& cluster_id,
                                           std::string_view capability);

// A node's base URL from its Raft address's host and the HTTP listen address's port (8080 when
// that has none): the address peers reach it at, with the port its API listens on. Empty when
// the Raft address names no host.
std::string DeriveNodeURL(std::string_view raft_addr, std::string_view http_addr, bool tls = false);

}  // namespace keldra::cluster::raft::control

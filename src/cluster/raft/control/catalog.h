#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cluster/raft/service.h"
#include "lib/base/context.h"
#include "lib/base/result.h"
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

// Whether the node's row of this cluster in the peer catalog carries the capability word; false
// without a row or when the catalog cannot be read.
bool PeerHasCapability(const Context& ctx, db::Database& db, const std::string& cluster_id,
                       const std::string& node_id, std::string_view capability);

// How long a node counts as alive after its last metric batch refreshed its host row here.
inline constexpr std::chrono::seconds kNodeAliveWindow{120};

// What the machine registry (another subsystem's table) knows of the rows whose dashboard URL is
// one of a node's two forms (as advertised, and as a browser opens it). The composition hands
// these in; the consensus core reads no table of another subsystem.
struct MachinesAtURL {
  // The latest time such a row was seen; none without such a row.
  std::function<Result<std::optional<std::chrono::system_clock::time_point>>(
      const Context&, const std::string& url, const std::string& browser)>
      last_seen;
  // The ids of such rows, two at most (enough to know the answer is ambiguous).
  std::function<Result<std::vector<std::uint64_t>>(const Context&, const std::string& url,
                                                   const std::string& browser)>
      ids;
};

// Whether another node of the cluster is alive, from the metric stream's evidence: the host row
// whose dashboard URL is the node's advertised URL (as advertised or in its browser form) was
// seen less than two minutes before `now`. A node without a URL in the catalog, or one whose
// rows cannot be read, is not.
bool NodeAlive(const Context& ctx, db::Database& db, const MachinesAtURL& machines,
               const std::string& cluster_id, const std::string& node_id,
               std::chrono::system_clock::time_point now);

// When another node's host row here was last refreshed by its metric batches: the latest
// last-seen time of the rows carrying its advertised URL. None without a URL in the catalog,
// without such a row, or when the rows cannot be read.
std::optional<std::chrono::system_clock::time_point> NodeLastSeen(const Context& ctx,
                                                                  db::Database& db,
                                                                  const MachinesAtURL& machines,
                                                                  const std::string& cluster_id,
                                                                  const std::string& node_id);

// The id of a cluster node's host row here: the one row whose dashboard URL is the node's
// advertised URL (as advertised or in its browser form). None when the node published no URL,
// when no row carries it, or when several do and the node cannot be told apart.
std::optional<std::uint64_t> NodeHostID(const Context& ctx, db::Database& db,
                                        const MachinesAtURL& machines,
                                        const std::string& cluster_id, const std::string& node_id);

// A node's base URL from its Raft address's host and the HTTP listen address's port (8080 when
// that has none): the address peers reach it at, with the port its API listens on. Empty when
// the Raft address names no host.
std::string DeriveNodeURL(std::string_view raft_addr, std::string_view http_addr, bool tls = false);

}  // namespace keldra::cluster::raft::control

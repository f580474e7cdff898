/*
 * Answers questions about cluster nodes by joining the peer catalog with other sources. The
 * capability checks match catalog rows with the consensus configuration or a single node. The
 * liveness and host id lookups first turn a node into its advertised URL, in two forms, and then
 * ask the callbacks in MachinesAtURL about rows carrying either. Failed reads become empty, false
 * or none, so callers cannot tell an error from absence.
 */
#include "cluster/raft/control/catalog.h"

#include <algorithm>
#include <set>
#include <utility>

#include "cluster/raft/cluster_tables.h"

#include "lib/base/strings.h"
#include "lib/raft/addresses.h"

namespace keldra::cluster::raft::control {

std::string BrowserURL(std::string_view url, const std::vector<std::string>& capabilities) {
  std::string out(strings::Trim(url));
  while (!out.empty() && out.back() == '/') out.pop_back();
  const bool tls =
      std::find(capabilities.begin(), capabilities.end(), "https") != capabilities.end();
  if (tls && out.starts_with("http://")) out = "https://" + out.substr(7);
  return out;
}

std::vector<std::string> MissingCapability(const Context& ctx, db::Database* db, Service* svc,
                                           const std::string& cluster_id,
                                           std::string_view capability) {
  if (db == nullptr || svc == nullptr || !svc->Enabled()) return {};
  const RaftStatus st = svc->Status();
  auto rows = ListPeerAdvertises(ctx, *db);
  if (!rows) return {};
  std::set<std::string> capable;
  for (const PeerAdvertise& row : *rows) {
    if (row.ClusterID != cluster_id) continue;
    if (std::find(row.Capabilities.begin(), row.Capabilities.end(), capability) !=
        row.Capabilities.end()) {
      capable.insert(row.NodeID);
    }
  }
  std::vector<std::string> missing;
  // Walking the configuration and not the catalog keeps its order and ignores rows of nodes that
  // are no longer members. With peers n1, n2, n3 and capable rows for n3 and n9, the result is n1,
  // n2.
  for (const Peer& p : st.Peers) {
    if (!capable.contains(p.ID)) missing.push_back(p.ID);
  }
  return missing;
}

bool PeerHasCapability(const Context& ctx, db::Database& db, const std::string& cluster_id,
                       const std::string& node_id, std::string_view capability) {
  auto row = LookupPeer(ctx, db, cluster_id, node_id);
  // Two layers are checked: the read itself may fail, or it may succeed and find no row.
  if (!row || !*row) return false;
  const auto& words = (*row)->Capabilities;
  return std::find(words.begin(), words.end(), capability) != words.end();
}

namespace {

// The two forms a node's dashboard URL may take in the machine registry: as the node advertised it
// and as a browser opens it. None when the node published no URL.
std::optional<std::pair<std::string, std::string>> DashboardURLsOf(const Context& ctx,
                                                                   db::Database& db,
                                                                   const std::string& cluster_id,
                                                                   const std::string& node_id) {
  auto rows = ListPeerAdvertises(ctx, db);
  if (!rows) return std::nullopt;
  auto row = std::ranges::find_if(*rows, [&](const PeerAdvertise& p) {
    return p.ClusterID == cluster_id && p.NodeID == node_id;
  });
  if (row == rows->end() || strings::Trim(row->URL).empty()) return std::nullopt;
  std::string plain(strings::Trim(row->URL));
  while (!plain.empty() && plain.back() == '/') plain.pop_back();
  // Without the "https" word the two forms are identical; they differ only when an advertised http
  // URL is upgraded for the browser.
  return std::pair{plain, BrowserURL(row->URL, row->Capabilities)};
}

}  // namespace

std::optional<std::chrono::system_clock::time_point> NodeLastSeen(const Context& ctx,
                                                                  db::Database& db,
                                                                  const MachinesAtURL& machines,
                                                                  const std::string& cluster_id,
                                                                  const std::string& node_id) {
  if (!machines.last_seen) return std::nullopt;
  auto urls = DashboardURLsOf(ctx, db, cluster_id, node_id);
  if (!urls) return std::nullopt;
  auto& [plain, browser] = *urls;
  // Err() is true while the context is still live, so this stops before the registry call if the
  // context ended during the catalog read.
  if (!ctx.Err()) return std::nullopt;
  auto seen = machines.last_seen(ctx, plain, browser);
  // This catches only a failed read; a successful one may still hold no time, and the return
  // passes that on as none.
  if (!seen) return std::nullopt;
  return *seen;
}

bool NodeAlive(const Context& ctx, db::Database& db, const MachinesAtURL& machines,
               const std::string& cluster_id, const std::string& node_id,
               std::chrono::system_clock::time_point now) {
  auto seen = NodeLastSeen(ctx, db, machines, cluster_id, node_id);
  // The comparison is strict: a node last seen exactly 120 seconds before now is no longer alive,
  // one seen 119 seconds before is. A time later than now also counts as alive.
  return seen && *seen > now - kNodeAliveWindow;
}

std::optional<std::uint64_t> NodeHostID(const Context& ctx, db::Database& db,
                                        const MachinesAtURL& machines,
                                        const std::string& cluster_id, const std::string& node_id) {
  if (node_id.empty() || !machines.ids) return std::nullopt;
  auto urls = DashboardURLsOf(ctx, db, cluster_id, node_id);
  if (!urls) return std::nullopt;
  auto& [plain, browser] = *urls;
  if (!ctx.Err()) return std::nullopt;
  auto ids = machines.ids(ctx, plain, browser);
  // Two ids mean the URL is shared and the node cannot be told apart. The signed cast rejects zero
  // and also ids above the largest signed 64-bit value, which turn negative.
  if (!ids || ids->size() != 1 || static_cast<std::int64_t>(ids->front()) <= 0) return std::nullopt;
  return ids->front();
}

std::string DeriveNodeURL(std::string_view raft_addr, std::string_view http_addr, bool tls) {
  auto raft = keldra::raft::SplitHostPort(strings::Trim(raft_addr));
  if (!raft || raft->first.empty()) return "";
  std::string port = "8080";
  if (auto http = keldra::raft::SplitHostPort(strings::Trim(http_addr)); http) {
    port = std::to_string(http->second);
  }
  const std::string& host = raft->first;
  // An IPv6 host needs brackets in a URL, or its own colons would run into the one before the
  // port.
  const std::string bracketed = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return std::string(tls ? "https://" : "http://") + bracketed + ":" + port;
}

}  // namespace keldra::cluster::raft::control

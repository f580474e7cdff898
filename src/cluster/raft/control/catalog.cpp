#include "cluster/raft/control/catalog.h"

#include <algorithm>
#include <set>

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
  for (const Peer& p : st.Peers) {
    if (!capable.contains(p.ID)) missing.push_back(p.ID);
  }
  return missing;
}

std::string DeriveNodeURL(std::string_view raft_addr, std::string_view http_addr, bool tls) {
  auto raft = keldra::raft::SplitHostPort(strings::Trim(raft_addr));
  if (!raft || raft->first.empty()) return "";
  std::string port = "8080";
  if (auto http = keldra::raft::SplitHostPort(strings::Trim(http_addr)); http) {
    port = std::to_string(http->second);
  }
  const std::string& host = raft->first;
  const std::string bracketed = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return std::string(tls ? "https://" : "http://") + bracketed + ":" + port;
}

}  // namespace keldra::cluster::raft::control

/*
 * Turns the federation's state into JSON for administrators. The status comes from a callback
 * given at construction, while the mirror view reads the database through ListMirror and renders
 * each row with MirrorRecordJSON.
 */
#include "cluster/raft/federation_handler.h"

#include "api/httputil/respond.h"
#include "cluster/raft/federation.h"

namespace keldra::cluster::raft {

nlohmann::ordered_json ToJson(const FederationStatus& s) {
  nlohmann::ordered_json j;
  j["role"] = s.Role;
  j["site_id"] = s.SiteID;
  // From here on, empty lists, a null puller status and a zero head are left out, so a reader must
  // treat a missing key as "none".
  if (!s.HubSites.empty()) j["hub_sites"] = s.HubSites;
  if (!s.Sites.empty()) j["sites"] = s.Sites;
  if (!s.Pull.is_null()) j["pull"] = s.Pull;
  if (s.GlobalHead != 0) j["global_head"] = s.GlobalHead;
  if (!s.Receivers.empty()) {
    nlohmann::ordered_json nodes = nlohmann::ordered_json::array();
    for (const auto& n : s.Receivers) {
      nodes.push_back({{"node_id", n.NodeID},
                       {"url", n.URL},
                       {"reachable", n.Reachable},
                       {"receiving", n.Receiving},
                       {"leader", n.Leader}});
    }
    j["receivers"] = std::move(nodes);
  }
  return j;
}

void FederationHandler::HandleStatus(http::Request& req, http::Response& res) {
  FederationStatus s;
  // Without a callback the default status is sent, with an empty role and site, and still as a
  // 200.
  if (status_) s = status_(api::httputil::RequestContext(req));
  api::httputil::WriteJSON(res, 200, ToJson(s));
}

void FederationHandler::HandleMirror(http::Request& req, http::Response& res) {
  if (db_ == nullptr) {
    api::httputil::WriteError(res, 500, "no database");
    return;
  }
  // A request without "kind" is meant to reach ListMirror as an empty string, which lists every
  // kind.
  auto rows = ListMirror(api::httputil::RequestContext(req), *db_, req.QueryOr("kind"));
  if (!rows) {
    api::httputil::WriteError(res, 500, rows.error().Message());
    return;
  }
  nlohmann::ordered_json records = nlohmann::ordered_json::array();
  for (const auto& r : *rows) records.push_back(MirrorRecordJSON(r));
  api::httputil::WriteJSON(res, 200, {{"records", std::move(records)}});
}

}  // namespace keldra::cluster::raft

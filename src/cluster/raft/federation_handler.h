#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/base/context.h"
#include "lib/db/database.h"
#include "lib/http/request.h"

namespace keldra::cluster::raft {

// One node of a cluster that receives from other clusters: whether it answered, runs a
// receiver, and leads (only the leader takes shipments).
struct FederationNode {
  std::string NodeID, URL;
  bool Reachable = false, Receiving = false, Leader = false;
};

// This cluster's place in a federation, as the composition root computes it.
struct FederationStatus {
  std::string Role;  // "standalone", "spoke", "hub" or "pair"
  std::string SiteID;
  std::vector<std::string> HubSites, Sites;
  nlohmann::ordered_json Pull;  // the puller's status; null when this node has none
  std::uint64_t GlobalHead = 0;
  // A hub's or pair's nodes; empty for other roles.
  std::vector<FederationNode> Receivers;
};
nlohmann::ordered_json ToJson(const FederationStatus& s);

// The administrator's views of the federation: the status and the hub's mirror of its sites.
class FederationHandler {
 public:
  using StatusFunc = std::function<FederationStatus(const Context&)>;
  FederationHandler(db::Database* db, StatusFunc status) : db_(db), status_(std::move(status)) {}

  void HandleStatus(http::Request& req, http::Response& res);
  // Optional query "kind" narrows the list to one kind of record.
  void HandleMirror(http::Request& req, http::Response& res);

 private:
  db::Database* db_;
  StatusFunc status_;
};

}  // namespace keldra::cluster::raft

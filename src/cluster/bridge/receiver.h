#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <semaphore>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "cluster/bridge/codec.h"
#include "cluster/raft/service.h"
#include "lib/base/clock.h"
#include "lib/base/context.h"
#include "lib/db/database.h"
#include "lib/http/request.h"
#include "lib/log/logger.h"
#include "lib/record/field.h"

namespace keldra::cluster::bridge {

// A hub's identity as it hands it to its sites with every sync reply.
struct HubInfo {
  std::string ClusterID;
  std::string FedPub;
  std::string TLSCA;  // the authority's record with its key sealed under the bridge secret
  std::vector<std::string> NodeURLs;
};
constexpr auto Fields(record::Of<HubInfo>) {
  return std::tuple{record::F("cluster_id", &HubInfo::ClusterID),
                    record::F("fed_pub", &HubInfo::FedPub, record::kOmitEmpty),
                    record::F("tls_ca", &HubInfo::TLSCA, record::kOmitEmpty),
                    record::F("node_urls", &HubInfo::NodeURLs, record::kOmitEmpty)};
}
nlohmann::ordered_json ToJson(const HubInfo& h);
HubInfo HubInfoFromJson(const nlohmann::json& j);

// The largest replicate body taken, before its signature is checked; the HTTP server's own
// limit may be lower.
inline constexpr std::size_t kMaxReplicateBody = 16u << 20;
// A sync request is a cursor: anything longer is cut here and then fails its signature.
inline constexpr std::size_t kMaxSyncBody = 64u << 10;

// The receiving side of the bridge: the endpoint other clusters post their entries to, and the
// sync endpoint from which sites pull the shared state. Only the leader accepts entries; any
// node answers a sync from its own copy of the tables.
class Receiver {
 public:
  using HubInfoFunc = std::function<HubInfo(const Context&)>;
  using GateFunc = std::function<bool(const Context&)>;

  Receiver(log::Logger logger, raft::Service* svc, db::Database* db, std::string secret,
           std::string cluster_id, const Clock& clock = SystemClock());

  Receiver& WithMirrorGate(GateFunc gate);
  Receiver& WithFederation(SecretCodec codec, HubInfoFunc hub_info);

  // POST /api/v1/raft/bridge/replicate
  void Handle(http::Request& req, http::Response& res);
  // POST /api/v1/raft/bridge/sync
  void HandleSync(http::Request& req, http::Response& res);

 private:
  void ApplyMirrorSnapshot(const std::string& site, const Envelope& e);
  void MaybePrune();

  log::Logger logger_;
  raft::Service* svc_;
  db::Database* db_;
  std::string secret_;
  std::string cluster_id_;
  const Clock& clock_;
  std::counting_semaphore<2> sem_{2};
  std::atomic<std::int64_t> last_prune_unix_{0};
  SecretCodec codec_;
  HubInfoFunc hub_info_;
  GateFunc mirror_ready_;
};

}  // namespace keldra::cluster::bridge

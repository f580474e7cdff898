// The cluster node's metric stream: the sink, receiver and sender built at activation, the
// batch of this machine after each collection, and the members other subsystems add and take.
#include "app/clusternode/controller.h"
#include "app/hosts/module.h"
#include "app/integrations/module.h"
#include "app/netbirdwatch/module.h"
#include "cluster/hosts/node_alert_store.h"
#include "cluster/hosts/repository.h"
#include "cluster/metricstream/batch.h"
#include "cluster/metricstream/receiver.h"
#include "cluster/metricstream/sender.h"
#include "cluster/metricstream/sink.h"
#include "cluster/raft/capabilities.h"
#include "cluster/raft/cluster_tables.h"
#include "cluster/raft/control/catalog.h"
#include "collection/snapshot.h"
#include "connectors/pbs/poller.h"
#include "lib/base/timefmt.h"
#include "metrics/registry/registry.h"
#include "netbird/monitor/agent_feed.h"
#include "netbird/monitor/distribution.h"
#include "netbird/monitor/poller.h"
#include "netbird/monitor/store.h"
#include "netbird/probe/runner.h"
#include "platform/stream/broker.h"
#include "platform/tlsca/trust.h"

namespace keldra::app::clusternode {

namespace metricstream = cluster::metricstream;

std::shared_ptr<metricstream::Receiver> Controller::GetMetricReceiver() const {
  std::lock_guard lock(activate_mu_);
  return metric_receiver_;
}

std::string Controller::BatchDashboardURL() const {
  cluster::raft::RaftConfig cfg = CurrentRaftConfig();
  std::string url = cfg.AdvertiseURL.empty()
                        ? cluster::raft::control::DeriveNodeURL(cfg.AdvertiseAddr, http_addr_)
                        : cfg.AdvertiseURL;
  if (url.empty()) return "";
  return cluster::raft::control::BrowserURL(url, cluster::raft::AdvertisedCapabilities());
}

void Controller::BuildMetricStream(const cluster::raft::RaftConfig& cfg) {
  auto publish = [broker = &broker_](std::shared_ptr<const std::string> m) {
    broker->Publish(std::move(m));
  };
  metricstream::ACMESink certificates;
  if (hooks_ != nullptr) {
    certificates = [hooks = hooks_](std::string_view sealed, std::string_view digest) {
      hooks->StoreCertificates(sealed, digest);
    };
  }
  metric_sink_ = std::make_unique<metricstream::MetricSink>(metricstream::SinkDeps{
      .logger = logger_,
      .hosts = hosts_.Repo(),
      .samples = kinds_.Relays(),
      .publish = publish,
      .local_cluster = cfg.ClusterID,
      .persist_every = metrics_persist_interval_,
      .alerts = &hosts_.Alerts(),
      .pbs = [pbs = &connectors_.PBS()](
                 const Context& ctx, cluster::hosts::HostID id,
                 std::string_view raw) { pbs->IngestRemoteSnapshot(ctx, id, raw); },
      .netbird = [netbird = &netbird_.Poller()](
                     const Context& ctx, std::string_view raw) { netbird->IngestRemote(ctx, raw); },
      .netbird_agents =
          [feed = &netbird_.Agents()](const Context& ctx, cluster::hosts::HostID id,
                                      std::string_view raw) {
            feed->IngestRemote(ctx, id, raw, std::chrono::system_clock::now());
          },
      .netbird_presence =
          [presence = &netbird_.Presence(), cluster = cfg.ClusterID](
              cluster::hosts::HostID id, std::string_view origin, std::string_view node,
              std::string_view snapshot_at, bool present) {
            auto at = ParseRFC3339(snapshot_at);
            presence->Record(origin.empty() ? std::string_view(cluster) : origin, node, id,
                             at ? *at : Clock::TimePoint{}, present);
          },
      .netbird_probes = [probes = &netbird_.Probes()](
                            const Context& ctx,
                            std::string_view raw) { probes->IngestRemote(ctx, raw); },
      .connector_status =
          [connectors = &connectors_](
              const Context& ctx, const std::vector<connectors::registry::StatusReport>& reports) {
            connectors->ApplyConnectorStatus(ctx, reports);
          },
      .acme = certificates});

  metric_receiver_ = std::make_shared<metricstream::Receiver>(
      metricstream::ReceiverOptions{.logger = logger_,
                                    .ingest = *metric_sink_,
                                    .cluster_id = cfg.ClusterID,
                                    .intra_secret = secrets_.Current()});
  metric_sender_ = std::make_shared<metricstream::Sender>(metricstream::SenderOptions{
      .logger = logger_,
      .list_peers =
          [db = &db_, cluster = cfg.ClusterID, node = cfg.NodeID](const Context& ctx) {
            return cluster::raft::ListClusterPeerURLs(ctx, *db, cluster, node);
          },
      .cluster_id = cfg.ClusterID,
      .node_id = cfg.NodeID,
      .intra_secret = secrets_.Current(),
      // A node cut off from its cluster tells the others through the alert in its batches.
      .node_alert = [this] { return IsolationAlert(); },
      .trust = trust_->Source()});
}

nlohmann::ordered_json Controller::MetricDeliveries() const {
  std::shared_ptr<metricstream::Sender> sender;
  {
    std::lock_guard lock(activate_mu_);
    sender = metric_sender_;
  }
  if (!sender) return nullptr;
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& d : sender->Deliveries()) out.push_back(metricstream::ToJson(d));
  return out;
}

void Controller::SendLocalBatch(const cluster::hosts::Host& host,
                                const collection::Snapshot& snapshot,
                                const nlohmann::ordered_json& payload) {
  std::shared_ptr<metricstream::Sender> sender;
  {
    std::lock_guard lock(activate_mu_);
    sender = metric_sender_;
  }
  if (!sender || host.MacAddress.empty()) return;
  const auto now = std::chrono::system_clock::now();
  metricstream::MetricBatchPayload batch{.HostMAC = host.MacAddress,
                                         .HostName = host.Name,
                                         .DashboardURL = BatchDashboardURL(),
                                         .Timestamp = now};
  // Each kind's member is what the live stream carries of it (the payload the live stream was
  // just given); a kind may hold its member back while it has not changed.
  const auto relays = kinds_.Relays();
  batch.Kinds.reserve(relays.size());
  for (const auto& [name, relay] : relays) {
    std::string json;
    if (relay.outgoing) {
      json = relay.outgoing(snapshot.Samples, now).value_or("");
    } else if (auto it = payload.find(name); it != payload.end() && !it->is_null()) {
      if (relay.send_gate && !relay.send_gate(snapshot.Samples, now)) continue;
      json = it->dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    }
    if (!json.empty()) batch.SetKind(name, std::move(json));
  }
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(5));
  // The nodes that do not poll a connector show its status from the one that does.
  batch.ConnectorStatus =
      connectors_.StatusGate().Next(connectors_.ConnectorStatusReports(ctx), now);
  if (auto nb = netbird_.Poller().Outgoing(ctx, now)) batch.NetBird = std::move(*nb);
  if (auto agents = netbird_.Agents().Outgoing(ctx, now)) batch.NetBirdAgents = std::move(*agents);
  if (auto probes = netbird_.Probes().Outgoing(ctx, now)) batch.NetBirdProbes = std::move(*probes);
  // The presence stamp: with every batch that carries a NetBird member, else every 120 s.
  const bool carries = !batch.NetBird.empty() || !batch.NetBirdAgents.empty();
  if (netbird_.PresenceGate().Due(carries, now)) {
    if (auto at = netbird_.Store().SnapshotAt(ctx); at && *at != Clock::TimePoint{}) {
      batch.NetBirdSnapshotAt = FormatRFC3339(*at);
      batch.NetBirdNode = NodeIdentity().second;
    }
  }
  if (hooks_ != nullptr) {
    std::tie(batch.GatewayACME, batch.GatewayACMEHash) = hooks_->OutgoingCertificates(now);
  }
  sender->Broadcast(ctx, std::move(batch));
}

void Controller::BroadcastMetricBatch(metricstream::MetricBatchPayload batch) {
  std::shared_ptr<metricstream::Sender> sender;
  {
    std::lock_guard lock(activate_mu_);
    sender = metric_sender_;
  }
  if (!sender) return;
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(5));
  sender->Broadcast(ctx, std::move(batch));
}

}  // namespace keldra::app::clusternode

// The cluster node's metric stream: the sink, receiver and sender built at activation, the
// batch of this machine after each collection, and the members other subsystems add and take.
#include "app/clusternode/controller.h"
#include "cluster/hosts/node_alert_store.h"
#include "cluster/hosts/repository.h"
#include "cluster/metricstream/batch.h"
#include "cluster/metricstream/members.h"
#include "cluster/metricstream/receiver.h"
#include "cluster/metricstream/sender.h"
#include "cluster/metricstream/sink.h"
#include "cluster/raft/capabilities.h"
#include "cluster/raft/cluster_tables.h"
#include "cluster/raft/control/catalog.h"
#include "cluster/raft/control/member_check.h"
#include "collection/snapshot.h"
#include "metrics/registry/registry.h"
#include "platform/stream/broker.h"
#include "platform/tlsca/trust.h"

namespace keldra::app::clusternode {

namespace metricstream = cluster::metricstream;

namespace {

// A batch's sender is looked up in the catalog only when the configuration does not list it.
constexpr auto kMemberReadBudget = std::chrono::seconds(2);

}  // namespace

// The lock covers only the copying of the pointer; the caller then holds its own reference. It
// gets null when no receiver has been built, so it must check before use.
std::shared_ptr<metricstream::Receiver> Controller::GetMetricReceiver() const {
  std::lock_guard lock(activate_mu_);
  return metric_receiver_;
}

// The configured public URL wins; without one, the URL is derived from the advertised Raft address
// and the HTTP listen address. The configuration is read anew at each call, so a node moved by
// ReattachNode names its new URL in its next batch. Empty means there is no URL to offer.
std::string Controller::BatchDashboardURL() const {
  cluster::raft::RaftConfig cfg = CurrentRaftConfig();
  std::string url = cfg.AdvertiseURL.empty()
                        ? cluster::raft::control::DeriveNodeURL(cfg.AdvertiseAddr, http_addr_)
                        : cfg.AdvertiseURL;
  if (url.empty()) return "";
  return cluster::raft::control::BrowserURL(url, cluster::raft::CapabilitiesOf(capabilities_));
}

// The sink has to be built first, because the receiver is given a reference to it. The peer lookup
// captures copies of the cluster and node ids, so a later change of either, such as the new
// cluster id after a wipe, reaches it only through another build.
void Controller::BuildMetricStream(const cluster::raft::RaftConfig& cfg) {
  auto publish = [broker = &broker_](std::shared_ptr<const std::string> m) {
    broker->Publish(std::move(m));
  };
  metric_sink_ = std::make_unique<metricstream::MetricSink>(
      metricstream::SinkDeps{.logger = logger_,
                             .hosts = hosts_,
                             .samples = kinds_.Relays(),
                             .publish = publish,
                             .local_cluster = cfg.ClusterID,
                             .persist_every = metrics_persist_interval_,
                             .alerts = &node_alerts_,
                             .members = batch_members_});

  metric_receiver_ = std::make_shared<metricstream::Receiver>(metricstream::ReceiverOptions{
      .logger = logger_,
      .ingest = *metric_sink_,
      .cluster_id = cfg.ClusterID,
      .intra_secret = secrets_.Current(),
      .format = batch_format_,
      .standing = [this](std::string_view node) {
        // The callback is handed no context of its own, so the time limit set here is what bounds
        // the catalog read.
        auto [ctx, cancel] = WithTimeout(Context::Background(), kMemberReadBudget);
        return cluster::raft::control::StandingOf(ctx, &db_, raft_.Status(), node);
      }});
  metric_sender_ = std::make_shared<metricstream::Sender>(metricstream::SenderOptions{
      .logger = logger_,
      .list_peers =
          [db = &db_, cluster = cfg.ClusterID, node = cfg.NodeID](const Context& ctx) {
            // Peers are read from the database at each call, so a change in the catalog needs no
            // new sender.
            return cluster::raft::ListClusterPeerURLs(ctx, *db, cluster, node);
          },
      .cluster_id = cfg.ClusterID,
      .node_id = cfg.NodeID,
      .intra_secret = secrets_.Current(),
      .node_key = node_key_.load(),
      // A node cut off from its cluster, or unable to store its writes, tells the others through
      // the alert in its batches.
      .node_alert = [this] { return OwnAlert(); },
      .trust = trust_->Source(),
      .format = batch_format_});
}

// Null means there is no sender, while an empty array means a sender with no deliveries to report.
nlohmann::ordered_json Controller::MetricDeliveries() const {
  std::shared_ptr<metricstream::Sender> sender;
  {
    // The lock ends with this block: the copied pointer keeps the sender alive, and an activation
    // need not wait for the work below.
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
  // One reading of the clock serves the timestamp, the gates and the fills, so all parts of a
  // batch agree on its moment.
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
      // A kind with its own outgoing function never falls back to the payload: no value becomes an
      // empty string, which the check below leaves out.
      json = relay.outgoing(snapshot.Samples, now).value_or("");
    } else if (auto it = payload.find(name); it != payload.end() && !it->is_null()) {
      // The gate is asked only when the payload holds a non-null member for this kind.
      if (relay.send_gate && !relay.send_gate(snapshot.Samples, now)) continue;
      // Invalid UTF-8 is replaced, since the default handler would throw and the whole batch would
      // be lost.
      json = it->dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    }
    if (!json.empty()) batch.SetKind(name, std::move(json));
  }
  // The fills and the broadcast share this one deadline: if the fills take two seconds, three
  // remain for sending.
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(5));
  for (const metricstream::MemberSet& set : batch_members_) {
    if (set.fill) set.fill(ctx, now, batch);
  }
  sender->Broadcast(ctx, std::move(batch));
}

// Sends the caller's batch as it stands, without the fills or the MAC address check of
// SendLocalBatch. With no sender the batch is dropped silently.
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

#include "connectors/proxmox/poller.h"
#include "lib/record/field.h"
#include "lib/record/json.h"
#include "lib/record/json_text.h"

// Samples of machines that no agent reports, derived from what the hypervisor already tells of
// them, stored like an agent's, shown live and handed to the other nodes.
namespace keldra::connectors::proxmox {

namespace {

// What a machine's live message starts with; the members its store kept follow.
struct LiveHead {
  std::uint64_t HostID = 0;
  record::TimePoint At{};
};

constexpr auto Fields(record::Of<LiveHead>) {
  return std::tuple{record::F("collecting_host_id", &LiveHead::HostID),
                    record::F("timestamp", &LiveHead::At)};
}

}  // namespace

std::optional<std::vector<metrics::network::NetworkInterface>> Poller::NodeNetwork(
    const Context& ctx, const Client& client, const std::string& node) {
  auto points = client.NodeRRDData(ctx, node);
  if (!points) {
    deps_.logger.Debug("proxmox: node rrddata unavailable",
                       {{"node", node}, {"error", points.error()}});
    return std::nullopt;
  }
  for (auto it = points->rbegin(); it != points->rend(); ++it) {
    if (!it->NetIn || !it->NetOut) continue;
    // The hypervisor's history holds bytes per second.
    metrics::network::NetworkInterface iface{.Name = "node",
                                             .SpeedKbpsSent = *it->NetOut * 8 / 1024,
                                             .SpeedKbpsRecv = *it->NetIn * 8 / 1024,
                                             .IsPrimary = true};
    return std::vector{iface};
  }
  return std::nullopt;
}

std::optional<std::vector<metrics::network::NetworkInterface>> Poller::GuestNetwork(
    const std::string& external_id, const Resource& guest) {
  if (guest.NetIn == 0 && guest.NetOut == 0) return std::nullopt;
  metrics::network::NetworkInterface iface{
      .Name = "net0", .BytesSent = guest.NetOut, .BytesRecv = guest.NetIn, .IsPrimary = true};
  auto now = clock_.Now();
  std::lock_guard lock(mu_);
  if (auto it = net_prev_.find(external_id); it != net_prev_.end()) {
    double dt = std::chrono::duration<double>(now - it->second.at).count();
    // A counter that went down means the guest restarted: no rate this cycle.
    if (dt > 0 && guest.NetIn >= it->second.in && guest.NetOut >= it->second.out) {
      iface.SpeedKbpsRecv = static_cast<double>(guest.NetIn - it->second.in) / dt / 1024 * 8;
      iface.SpeedKbpsSent = static_cast<double>(guest.NetOut - it->second.out) / dt / 1024 * 8;
    }
  }
  net_prev_[external_id] = {guest.NetIn, guest.NetOut, now};
  return std::vector{iface};
}

void SubmitSamples(const Context& ctx, const SampleSinks& deps, const cluster::hosts::Host& row,
                   Clock::TimePoint at, const Samples& s,
                   const std::function<void(cluster::metricstream::MetricBatchPayload&)>& extend) {
  nlohmann::ordered_json stored =
      deps.samples ? deps.samples->Save(ctx, row.ID, at, s) : nlohmann::ordered_json::object();
  if (deps.publish) {
    nlohmann::ordered_json live = record::ToJson(LiveHead{.HostID = row.ID, .At = at});
    for (auto& [k, v] : stored.items()) live[k] = v;
    deps.publish(record::DumpLenient(live));
  }
  // A batch names its machine by its MAC address; a machine without one is not handed on.
  if (deps.broadcast && !row.MacAddress.empty()) {
    cluster::metricstream::MetricBatchPayload batch{.HostMAC = row.MacAddress,
                                                    .HostName = row.Name,
                                                    .HostExternalID = row.ExternalID,
                                                    .Timestamp = at};
    const nlohmann::ordered_json samples = SamplesJson(s);
    for (const auto& [kind, sample] : samples.items()) {
      batch.SetKind(kind, record::DumpLenient(sample));
    }
    if (extend) extend(batch);
    deps.broadcast(ctx, std::move(batch));
  }
}

void Poller::SubmitMetrics(const Context& ctx, const cluster::hosts::Host& row, const Samples& s) {
  SubmitSamples(ctx, {deps_.samples, deps_.publish, deps_.broadcast}, row, clock_.Now(), s);
}

}  // namespace keldra::connectors::proxmox

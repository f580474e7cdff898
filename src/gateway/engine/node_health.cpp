/*
 * Judges whether the machine named as gateway node is still there, and removes it from the stored
 * configuration once it has left. Both jobs look the node up in the host list through the same
 * helper. The check only reads and returns a state with advice for the administrator. The removal
 * rewrites the configuration but keeps the node's name, and from then on the check reports that
 * this node left the cluster.
 */
#include "gateway/engine/node_health.h"

#include <algorithm>

#include <fmt/format.h>

#include "lib/base/strings.h"
#include "lib/base/timefmt.h"

namespace keldra::gateway::engine {

namespace {

constexpr std::string_view kPickAnother =
    "Pick another gateway node in the gateway settings and save; nothing moves by itself.";

// Prefers the name in the host row over the configured one, as it may be newer. With both parts it
// gives "quiet (aa:00:00:00:00:03)"; with only one it gives that one alone.
std::string Label(const Config& cfg, const cluster::hosts::Host* host) {
  std::string name = host != nullptr && !host->Name.empty() ? host->Name : cfg.NodeName;
  if (name.empty()) return cfg.NodeMAC;
  if (cfg.NodeMAC.empty()) return name;
  return fmt::format("{} ({})", name, cfg.NodeMAC);
}

// A failed listing gives the same empty result as no match, so DropDepartedGatewayNode leaves the
// configuration alone in both cases.
std::optional<cluster::hosts::Host> NamedHost(const Context& ctx, const Config& cfg,
                                              const HostSource& hosts) {
  auto listed = hosts.List(ctx);
  if (!listed) return std::nullopt;
  for (const auto& h : *listed) {
    if (cfg.IsNode(h.MacAddress, h.SystemHostID, h.HardwareUUID)) return h;
  }
  return std::nullopt;
}

}  // namespace

nlohmann::ordered_json ToJson(const GatewayNodeHealth& h) {
  nlohmann::ordered_json j;
  j["state"] = h.State;
  if (!h.Name.empty()) j["name"] = h.Name;
  if (!h.MAC.empty()) j["mac"] = h.MAC;
  if (h.LastSeen) j["last_seen"] = FormatRFC3339(*h.LastSeen);
  if (!h.Message.empty()) j["message"] = h.Message;
  return j;
}

std::optional<GatewayNodeHealth> CheckGatewayNode(const Context& ctx, const Config& cfg,
                                                  const HostSource* hosts,
                                                  std::chrono::system_clock::time_point now) {
  if (!cfg.Enabled || hosts == nullptr) return std::nullopt;
  GatewayNodeHealth h{.State = "ok", .Name = cfg.NodeName, .MAC = cfg.NodeMAC};
  // An empty MAC means no node is assigned. A name without a MAC is what DropDepartedGatewayNode
  // leaves behind, hence the separate wording.
  if (cfg.NodeMAC.empty()) {
    h.State = "gone";
    h.Message =
        cfg.NodeName.empty()
            ? fmt::format("No gateway node is picked, so no node serves the routes. {}",
                          kPickAnother)
            : fmt::format("The gateway node {} left the cluster, so no node serves the routes. {}",
                          cfg.NodeName, kPickAnother);
    return h;
  }
  auto host = NamedHost(ctx, cfg, *hosts);
  if (!host) {
    h.State = "gone";
    h.Message = fmt::format(
        "The gateway node {} is not a machine of this cluster, so no node serves the routes. {}",
        Label(cfg, nullptr), kPickAnother);
    return h;
  }
  h.Name = host->Name;
  // The local machine is running this very check, so the age of its host row does not matter.
  if (host->ID == cluster::hosts::kLocalHostID) return h;
  // A zero time means the host has never been heard from; LastSeen then stays empty and the
  // message says so instead of giving a date.
  if (host->LastSeen.time_since_epoch().count() > 0) h.LastSeen = host->LastSeen;
  const auto quiet = now - host->LastSeen;
  // The window is inclusive: a host seen exactly 120 seconds ago is still "ok".
  if (h.LastSeen && quiet <= kGatewayNodeAliveWindow) return h;
  h.State = "unseen";
  // Minutes are rounded down, so 10 minutes 50 seconds reads as 10.
  const std::string since =
      h.LastSeen
          ? fmt::format("has not been seen for {} minutes (last seen {})",
                        std::max<long long>(
                            std::chrono::duration_cast<std::chrono::minutes>(quiet).count(), 2),
                        FormatRFC3339(*h.LastSeen))
          : std::string("has not been seen by this node");
  h.Message = fmt::format(
      "The gateway node {} {}: routes and blocks changed since then are not served. Bring that "
      "machine back, or pick another gateway node in the gateway settings and save; nothing "
      "moves by itself.",
      Label(cfg, &*host), since);
  return h;
}

Result<bool> DropDepartedGatewayNode(const Context& ctx, const ConfigStore& store,
                                     const HostSource& hosts,
                                     const std::vector<std::uint64_t>& member_hosts,
                                     const log::Logger& logger) {
  auto text = store.Get(ctx);
  if (!text) return Fail(text.error());
  if (strings::Trim(*text).empty()) return false;
  auto cfg = ParseConfig(*text);
  if (!cfg) return Fail(cfg.error());
  // No node is named, or it was already dropped, so repeated calls write nothing.
  if (cfg->NodeMAC.empty()) return false;
  auto host = NamedHost(ctx, *cfg, hosts);
  if (!host || std::ranges::find(member_hosts, host->ID) != member_hosts.end()) return false;
  // The stored text is edited as JSON instead of being written back from the parsed Config, so
  // members that Config does not know survive.
  auto doc = nlohmann::ordered_json::parse(*text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return false;
  // Everything else stays, so that the administrator only picks the next node.
  doc.erase("node_mac");
  doc.erase("node_system_id");
  // Takes the name from the host row while it is still known, so the page can say who left.
  doc["node_name"] = host->Name.empty() ? cfg->NodeName : host->Name;
  // The warning follows only a successful write, so a failed write returns an error and leaves the
  // drop to a later call.
  if (auto st = store.Set(ctx, doc.dump()); !st) {
    return Fail(Wrap("gateway: drop the departed gateway node", st.error()));
  }
  logger.Warn(
      "gateway: the gateway node left the cluster; no node runs the gateway until an "
      "administrator picks the next one",
      {{"node_mac", cfg->NodeMAC}, {"node_name", host->Name}});
  return true;
}

}  // namespace keldra::gateway::engine

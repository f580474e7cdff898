/*
 * Answers the small questions the NetBird views share: which host an address or service target
 * belongs to, how a service's URL reads and which probe result stands for it. HostsByIP builds the
 * address table that TargetHost looks in, and ServiceResults collects the results from which
 * LatestServiceProbe picks one. The functions keep no state.
 */
#include "netbird/view/rules.h"

#include <set>

#include "lib/base/strings.h"

namespace keldra::netbird::view {

std::map<std::string, std::uint64_t> PeerHosts(const Matches& matches) {
  std::map<std::string, std::uint64_t> out;
  for (const auto& [id, m] : matches) out[id] = m.HostID;
  return out;
}

std::string FirstLabel(const std::string& name) {
  auto dot = name.find('.');
  // A leading dot is not a separator here: `.example` comes back whole instead of as an empty
  // label.
  return dot != std::string::npos && dot >= 1 ? name.substr(0, dot) : name;
}

std::map<std::string, std::uint64_t> HostsByIP(const std::vector<HostFacts>& facts) {
  std::map<std::string, std::set<std::uint64_t>> owners;
  for (const auto& f : facts) {
    for (const auto& ip : f.IPs) {
      std::string bare = BareIP(ip);
      if (!bare.empty()) owners[bare].insert(f.ID);
    }
  }
  std::map<std::string, std::uint64_t> out;
  for (const auto& [ip, hosts] : owners) {
    // An address two machines claim (a shared private range, say) says nothing.
    if (hosts.size() == 1) out.emplace(ip, *hosts.begin());
  }
  return out;
}

std::optional<std::uint64_t> TargetHost(const ServiceTarget& t,
                                        const std::map<std::string, std::uint64_t>& by_ip,
                                        const std::map<std::string, std::uint64_t>& peer_host) {
  if (t.TargetType == "peer" && !t.TargetID.empty()) {
    if (auto it = peer_host.find(t.TargetID); it != peer_host.end()) return it->second;
  }
  std::string bare = BareIP(t.Host);
  if (!bare.empty()) {
    if (auto it = by_ip.find(bare); it != by_ip.end()) return it->second;
  }
  return std::nullopt;
}

std::string ServiceURL(const ProxyService& s) {
  if (s.Mode.empty() || s.Mode == "http") return "https://" + s.Domain;
  if (s.Port <= 0) return s.Domain;
  return s.Domain + ":" + std::to_string(s.Port);
}

std::vector<probe::NodeResult> ServiceResults(const std::vector<probe::ServiceProbes>& probes,
                                              const ProxyService& s) {
  std::vector<probe::NodeResult> out;
  const std::string domain = strings::ToLower(s.Domain);
  const std::string url = strings::ToLower(ServiceURL(s));
  for (const auto& p : probes) {
    if (strings::ToLower(p.Domain) != domain) continue;
    // A probe without a URL matches on the domain alone; one with a URL must name this service's
    // URL too.
    if (!p.URL.empty() && strings::ToLower(p.URL) != url) continue;
    out.insert(out.end(), p.Results.begin(), p.Results.end());
  }
  return out;
}

std::optional<probe::Result> LatestServiceProbe(const std::vector<probe::NodeResult>& results,
                                                const std::string& site) {
  const probe::NodeResult* best = nullptr;
  bool best_local = false;
  for (const auto& r : results) {
    bool local = site.empty() || r.Site == site;
    // Locality is compared before time. With equal locality only a strictly later check replaces
    // the best, so the earlier entry wins a tie; an empty site makes every result local.
    if (best == nullptr || (local && !best_local) ||
        (local == best_local && r.Value.CheckedAt > best->Value.CheckedAt)) {
      best = &r;
      best_local = local;
    }
  }
  if (best == nullptr) return std::nullopt;
  return best->Value;
}

}  // namespace keldra::netbird::view

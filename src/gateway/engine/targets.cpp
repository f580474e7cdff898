/*
 * Turns the container inventories of the known hosts into a sorted list of upstreams. For each
 * host that the first callback lists, the second supplies its applications, and their published
 * ports are filtered and flattened into Target records. Nothing is cached: each call to Targets
 * asks both callbacks afresh.
 */
#include "gateway/engine/targets.h"

#include <algorithm>
#include <set>
#include <tuple>

#include "lib/base/strings.h"

namespace keldra::gateway::engine {

namespace {

class DockerTargetSource final : public TargetSource {
 public:
  DockerTargetSource(HostLister hosts, ApplicationLister apps)
      : hosts_(std::move(hosts)), apps_(std::move(apps)) {}

  Result<std::vector<Target>> Targets(const Context& ctx) const override {
    auto hosts = hosts_(ctx);
    if (!hosts) return Fail(hosts.error());
    std::vector<Target> out;
    for (const cluster::hosts::Host& h : *hosts) {
      // A target is addressed by its host's IPv4, so a host without one can offer none.
      if (h.IPv4.empty()) continue;
      auto apps = apps_(ctx, h.ID);
      if (!apps) continue;
      // Kept per host: port 8080 on two hosts gives two targets, on one host just one.
      std::set<int> taken;
      for (const auto& app : *apps) {
        for (const auto& c : app.Containers) {
          if (!c.Ports) continue;
          for (const auto& p : *c.Ports) {
            // One target per host port: the first container that publishes it over TCP on
            // IPv4 (or every address).
            if (p.PublicPort <= 0 || taken.contains(p.PublicPort) ||
                p.IP.find(':') != std::string::npos || strings::ToLower(p.Type) == "udp") {
              continue;
            }
            taken.insert(p.PublicPort);
            std::string_view name = c.Name;
            // Docker reports names with a leading slash: "/web" becomes "web".
            if (name.starts_with('/')) name.remove_prefix(1);
            out.push_back({.HostID = h.ID,
                           .HostName = h.Name,
                           .HostMAC = strings::ToLower(h.MacAddress),
                           .IPv4 = h.IPv4,
                           .App = app.DisplayName.empty() ? app.Project : app.DisplayName,
                           .Container = std::string(name),
                           .Port = p.PublicPort,
                           .PrivatePort = p.PrivatePort,
                           .Image = c.Image});
          }
        }
      }
    }
    // This replaces the order in which the hosts were listed. The sort is not stable, so entries
    // equal in all three keys may come in either order.
    std::ranges::sort(out, [](const Target& a, const Target& b) {
      return std::tie(a.HostName, a.App, a.Port) < std::tie(b.HostName, b.App, b.Port);
    });
    return out;
  }

 private:
  HostLister hosts_;
  ApplicationLister apps_;
};

}  // namespace

// Container, private port and image are omitted when empty or zero; the other keys are always
// written.
nlohmann::ordered_json ToJson(const Target& t) {
  nlohmann::ordered_json j;
  j["host_id"] = t.HostID;
  j["host_name"] = t.HostName;
  j["host_mac"] = t.HostMAC;
  j["ipv4"] = t.IPv4;
  j["app"] = t.App;
  if (!t.Container.empty()) j["container"] = t.Container;
  j["port"] = t.Port;
  if (t.PrivatePort != 0) j["private_port"] = t.PrivatePort;
  if (!t.Image.empty()) j["image"] = t.Image;
  return j;
}

std::unique_ptr<TargetSource> NewDockerTargetSource(HostLister hosts, ApplicationLister apps) {
  return std::make_unique<DockerTargetSource>(std::move(hosts), std::move(apps));
}

}  // namespace keldra::gateway::engine

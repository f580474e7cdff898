/*
 * Finds the object that a route's host is published through and explains in words when there is
 * none. Resolve first refuses an absent snapshot or one with a resource lacking an id, then either
 * checks the chosen target or searches by itself. For an address the order is exact resource, peer
 * address, narrowest subnet, then a peer's further addresses; a name is looked up among domain
 * resources only. Nothing is kept between calls.
 */
#include "netbird/publish/resolve.h"

#include <arpa/inet.h>

#include <fmt/format.h>

#include "gateway/model/cidr.h"
#include "lib/base/strings.h"

namespace keldra::netbird::publish {

namespace {

std::string ResourceLabel(const Resource& r, const Network& n) {
  std::string label = r.Name.empty() ? r.Address : r.Name;
  if (!r.Address.empty() && r.Address != label) label += " (" + r.Address + ")";
  if (!n.Name.empty()) label += " · " + n.Name;
  return label;
}

std::string PeerLabel(const Peer& p) {
  std::string label = "peer " + p.Name;
  if (!p.IP.empty()) label += " (" + p.IP + ")";
  return label;
}

bool IsDefaultRoute(std::string_view address) {
  auto net = gateway::ParseCIDR(strings::Trim(address));
  // Text that is no network, such as a domain name, is not a default route, so domain resources
  // pass this test.
  if (!net) return false;
  return net->bits == 0;
}

// The resources that automatic resolution may pick: none of an exit network, none without an
// id, none that routes everything.
std::vector<const Resource*> TargetResources(const Network& n) {
  // The pointers lead into n, so they must not outlive the snapshot.
  std::vector<const Resource*> out;
  if (n.Exit) return out;
  for (const auto& r : n.Resources) {
    if (!r.ID.empty() && !IsDefaultRoute(r.Address)) out.push_back(&r);
  }
  return out;
}

// One network with fewer stored resources than its total, say 6 of 80, is enough for the note. It
// begins with a space because callers append it to a sentence.
std::string LargeNetworkNote(const Snapshot& s) {
  for (const auto& n : s.Networks) {
    if (static_cast<std::int64_t>(n.Resources.size()) < n.ResourcesTotal) {
      return " (keldra knows only the first resources of large networks)";
    }
  }
  return "";
}

// Peers are passed without a flag and so count as enabled.
Resolution Found(std::string type, std::string id, std::string label, std::string host,
                 bool enabled = true) {
  return {Resolved{NetBirdTarget{std::move(type), std::move(id), std::move(label)}, enabled,
                   std::move(host)},
          ""};
}

Resolution Reason(std::string reason) { return {std::nullopt, std::move(reason)}; }

// Looks only for the chosen id. If that object is gone or unsuitable the answer is a reason, never
// another object.
Resolution ResolveOverride(const Snapshot& s, std::string_view host, const NetBirdTarget& chosen) {
  if (chosen.Type == "peer") {
    for (const auto& p : s.Peers) {
      if (p.ID == chosen.ID) return Found("peer", p.ID, PeerLabel(p), p.IP);
    }
    return Reason(fmt::format("the chosen NetBird peer {} no longer exists", chosen.ID));
  }
  for (const auto& n : s.Networks) {
    for (const auto& r : n.Resources) {
      if (r.ID != chosen.ID) continue;
      // An explicit choice does not lift the ban on exit networks and default routes that
      // automatic resolution follows.
      if (n.Exit || IsDefaultRoute(r.Address)) {
        return Reason(fmt::format(
            "NetBird resource {} belongs to an exit network — it is not a publish target", r.Name));
      }
      if (r.Type != chosen.Type) {
        return Reason(
            fmt::format("NetBird resource {} is a {}, not a {}", r.Name, r.Type, chosen.Type));
      }
      std::string out(host);
      if (chosen.Type == "host") {
        if (auto ip = BareAddress(r.Address); !ip.empty()) out = ip;
      } else if (chosen.Type == "subnet") {
        if (auto net = gateway::ParseCIDR(strings::Trim(r.Address))) {
          auto ip = gateway::ParseIP(host);
          // A host that is a name cannot be placed in a subnet, so it is refused like an address
          // outside it.
          if (!ip || !net->Contains(*ip)) {
            return Reason(fmt::format("{} is outside the chosen NetBird subnet {} ({})", host,
                                      r.Name, r.Address));
          }
        }
      }
      return Found(chosen.Type, chosen.ID, ResourceLabel(r, n), out, r.Enabled);
    }
  }
  return Reason(fmt::format("the chosen NetBird resource {} no longer exists{}", chosen.ID,
                            LargeNetworkNote(s)));
}

}  // namespace

std::string BareAddress(std::string_view text) {
  std::string_view t = strings::Trim(text);
  if (auto slash = t.find('/'); slash != std::string_view::npos) {
    if (!t.ends_with("/32") && !t.ends_with("/128")) return "";
    t = t.substr(0, slash);
  }
  if (!gateway::ParseIP(t)) return "";
  return BareIP(t);
}

std::string SuggestCIDR(std::string_view ip) {
  auto a = gateway::ParseIP(ip);
  if (!a) return "";
  static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::equal(std::begin(kMapped), std::end(kMapped), a->begin())) {
    return fmt::format("{}.{}.{}.0/24", (*a)[12], (*a)[13], (*a)[14]);
  }
  unsigned char buf[16] = {};
  // Keeps the first 8 bytes, which are the 64 network bits, and leaves the rest zero:
  // fd00:1:2:3::10 gives fd00:1:2:3::/64.
  std::copy(a->begin(), a->begin() + 8, buf);
  char out[INET6_ADDRSTRLEN];
  if (inet_ntop(AF_INET6, buf, out, sizeof out) == nullptr) return "";
  return std::string(out) + "/64";
}

std::string TargetLabel(const Snapshot& s, std::string_view type, std::string_view id) {
  if (type == "peer") {
    for (const auto& p : s.Peers) {
      if (p.ID == id) return PeerLabel(p);
    }
    return "";
  }
  // Types other than peer are not told apart; the id alone decides.
  for (const auto& n : s.Networks) {
    for (const auto& r : n.Resources) {
      if (r.ID == id) return ResourceLabel(r, n);
    }
  }
  return "";
}

Resolution Resolve(const Snapshot* snapshot, std::string_view host_in,
                   const NetBirdTarget* chosen) {
  std::string host(strings::Trim(host_in));
  if (snapshot == nullptr) return Reason("the NetBird account has not been read yet");
  const Snapshot& s = *snapshot;
  for (const auto& n : s.Networks) {
    for (const auto& r : n.Resources) {
      // A single resource without an id refuses every host, even one a peer would match. Otherwise
      // the search could pass over the right resource and settle on a worse one.
      if (r.ID.empty()) return Reason(std::string(kPredatesResourceIDs));
    }
  }
  if (chosen != nullptr) return ResolveOverride(s, host, *chosen);
  const std::string note = LargeNetworkNote(s);
  if (auto ip = gateway::ParseIP(host)) {
    // The canonical form lets addresses be compared as plain text below.
    const std::string t = BareIP(host);
    for (const auto& n : s.Networks) {
      for (const Resource* r : TargetResources(n)) {
        // A subnet resource with a single address counts as exact too, and wins over a peer with
        // that address.
        if ((r->Type == "host" || r->Type == "subnet") && BareAddress(r->Address) == t) {
          return Found(r->Type, r->ID, ResourceLabel(*r, n), t, r->Enabled);
        }
      }
    }
    for (const auto& p : s.Peers) {
      if (!p.ID.empty() && p.IP == t) return Found("peer", p.ID, PeerLabel(p), p.IP);
    }
    const Resource* best = nullptr;
    const Network* best_net = nullptr;
    int best_bits = -1;
    for (const auto& n : s.Networks) {
      for (const Resource* r : TargetResources(n)) {
        if (r->Type != "subnet") continue;
        auto net = gateway::ParseCIDR(strings::Trim(r->Address));
        if (!net || !net->Contains(*ip)) continue;
        if (net->bits > best_bits || (net->bits == best_bits && r->Enabled && !best->Enabled)) {
          best = r;
          best_net = &n;
          best_bits = net->bits;
        }
      }
    }
    if (best != nullptr) {
      return Found("subnet", best->ID, ResourceLabel(*best, *best_net), t, best->Enabled);
    }
    for (const auto& p : s.Peers) {
      if (p.ID.empty()) continue;
      for (const auto& a : p.Addresses) {
        if (a == t) return Found("peer", p.ID, PeerLabel(p), p.IP);
      }
    }
    return Reason(fmt::format(
        "no NetBird network resource covers {} — add a subnet resource for its network (e.g. {}) "
        "or a host resource to a NetBird network{}",
        t, SuggestCIDR(t), note));
  }
  for (const auto& n : s.Networks) {
    for (const Resource* r : TargetResources(n)) {
      if (r->Type == "domain" &&
          strings::ToLower(strings::Trim(r->Address)) == strings::ToLower(host)) {
        return Found("domain", r->ID, ResourceLabel(*r, n), host, r->Enabled);
      }
    }
  }
  return Reason(fmt::format(
      "{} is not an IP address and no NetBird domain resource names it — point the route at an "
      "IP{}",
      host, note));
}

}  // namespace keldra::netbird::publish

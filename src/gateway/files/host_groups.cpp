#include "gateway/files/host_groups.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <numeric>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "gateway/files/prefix_tree.h"
#include "gateway/files/rendering.h"
#include "gateway/files/rule.h"
#include "lib/base/strings.h"

namespace keldra::gateway::files::decoded {

namespace {

using Speaks = GroupedRouter::Speaks;

// Checks the stop every so many steps: a document near the size limit must give way at once.
class Stepper {
 public:
  explicit Stepper(const Context& ctx) : ctx_(ctx) {}
  void Step() {
    if ((++steps_ & 1023) == 0 && ctx_.Done()) throw Stopped();
  }

 private:
  const Context& ctx_;
  std::size_t steps_ = 0;
};

class UnionFind {
 public:
  explicit UnionFind(std::size_t n) : up_(n) { std::iota(up_.begin(), up_.end(), 0); }
  std::size_t Find(std::size_t i) {
    while (up_[i] != i) i = up_[i] = up_[up_[i]];
    return i;
  }
  void Join(std::size_t a, std::size_t b) {
    a = Find(a);
    b = Find(b);
    if (a != b) up_[std::max(a, b)] = std::min(a, b);
  }

 private:
  std::vector<std::size_t> up_;
};

// "a.example.org" → "example.org"; empty for a name without a dot.
std::string_view Parent(std::string_view host) {
  auto dot = host.find('.');
  return dot == std::string_view::npos ? std::string_view() : host.substr(dot + 1);
}

std::int64_t TraefikRank(const GroupedRouter& r) {
  return r.priority && *r.priority != 0 ? *r.priority : static_cast<std::int64_t>(r.rule.size());
}

std::vector<std::string> ListensOn(const GroupedRouter& r, const EntryPointSet& eps) {
  if (!r.entry_points.empty() || r.speaks == Speaks::kUDP) return r.entry_points;
  return eps.all;
}

// Where a router listens for one kind of request: an entry point, and whether over TLS.
std::string Side(const std::string& ep, bool tls) { return (tls ? "s " : "p ") + ep; }

// Routers joined by the host names and entry points they share; the group of each. A router
// without a host (or with a pattern the reader cannot bound) joins a host's routers where it can
// take one of the host's requests: always for a tcp one (TLS connections go to tcp routers
// first), for an http one unless a router that takes every request of the host ranks above it.
class Joiner {
 public:
  Joiner(const std::vector<GroupedRouter>& rs, const std::vector<std::vector<std::string>>& on,
         Stepper& step)
      : rs_(rs), on_(on), step_(step), uf_(rs.size()) {}

  std::vector<std::size_t> Run() {
    Survey();
    for (std::size_t i = 0; i < rs_.size(); i++) JoinOne(i);
    // A name meets the wildcard one label above it, and a pattern kept under a domain meets
    // every name and wildcard under that domain.
    for (const auto& [key, i] : owner_) {
      if (key.starts_with("n ") || key.starts_with("u ")) continue;
      auto bar = key.find('|');
      std::size_t at = bar == std::string::npos ? 2 : bar + 1;
      std::string_view host = std::string_view(key).substr(at);
      if (host.starts_with("**.")) host.remove_prefix(3);
      const bool wildcard = host.starts_with("*.");
      if (wildcard) host.remove_prefix(2);
      if (!wildcard) {
        auto w = owner_.find(fmt::format("{}*.{}", key.substr(0, at), Parent(host)));
        if (!Parent(host).empty() && w != owner_.end()) uf_.Join(i, w->second);
      }
      for (std::string_view up = wildcard ? host : Parent(host); !up.empty(); up = Parent(up)) {
        auto w = owner_.find(fmt::format("{}**.{}", key.substr(0, at), up));
        if (w != owner_.end()) uf_.Join(i, w->second);
      }
    }
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < rs_.size(); i++) out.push_back(uf_.Find(i));
    return out;
  }

 private:
  // The hosts a router can take requests for, read as widely as its rule may reach (none: any
  // host), which routers have none, and which take every request of their hosts.
  void Survey() {
    for (std::size_t i = 0; i < rs_.size(); i++) {
      step_.Step();
      const GroupedRouter& r = rs_[i];
      RuleReach reach = r.speaks == Speaks::kUDP ? RuleReach{} : ReachOfRule(r.rule);
      if (reach.Nothing) reach.Hosts.emplace();
      hosts_.push_back(reach.Hosts);
      if (r.speaks == Speaks::kUDP) continue;
      const std::int64_t rank = TraefikRank(r);
      for (const std::string& e : on_[i]) {
        if (!reach.Hosts && r.speaks == Speaks::kTCP) {
          open_tcp_.insert(e);
        } else if (!reach.Hosts) {
          auto [it, fresh] = open_rank_.try_emplace(Side(e, r.tls), rank);
          if (!fresh) it->second = std::max(it->second, rank);
        } else if (r.speaks == Speaks::kTCP) {
          sni_eps_.insert(e);
        } else if (!reach.Paths && !reach.Methods && reach.NotHosts.empty()) {
          for (const std::string& h : *reach.Hosts) {
            auto [it, fresh] = cover_.try_emplace(Side(e, r.tls) + "|" + h, rank);
            if (!fresh) it->second = std::max(it->second, rank);
          }
        }
      }
    }
  }

  void Join(std::size_t i, std::string key) {
    auto [it, fresh] = owner_.try_emplace(std::move(key), i);
    if (!fresh) uf_.Join(it->second, i);
  }

  // Whether a router without a host on the entry point can take a request for the host.
  bool OpenTakes(const std::string& e, bool tls, bool tcp, const std::string& host) const {
    if (open_tcp_.contains(e)) return true;  // tcp routers take their connections first
    if (tcp) return false;                   // an http router never sees what a tcp router takes
    auto open = open_rank_.find(Side(e, tls));
    if (open == open_rank_.end()) return false;
    auto cover = cover_.find(Side(e, tls) + "|" + host);
    return cover == cover_.end() || open->second >= cover->second;
  }

  void JoinOne(std::size_t i) {
    const GroupedRouter& r = rs_[i];
    if (r.speaks == Speaks::kUDP) {
      // UDP listens on entry points of its own kind: it meets no TCP or HTTP router.
      for (const std::string& e : on_[i]) Join(i, "u " + e);
      return;
    }
    if (!hosts_[i]) {
      for (const std::string& e : on_[i]) Join(i, "n " + e);
      return;
    }
    const bool tls = r.tls || r.speaks == Speaks::kTCP;
    for (const std::string& host : *hosts_[i]) {
      step_.Step();
      if (r.speaks == Speaks::kHTTP) Join(i, "h " + host);
      for (const std::string& e : on_[i]) {
        if (sni_eps_.contains(e)) Join(i, fmt::format("s {}|{}", e, host));
        if (OpenTakes(e, tls, r.speaks == Speaks::kTCP, host)) Join(i, "n " + e);
      }
    }
  }

  const std::vector<GroupedRouter>& rs_;
  const std::vector<std::vector<std::string>>& on_;
  Stepper& step_;
  UnionFind uf_;
  std::vector<std::optional<std::vector<std::string>>> hosts_;
  std::unordered_set<std::string> open_tcp_, sni_eps_;
  std::unordered_map<std::string, std::int64_t> open_rank_, cover_;
  std::unordered_map<std::string, std::size_t> owner_;
};

// The length of the rule the gateway writes for a route: its routers' priority.
std::int64_t GatewayRank(const Route& r) {
  const std::vector<std::string> none;
  rendering::RenderCtx ctx{.shadowed = none};
  if (r.IsPassthrough()) return static_cast<std::int64_t>(ctx.HostsRule(r, true).size());
  return static_cast<std::int64_t>(rendering::HTTPRule(ctx, r, r.PathPrefixes()).size());
}

// One imported router of a group, as Traefik and the gateway choose among them.
struct Contender {
  std::size_t router = 0;
  bool tcp = false, tls = false, read_only = false;
  std::vector<std::string> hosts, excluded, prefixes, on;
  std::int64_t traefik_rank = 0, gateway_rank = 0;
  const Route* route = nullptr;
};

// Whether each request of a group's hosts reaches, on the gateway, the route standing for the
// router Traefik chose. Requests are drawn from the rules: every host they name (and a name
// under each wildcard that none names), every path prefix (the routers that match a path are
// those of the longest prefix it starts with) and the root, a reading and a writing method,
// plain and TLS.
class ChoiceCheck {
 public:
  ChoiceCheck(const std::vector<GroupedRouter>& rs, std::vector<Contender> members, Stepper& step)
      : rs_(rs), ms_(std::move(members)), step_(step) {
    for (std::size_t i = 0; i < ms_.size(); i++) {
      for (const std::string& h : ms_[i].hosts) {
        if (h.starts_with("*.")) {
          wild_[h.substr(2)].push_back(i);
        } else {
          exact_[h].push_back(i);
        }
      }
      for (const std::string& e : ms_[i].on) {
        auto side = std::pair(e, ms_[i].tls || ms_[i].tcp);
        if (std::ranges::find(sides_, side) == sides_.end()) sides_.push_back(side);
      }
    }
  }

  // Why the gateway would choose otherwise than Traefik did; empty when it would not.
  std::string Run() {
    std::set<std::vector<std::size_t>> seen;
    auto judge = [&](const std::string& host, bool named) -> std::string {
      std::vector<std::size_t> sig = Matching(host, named);
      if (sig.empty() || !seen.insert(sig).second) return {};
      return JudgeHost(host, named, sig);
    };
    for (const auto& [host, _] : exact_) {
      if (std::string why = judge(host, true); !why.empty()) return why;
    }
    for (const auto& [domain, _] : wild_) {
      if (std::string why = judge("~." + domain, false); !why.empty()) return why;
    }
    return {};
  }

 private:
  // The members that can take the host, each twice its index, plus one when it names the host
  // itself (the gateway lets a named host's routes answer it before any wildcard's).
  std::vector<std::size_t> Matching(const std::string& host, bool named) const {
    std::vector<std::size_t> out;
    auto add = [&](const std::vector<std::size_t>& list, bool exact) {
      for (std::size_t m : list) {
        if (std::ranges::find(ms_[m].excluded, host) == ms_[m].excluded.end()) {
          out.push_back(m * 2 + (exact ? 1 : 0));
        }
      }
    };
    if (named) {
      if (auto it = exact_.find(host); it != exact_.end()) add(it->second, true);
    }
    if (auto it = wild_.find(std::string(Parent(host))); it != wild_.end()) add(it->second, false);
    std::ranges::sort(out);
    return out;
  }

  std::string JudgeHost(const std::string& host, bool named, const std::vector<std::size_t>& sig) {
    PrefixTree tree;
    std::vector<std::size_t> whole;
    std::vector<std::string> paths{"/"};
    for (std::size_t s : sig) {
      const Contender& m = ms_[s / 2];
      if (m.prefixes.empty()) whole.push_back(s);
      for (const std::string& p : m.prefixes) {
        tree.Add(p, s);
        paths.push_back(p);
      }
    }
    std::ranges::sort(paths);
    paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
    // Wildcard routes give way to the named ones on the gateway, whatever their paths; Traefik
    // lets a wildcard router compete unless its rule gives way.
    const bool shadowed =
        named && std::ranges::any_of(sig, [](std::size_t s) { return s % 2 == 1; });
    for (const std::string& path : paths) {
      std::vector<std::size_t> here = whole;
      tree.Walk(path, [&](std::size_t s) { here.push_back(s); });
      for (bool writing : {false, true}) {
        for (bool tls : {false, true}) {
          step_.Step();
          std::string why = JudgeRequest(host, path, writing, tls, here, shadowed);
          if (!why.empty()) return why;
        }
      }
    }
    return {};
  }

  std::string JudgeRequest(const std::string& host, const std::string& path, bool writing, bool tls,
                           const std::vector<std::size_t>& here, bool shadowed) {
    const std::vector<std::size_t> gateway = GatewayChoice(here, writing, tls, shadowed);
    auto request = [&] {
      return fmt::format("{} {}://{}{}", writing ? "POST" : "GET", tls ? "https" : "http",
                         Shown(host), path);
    };
    bool traefik_served = false;
    for (const auto& [ep, side] : sides_) {
      if (side != tls) continue;
      for (std::size_t t : TraefikChoice(here, ep, writing, tls)) {
        traefik_served = true;
        for (std::size_t g : gateway) {
          if (Alike(t, g, tls)) continue;
          return fmt::format(
              "Traefik sends {} on entry point {} to {}, and the gateway would send it to the "
              "route of {}, which serves it otherwise (the gateway orders routes by their hosts "
              "and paths alone, so a priority is not kept)",
              request(), ep, rs_[ms_[t].router].label, rs_[ms_[g].router].label);
        }
      }
    }
    if (traefik_served) return {};
    for (std::size_t g : gateway) {
      if (!tls && ms_[g].route->TLS && !ms_[g].tcp) continue;  // a redirect to https
      return fmt::format(
          "no router of the file takes {}, and the gateway would send it to the "
          "route of {}",
          request(), rs_[ms_[g].router].label);
    }
    return {};
  }

  static std::string Shown(const std::string& host) {
    return host.starts_with("~.") ? "<any name>" + host.substr(1) : host;
  }

  bool Alike(std::size_t t, std::size_t g, bool tls) const {
    const Route* rt = ms_[t].route;
    const Route* rg = ms_[g].route;
    if (!tls && rg->TLS && !ms_[g].tcp) return true;  // a redirect to https serves nothing
    return rt == rg || ServeAlike(*rt, *rg);
  }

  // The members Traefik would pick on entry point `ep`: tcp routers first for TLS, then the
  // highest rank; all of them when they tie (either may win).
  std::vector<std::size_t> TraefikChoice(const std::vector<std::size_t>& here,
                                         const std::string& ep, bool writing, bool tls) const {
    std::vector<std::size_t> cands;
    bool tcp = false;
    for (std::size_t s : here) {
      const Contender& m = ms_[s / 2];
      if ((m.tls || m.tcp) != tls || (writing && m.read_only)) continue;
      if (std::ranges::find(m.on, ep) == m.on.end()) continue;
      tcp = tcp || m.tcp;
      cands.push_back(s / 2);
    }
    if (tcp) std::erase_if(cands, [&](std::size_t m) { return !ms_[m].tcp; });
    return Best(cands, [&](std::size_t m) { return ms_[m].traefik_rank; });
  }

  // The routes the gateway would pick: passthrough ones first for TLS, then the longest rule it
  // writes; all of them when they tie.
  std::vector<std::size_t> GatewayChoice(const std::vector<std::size_t>& here, bool writing,
                                         bool tls, bool shadowed) const {
    std::vector<std::size_t> cands;
    bool tcp = false;
    for (std::size_t s : here) {
      const Contender& m = ms_[s / 2];
      if ((shadowed && s % 2 == 0) || (writing && m.route->ReadOnly)) continue;
      if (m.tcp ? !tls : (tls && !m.route->TLS)) continue;
      tcp = tcp || m.tcp;
      cands.push_back(s / 2);
    }
    if (tcp) std::erase_if(cands, [&](std::size_t m) { return !ms_[m].tcp; });
    return Best(cands, [&](std::size_t m) { return ms_[m].gateway_rank; });
  }

  template <typename Rank>
  static std::vector<std::size_t> Best(std::vector<std::size_t> cands, Rank rank) {
    if (cands.empty()) return cands;
    std::int64_t top = rank(cands[0]);
    for (std::size_t m : cands) top = std::max(top, rank(m));
    std::erase_if(cands, [&](std::size_t m) { return rank(m) != top; });
    return cands;
  }

  const std::vector<GroupedRouter>& rs_;
  std::vector<Contender> ms_;
  Stepper& step_;
  std::unordered_map<std::string, std::vector<std::size_t>> exact_, wild_;
  std::vector<std::pair<std::string, bool>> sides_;  // entry point, TLS
};

// The group's imported http and tcp routers (streams take no request by name) as members; the
// reason the gateway would choose otherwise than Traefik, or empty.
std::string JudgeChoice(const std::vector<GroupedRouter>& rs,
                        const std::vector<const Route*>& routes,
                        const std::vector<std::size_t>& group,
                        const std::vector<std::vector<std::string>>& on, Stepper& step) {
  std::vector<Contender> members;
  std::set<const Route*> distinct;
  for (std::size_t i : group) {
    const GroupedRouter& r = rs[i];
    if (r.speaks == Speaks::kUDP || !r.route) continue;
    const Route* route = routes[*r.route];
    if (route->IsStream()) continue;
    RuleShape shape = JudgeRule(r.rule, r.speaks == Speaks::kTCP);
    members.push_back(Contender{.router = i,
                                .tcp = r.speaks == Speaks::kTCP,
                                .tls = r.tls,
                                .read_only = shape.ReadOnly,
                                .hosts = std::move(shape.Hosts),
                                .excluded = std::move(shape.Excluded),
                                .prefixes = std::move(shape.Prefixes),
                                .on = on[i],
                                .traefik_rank = TraefikRank(r),
                                .gateway_rank = GatewayRank(*route),
                                .route = route});
    distinct.insert(route);
  }
  // One route serves every request of the group as its router did.
  if (distinct.size() < 2) return {};
  return ChoiceCheck(rs, std::move(members), step).Run();
}

}  // namespace

bool ServeAlike(const Route& a, const Route& b) {
  // What decides which requests a route takes, not how it serves them.
  static constexpr std::string_view kMatching[] = {"name",        "domain",    "aliases",
                                                   "path_prefix", "read_only", "tls"};
  bool alike = true;
  ForEachRequestMember([&](const auto& f) {
    if (!alike || std::ranges::find(kMatching, f.name) != std::end(kMatching)) return;
    alike = a.*(f.member) == b.*(f.member);
  });
  // Sign-ins stay out of the request's members (they are sealed apart), so they are compared here.
  alike = alike && a.BasicAuthUsers == b.BasicAuthUsers;
  // A route strips the prefix it matched: two routes strip alike only with the same prefixes.
  if (alike && (a.StripPrefix || !a.AddPrefix.empty())) {
    alike = a.PathPrefixes() == b.PathPrefixes();
  }
  return alike;
}

Grouping GroupByHost(const std::vector<GroupedRouter>& routers,
                     const std::vector<const Route*>& routes, const EntryPointSet& eps,
                     const Context& ctx) {
  Stepper step(ctx);
  std::vector<std::vector<std::string>> on;
  for (const GroupedRouter& r : routers) on.push_back(ListensOn(r, eps));
  Grouping out{.group_of = Joiner(routers, on, step).Run()};
  std::map<std::size_t, std::vector<std::size_t>> groups;
  for (std::size_t i = 0; i < routers.size(); i++) groups[out.group_of[i]].push_back(i);
  for (const auto& [_, members] : groups) {
    auto culprit =
        std::ranges::find_if(members, [&](std::size_t i) { return !routers[i].skipped.empty(); });
    std::string why;
    if (culprit != members.end()) {
      why = fmt::format(
          "held back with its host group: {}, which can take requests for the same host names, "
          "is not imported ({})",
          routers[*culprit].label, routers[*culprit].skipped);
    } else {
      why = JudgeChoice(routers, routes, members, on, step);
    }
    if (why.empty()) continue;
    for (std::size_t i : members) {
      if (routers[i].skipped.empty()) out.held_back.emplace_back(i, why);
    }
  }
  return out;
}

}  // namespace keldra::gateway::files::decoded

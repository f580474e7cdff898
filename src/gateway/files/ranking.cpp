#include "gateway/files/ranking.h"

#include <fmt/format.h>

#include <algorithm>

#include "gateway/files/middleware_options.h"
#include "gateway/files/read.h"
#include "gateway/files/rendering.h"
#include "gateway/files/rule.h"
#include "lib/base/strings.h"

namespace keldra::gateway::files::decoded {

namespace {

// Traefik's order on an entry point: the explicit priority, else the length of the rule.
std::int64_t Rank(const RankedRouter& r) {
  return r.priority ? *r.priority : static_cast<std::int64_t>(r.rule.size());
}

bool ShareEntryPoint(const RankedRouter& a, const RankedRouter& b) {
  if (a.entry_points.empty() || b.entry_points.empty()) return true;
  return std::ranges::any_of(a.entry_points, [&](const std::string& ep) {
    return std::ranges::find(b.entry_points, ep) != b.entry_points.end();
  });
}

// Whether the two routers never meet a request: on listeners of their own, plain HTTP and TLS,
// which the gateway keeps apart as well. Routers on other entry points of their own may meet on
// the gateway's two, so they count as meeting.
bool ApartOnWebAndWebsecure(const RankedRouter& a, const RankedRouter& b) {
  auto only = [](const RankedRouter& r, std::string_view ep) {
    return !r.entry_points.empty() &&
           std::ranges::all_of(r.entry_points, [&](const std::string& e) { return e == ep; });
  };
  return (only(a, "web") && only(b, "websecure")) || (only(a, "websecure") && only(b, "web"));
}

bool Covers(const std::vector<Guard>& have, const std::vector<Guard>& need) {
  return std::ranges::all_of(
      need, [&](const Guard& g) { return std::ranges::find(have, g) != have.end(); });
}

std::string Shown(const std::vector<Guard>& guards) {
  std::vector<std::string> shown;
  for (const Guard& g : guards) shown.push_back(g.shown);
  return strings::Join(shown, " and ");
}

std::string Ranked(const RankedRouter& r) {
  return r.priority ? fmt::format("{} (priority {})", r.label, *r.priority) : r.label;
}

std::size_t RenderedLength(const Route& r) {
  const std::vector<std::string> none;
  rendering::RenderCtx ctx{.shadowed = none};
  return rendering::HTTPRule(ctx, r, r.PathPrefixes()).size();
}

// Which of two routes the gateway lets answer a request both could take: 1 the first, 2 the
// second, 3 either. An explicit name wins over a wildcard (the wildcard gives way to it);
// otherwise the longer rule it renders wins.
int GatewayWinners(const Route& a, const Route& b) {
  int out = 0;
  const std::size_t la = RenderedLength(a), lb = RenderedLength(b);
  for (const std::string& x : a.Hostnames()) {
    for (const std::string& y : b.Hostnames()) {
      if (!HostsMeet(x, y)) continue;
      bool wa = x.starts_with("*."), wb = y.starts_with("*.");
      if (wa != wb) {
        out |= wa ? 2 : 1;
      } else {
        out |= la > lb ? 1 : (la < lb ? 2 : 3);
      }
    }
  }
  return out == 0 ? 3 : out;
}

class Judge {
 public:
  Judge(std::vector<RankedRouter>& routers, const std::vector<const Route*>& routes)
      : rs_(routers), routes_(routes), guards_(routes.size()) {
    for (const RankedRouter& r : rs_) {
      reach_.push_back(ReachOfRule(r.rule));
      if (!r.route) continue;
      for (const Guard& g : r.guards) {
        auto& on = guards_[*r.route];
        if (std::ranges::find(on, g) == on.end()) on.push_back(g);
      }
    }
  }

  std::vector<std::pair<std::size_t, std::string>> Run() {
    for (bool again = true; again;) {
      again = false;
      for (std::size_t l = 0; l < rs_.size() && !again; l++) {
        if (!rs_[l].route) continue;
        for (std::size_t h = 0; h < rs_.size(); h++) {
          if (h == l || rs_[h].route == rs_[l].route) continue;
          if (!ReachesMeet(reach_[h], reach_[l])) continue;
          std::string why = rs_[h].route ? Overtaken(rs_[h], rs_[l]) : Uncovered(rs_[h], rs_[l]);
          if (why.empty()) continue;
          Drop(l, std::move(why));
          again = true;
          break;
        }
      }
    }
    return std::move(out_);
  }

 private:
  // Why router `l` must go when `h`, ranked above it and guarding some of its requests, is left
  // out; empty when it need not.
  std::string Uncovered(const RankedRouter& h, const RankedRouter& l) const {
    if (ApartOnWebAndWebsecure(h, l) || h.guards.empty()) return {};
    const bool shared = ShareEntryPoint(h, l);
    if (shared && Rank(h) < Rank(l)) return {};
    if (!shared && !h.on_gateway_ports) return {};  // its listener is gone after the import
    if (Covers(guards_[*l.route], h.guards)) return {};
    if (!shared) {
      return fmt::format(
          "{} serves some of the same requests on entry point {}, guarded by {}; it is not "
          "imported, so on the gateway this route would serve them without that guard",
          h.label, strings::Join(h.entry_points, ", "), Shown(h.guards));
    }
    return fmt::format(
        "{} ranks {} it and takes some of its requests, guarded by {}; it is not imported, so "
        "this route would serve them without that guard",
        Ranked(h), Rank(h) == Rank(l) ? "as high as" : "above", Shown(h.guards));
  }

  // Why router `l` must go when both are imported but the gateway would let `l`'s route take
  // requests `h` took: guarded more strictly, or by an order only an explicit priority gave
  // (a router that never saw a request would come alive); empty when it need not.
  std::string Overtaken(const RankedRouter& h, const RankedRouter& l) const {
    const Route& rh = *routes_[*h.route];
    const Route& rl = *routes_[*l.route];
    if (rh.TLS != rl.TLS) return {};  // plain HTTP and TLS stay apart on the gateway
    if ((GatewayWinners(rl, rh) & 1) == 0) return {};
    const bool shared = ShareEntryPoint(h, l);
    if (shared && Rank(h) < Rank(l)) return {};
    const bool covered = Covers(guards_[*l.route], h.guards);
    const bool by_priority = shared && (h.priority || l.priority);
    if (covered && !by_priority) return {};
    if (!shared) {
      return fmt::format(
          "{} serves some of the same requests on entry point {}, guarded by {}; on the "
          "gateway's entry points this route would take them without that guard",
          h.label, strings::Join(h.entry_points, ", "), Shown(h.guards));
    }
    return fmt::format(
        "{} ranks {} {} and takes some of its requests{}; the gateway orders routes by their "
        "hosts and paths alone (a route keeps no priority), so this route would take them {}",
        Ranked(h), Rank(h) == Rank(l) ? "as high as" : "above",
        l.priority ? fmt::format("it (priority {})", *l.priority) : "it",
        h.guards.empty() ? "" : ", guarded by " + Shown(h.guards),
        covered ? "instead" : "without that guard");
  }

  void Drop(std::size_t i, std::string why) {
    const std::optional<std::size_t> route = rs_[i].route;
    rs_[i].route.reset();
    out_.emplace_back(i, std::move(why));
    for (std::size_t j = 0; j < rs_.size(); j++) {
      if (j == i || rs_[j].route != route) continue;
      rs_[j].route.reset();
      out_.emplace_back(
          j, fmt::format("{} serves the same rule and cannot be imported", rs_[i].label));
    }
  }

  std::vector<RankedRouter>& rs_;
  const std::vector<const Route*>& routes_;
  std::vector<std::vector<Guard>> guards_;  // of each route: those of its routers together
  std::vector<RuleReach> reach_;
  std::vector<std::pair<std::size_t, std::string>> out_;
};

void AddGuards(const Dynamic& d, const std::string& ref, std::vector<std::string>& chains,
               std::vector<Guard>& out) {
  auto add = [&](std::string key, std::string shown) {
    Guard g{.key = std::move(key), .shown = std::move(shown)};
    if (std::ranges::find(out, g) == out.end()) out.push_back(std::move(g));
  };
  auto it = d.middlewares.find(InFile(ref));
  if (it == d.middlewares.end()) {
    add("undefined " + ref, fmt::format("middleware {}, which is not defined in this file", ref));
    return;
  }
  const Middleware& m = it->second;
  const std::string unsupported = m.unsupported.empty() ? "" : " | " + m.unsupported;
  if (m.kinds.size() > 1) {
    add("kinds " + ref, fmt::format("middleware {} ({})", ref, strings::Join(m.kinds, ", ")));
    return;
  }
  switch (m.kind) {
    case Kind::kIPAllowList:
      add("allow " + strings::Join(m.list, ",") + unsupported,
          fmt::format("the allow list of middleware {}", ref));
      break;
    case Kind::kBasicAuth:
      add("basic " + strings::Join(m.list, "\n") + unsupported,
          fmt::format("basic auth (middleware {})", ref));
      break;
    case Kind::kForwardAuth:
      add("forward " + m.text + unsupported, fmt::format("forward auth (middleware {})", ref));
      break;
    case Kind::kChain: {
      const std::string self = StripProvider(ref);
      if (std::ranges::find(chains, self) != chains.end()) {
        add("loop " + ref, fmt::format("chain {}, which contains itself", ref));
        return;
      }
      chains.push_back(self);
      for (const std::string& inner : m.list) AddGuards(d, inner, chains, out);
      chains.pop_back();
      break;
    }
    case Kind::kNone:
      if (!HarmlessKind(m.other)) {
        add("other " + ref, fmt::format("middleware {} ({})", ref, m.other));
      }
      break;
    default:
      break;
  }
}

}  // namespace

std::vector<Guard> GuardsOf(const Dynamic& d, const std::vector<std::string>& refs) {
  std::vector<Guard> out;
  std::vector<std::string> chains;
  for (const std::string& ref : refs) AddGuards(d, ref, chains, out);
  return out;
}

bool HarmlessKind(std::string_view kind) {
  const MiddlewareKind* known = FindMiddlewareKind(kind);
  return kind.empty() || (known != nullptr && known->use == KindUse::kDropped);
}

std::vector<std::pair<std::size_t, std::string>> JudgeTogether(
    std::vector<RankedRouter>& routers, const std::vector<const Route*>& routes) {
  return Judge(routers, routes).Run();
}

}  // namespace keldra::gateway::files::decoded

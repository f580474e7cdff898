#include "gateway/files/read.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "gateway/files/decoded.h"
#include "gateway/files/host_groups.h"
#include "gateway/files/reader.h"
#include "gateway/files/router_options.h"
#include "gateway/files/rule.h"
#include "lib/base/strings.h"
#include "lib/yaml/load.h"

namespace keldra::gateway::files {

namespace decoded {

// ---- turning http routers into routes --------------------------------------------------------

DynamicRoutes Reader::Run(const Context& ctx) {
  ReadHTTP(ctx);
  ReadTCP(ctx);
  ReadUDP();
  ServeExclusions();
  HoldBackGroups(ctx);
  std::vector<std::size_t> order(found_.size());
  for (std::size_t i = 0; i < order.size(); i++) order[i] = i;
  std::ranges::stable_sort(order, [&](std::size_t a, std::size_t b) {
    const Route& ra = found_[a].route;
    const Route& rb = found_[b].route;
    if (ra.Domain != rb.Domain) return ra.Domain < rb.Domain;
    return ra.PathPrefix < rb.PathPrefix;
  });
  for (std::size_t i : order) {
    Found& f = found_[i];
    std::vector<std::string> routers{f.router};
    routers.insert(routers.end(), f.joined.begin(), f.joined.end());
    out_.Routes.push_back(std::move(f.route));
    out_.RoutersOf.push_back(std::move(routers));
    out_.GroupOf.push_back(group_of_[i]);
  }
  return std::move(out_);
}

bool Reader::IsRedirectRouter(const HTTPRouter& r) const {
  if (r.middlewares.size() != 1) return false;
  const Middleware* m = FindMiddleware(r.middlewares[0]);
  return m != nullptr && m->kind == Kind::kRedirectScheme && m->kinds.size() == 1 &&
         m->unsupported.empty() && Lower(m->scheme) == "https";
}

// Whether an "-http" router is the port-80 half of a passthrough pair read with the TCP ones.
bool Reader::IsPassthroughHalf(const std::string& name) const {
  if (!d_.has_tcp || !name.ends_with("-http")) return false;
  auto it = d_.tcp_routers.find(WithoutSuffix(name, "-http") + "-tls");
  return it != d_.tcp_routers.end() && it->second.tls && it->second.passthrough;
}

// The middlewares a router runs: its entry points' own first, then those it names.
std::vector<std::string> Reader::MiddlewaresOf(const HTTPRouter& r) const {
  std::vector<std::string> out;
  std::vector<std::string> on = EntryPointsOf(r);
  for (const auto& [name, ep] : d_.entry_points) {
    if (!on.empty() && std::ranges::find(on, name) == on.end()) continue;
    for (const std::string& ref : ep.middlewares) {
      if (std::ranges::find(out, ref) == out.end()) out.push_back(ref);
    }
  }
  out.insert(out.end(), r.middlewares.begin(), r.middlewares.end());
  return out;
}

// Why an http router is heard where the gateway does not publish its routes; empty when not.
std::string Reader::HTTPListenerRefusal(const HTTPRouter& r) const {
  std::vector<std::string> on = EntryPointsOf(r);
  std::string why = ListenerRefusal(on, false);
  if (why.empty() || !r.entry_points.empty() || on.empty()) return why;
  return fmt::format("names no entry point, so it listens on the default ones ({}): {}",
                     strings::Join(on, ", "), why);
}

// Why the router is heard where the gateway does not publish its routes: on an entry point
// the file binds to one address (a LAN or loopback listener), or, when the file does not say
// where it listens, on any entry point but the gateway's own two. Empty when it is not.
std::string Reader::ListenerRefusal(const std::vector<std::string>& entry_points,
                                    bool named_only_when_declared) const {
  if (entry_points.empty() && !d_.entry_points.empty()) {
    // Heard on every entry point the file declares: public when one of them is.
    bool everywhere = std::ranges::any_of(
        d_.entry_points, [](const auto& ep) { return ListensEverywhere(ep.second.address); });
    if (!everywhere) {
      return "names no entry point, and every entry point the file declares listens on one "
             "address only";
    }
  }
  for (const std::string& ep : entry_points) {
    auto it = d_.entry_points.find(ep);
    if (it != d_.entry_points.end() && !it->second.address.empty()) {
      if (!ListensEverywhere(it->second.address)) {
        return fmt::format(
            "entry point {} listens on {} only, and the gateway publishes its routes on "
            "every address",
            ep, it->second.address);
      }
      continue;
    }
    if (!named_only_when_declared && ep != "web" && ep != "websecure") {
      return fmt::format("entry point {} is not one the gateway serves publicly (web, websecure)",
                         ep);
    }
  }
  return {};
}

// A declared entry point terminates TLS when its http.tls says so; the gateway's websecure,
// when the file does not declare it, does.
bool Reader::TerminatesTLS(const HTTPRouter& router) const {
  if (router.tls) return true;
  for (const std::string& ep : EntryPointsOf(router)) {
    auto it = d_.entry_points.find(ep);
    if (it == d_.entry_points.end() ? ep == "websecure" : it->second.tls) return true;
  }
  return false;
}

// Why the router's own tls section or the middlewares of its entry points keep it out: TLS on a
// plain port, which a route serves on 443; middlewares that differ between its entry points,
// which one route cannot run for some of its requests alone. Empty when neither does.
std::string Reader::ListenerShapeRefusal(const HTTPRouter& r, const std::vector<std::string>& names,
                                         bool named) const {
  auto port_of = [&](const std::string& name) {
    auto it = d_.entry_points.find(name);
    if (it == d_.entry_points.end()) return name == "web" ? 80 : name == "websecure" ? 443 : 0;
    return EntryPointPort(it->second.address);
  };
  if (r.tls && named &&
      std::ranges::all_of(names, [&](const auto& n) { return port_of(n) == 80; })) {
    return fmt::format(
        "has a tls section, and its entry points ({}) are port 80, so Traefik served it https on "
        "port 80, and imported it would serve https on port 443",
        strings::Join(names, ", "));
  }
  auto own = [&](const std::string& name) {
    auto it = d_.entry_points.find(name);
    return it == d_.entry_points.end() ? std::vector<std::string>{} : it->second.middlewares;
  };
  for (const std::string& name : names) {
    if (own(name) == own(names.front())) continue;
    return fmt::format(
        "entry points {} and {} run different middlewares of their own (http.middlewares), so "
        "Traefik ran them for some of its requests, and a route runs the same ones for all",
        names.front(), name);
  }
  return {};
}

// Why the options of the entry points the router listens on keep it out, when its requests are
// served by a route that terminates TLS (`route_tls`) or not.
std::string Reader::EntryPointOptionsRefusal(const HTTPRouter& r, bool route_tls) const {
  std::vector<std::string> names = EntryPointsOf(r);
  const bool named = !names.empty();
  if (!named) {
    for (const auto& [name, ep] : d_.entry_points) names.push_back(name);
  }
  std::vector<ListenerFacts> on;
  for (const std::string& name : names) {
    auto it = d_.entry_points.find(name);
    if (it == d_.entry_points.end()) {
      on.push_back(ListenerFacts{.name = name});
      continue;
    }
    const EntryPoint& ep = it->second;
    on.push_back(ListenerFacts{.name = name,
                               .declared = true,
                               .address = ep.address,
                               .named = named,
                               .redirects = ep.redirects,
                               .unsupported = ep.unsupported});
  }
  if (std::string why = ListenerOptionsRefusal(on, route_tls); !why.empty()) return why;
  return ListenerShapeRefusal(r, names, named);
}

// Why the router's TLS asks for more than a route can: a client certificate. Empty when it
// does not. The router's own tls section names its options; without one, the TLS an entry
// point gives its routers does.
std::string Reader::TLSRefusal(const std::string& router, const HTTPRouter& r) {
  std::vector<std::string> named;
  if (r.tls) {
    named.push_back(r.tls_options);
  } else {
    for (const std::string& ep : EntryPointsOf(r)) {
      auto it = d_.entry_points.find(ep);
      if (it != d_.entry_points.end() && it->second.tls) named.push_back(it->second.tls_options);
    }
  }
  if (named.empty()) named.emplace_back();
  for (const std::string& ref : named) {
    if (std::string why = OptionsRefusal(router, ref); !why.empty()) return why;
  }
  return {};
}

std::string Reader::OptionsRefusal(const std::string& router, const std::string& ref) {
  std::string name = ref.empty() ? "default" : InFile(ref);
  auto it = d_.tls_options.find(name);
  if (it == d_.tls_options.end()) {
    if (ref.empty() || name == "default") return {};
    return fmt::format(
        "tls options {} are not defined in this file, and they may ask for client "
        "certificates",
        ref);
  }
  if (!it->second.client_auth.empty()) {
    return fmt::format(
        "tls options {} ask for client certificates ({}), which a route cannot check", name,
        it->second.client_auth);
  }
  if (name != "default") {
    Warn("{}: tls options {} have no equivalent in the route model — dropped", router, name);
  }
  return {};
}

void Reader::ReadHTTP(const Context& ctx) {
  // The route each rule text produced, for joining a plain and a secure router.
  std::map<std::string, std::size_t> by_rule;
  for (const auto& [name, router] : d_.http_routers) {
    if (ctx.Done()) throw Stopped();
    if (IsRedirectRouter(router) || IsPassthroughHalf(name)) continue;
    const std::string label = "router " + name;
    if (strings::Contains(router.rule, "/.well-known/acme-challenge/")) {
      // The gateway writes its own challenge routers again; any other is listed, so that no
      // router leaves the answer unseen.
      if (name == "kd-acme-challenge" ||
          (name.ends_with("-acme") && !RouteIDFromName(name).empty())) {
        continue;
      }
      Skip(label,
           "it answers certificate challenges (/.well-known/acme-challenge/), which the "
           "gateway's own Traefik answers for every route");
      // Traefik's own answer is what the gateway gives as well: the hosts lose nothing by it.
      if (router.service == "acme-http@internal") answered_by_gateway_.insert(label);
      continue;
    }
    if (std::string why = HTTPListenerRefusal(router); !why.empty()) {
      Skip(label, std::move(why));
      continue;
    }
    if (!router.unsupported.empty()) {
      Skip(label, router.unsupported);
      continue;
    }
    const bool tls = TerminatesTLS(router);
    if (auto it = by_rule.find(router.rule); it != by_rule.end()) {
      // The other router of the pair serves the same rule: its protection joins the route (the
      // stricter side for both), or it is skipped and its host group goes with it.
      if (std::string why = JoinPair(found_[it->second], label, router, tls); !why.empty()) {
        Skip(label, std::move(why));
      } else {
        found_[it->second].joined.push_back(label);
      }
      continue;
    }
    RuleShape shape = JudgeRule(router.rule, false);
    if (!shape.Refusal.empty()) {
      Skip(label, std::move(shape.Refusal));
      continue;
    }
    if (std::string why = EntryPointOptionsRefusal(router, tls); !why.empty()) {
      Skip(label, std::move(why));
      continue;
    }
    if (std::string why = tls ? TLSRefusal(label, router) : ""; !why.empty()) {
      Skip(label, std::move(why));
      continue;
    }
    Route r = HTTPTemplate();
    r.RouteID = RouteIDFromName(name);
    if (r.RouteID.empty()) r.Name = name.starts_with("kd-") ? name.substr(3) : name;
    r.Domain = shape.Hosts[0];
    r.Aliases = strings::Join(std::vector(shape.Hosts.begin() + 1, shape.Hosts.end()), ",");
    r.TLS = tls;
    r.PathPrefix = strings::Join(shape.Prefixes, ",");
    r.ReadOnly = shape.ReadOnly;
    // A router whose protection the route cannot carry is left out: imported without it, a
    // private service would be open to everyone.
    Protection seen;
    std::string why;
    for (const auto& ref : MiddlewaresOf(router)) {
      std::vector<std::string> chains;
      why = ApplyMiddleware(r, label, ref, ref, seen, chains);
      if (!why.empty()) break;
    }
    if (why.empty()) why = Finish(r, label, router, seen);
    if (!why.empty()) {
      Skip(label, std::move(why));
      continue;
    }
    by_rule[router.rule] = found_.size();
    Add(std::move(r), label, std::move(shape.Excluded));
  }
}

std::string Reader::JoinPair(Found& first, const std::string& label, const HTTPRouter& router,
                             bool tls) {
  Route& joined = first.route;
  // Each router of a plain and secure pair serves its own requests, and two routers alike may
  // each be handed any of them: one route has one target. Only the gateway's own file holds two
  // routes of one rule (two stored routes of one host), of which it serves either.
  const std::string first_name = first.router.substr(std::string_view("router ").size());
  auto it = d_.http_routers.find(first_name);
  const bool own = it != d_.http_routers.end() && !RouteIDFromName(first_name).empty() &&
                   !RouteIDFromName(label.substr(std::string_view("router ").size())).empty() &&
                   EntryPointsOf(it->second) == EntryPointsOf(router);
  if (it != d_.http_routers.end() && InFile(it->second.service) != InFile(router.service) && !own) {
    return fmt::format(
        "it serves the same rule as {} with another service ({}, not {}), and one route has one "
        "target",
        first.router, router.service, it->second.service);
  }
  std::string why = EntryPointOptionsRefusal(router, tls || joined.TLS);
  if (why.empty() && tls) why = TLSRefusal(label, router);
  Protection seen{.allow_list = !joined.IPAllowList.empty(),
                  .basic_auth = !joined.BasicAuthUsers.empty(),
                  .forward_auth = !joined.ForwardAuthURL.empty(),
                  .only = true};
  Route taken = joined;
  for (const auto& ref : MiddlewaresOf(router)) {
    if (!why.empty()) break;
    std::vector<std::string> chains;
    why = ApplyMiddleware(taken, label, ref, ref, seen, chains);
  }
  if (!why.empty()) return why;
  joined = std::move(taken);
  if (tls) joined.TLS = true;
  return {};
}

}  // namespace decoded

Result<DynamicRoutes> ParseDynamic(std::string_view data) {
  auto fail = [](std::string_view why) { return Failf("not a Traefik dynamic config: {}", why); };
  if (data.size() > kMaxDynamicBytes) {
    return fail(fmt::format("document over {} bytes", kMaxDynamicBytes));
  }
  auto root = yaml::Load(data, decoded::kLimits);
  if (!root) return fail(root.error().Message());
  return DecodeDynamic(**root);
}

Result<DynamicRoutes> DecodeDynamic(const yaml::Value& root, const Context& ctx) {
  decoded::Dynamic d;
  try {
    // The caller keeps the document alive: the pointer owns nothing.
    d = decoded::Decode(*decoded::ExpandMergeKeys(yaml::ValuePtr(yaml::ValuePtr(), &root)));
  } catch (const decoded::DecodeError& e) {
    return Failf("not a Traefik dynamic config: {}", e.what());
  }
  if (d.http_routers.empty() && d.tcp_routers.empty() && d.udp_routers.empty()) {
    return Failf("no routers found (expected http/tcp/udp sections)");
  }
  try {
    return decoded::Reader(d).Run(ctx);
  } catch (const decoded::Stopped& e) {
    return Failf("{}", e.what());
  }
}

}  // namespace keldra::gateway::files

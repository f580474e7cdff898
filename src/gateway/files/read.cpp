#include "gateway/files/read.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>

#include "gateway/files/decoded.h"
#include "gateway/files/ranking.h"
#include "gateway/files/router_options.h"
#include "gateway/files/rule.h"
#include "gateway/model/validate.h"
#include "lib/base/strings.h"
#include "lib/yaml/load.h"

namespace keldra::gateway::files {

namespace decoded {

namespace {

// ---- turning routers into routes -------------------------------------------------------------

class Reader {
 public:
  explicit Reader(const Dynamic& d) : d_(d) {}

  DynamicRoutes Run() {
    ReadHTTP();
    ReadTCP();
    ReadUDP();
    // Dropping a route can leave another without what ranked above it, and the reverse.
    do {
      KeepExclusionsServed();
    } while (JudgeRanks());
    for (Found& f : found_) out_.Routes.push_back(std::move(f.route));
    std::ranges::stable_sort(out_.Routes, [](const Route& a, const Route& b) {
      if (a.Domain != b.Domain) return a.Domain < b.Domain;
      return a.PathPrefix < b.PathPrefix;
    });
    return std::move(out_);
  }

 private:
  // A route read from a router, with what its rule leaves to other routes.
  struct Found {
    Route route;
    std::string router;                 // "router app", as warnings name it
    std::vector<std::string> excluded;  // names its wildcards give way to
  };

  template <typename... Args>
  void Warn(fmt::format_string<Args...> f, Args&&... args) {
    out_.Warnings.push_back(fmt::format(f, std::forward<Args>(args)...));
  }

  // A router left out: listed with its reason, and warned about.
  void Skip(const std::string& router, std::string reason) {
    Warn("{}: {} — skipped", router, reason);
    out_.Skipped.push_back(SkippedRouter{.Router = router, .Reason = std::move(reason)});
  }

  void Add(Route r, std::string router, std::vector<std::string> excluded = {}) {
    found_.push_back(
        Found{.route = std::move(r), .router = std::move(router), .excluded = std::move(excluded)});
  }

  const Middleware* FindMiddleware(std::string_view ref) const {
    auto it = d_.middlewares.find(InFile(ref));
    return it == d_.middlewares.end() ? nullptr : &it->second;
  }

  bool IsRedirectRouter(const HTTPRouter& r) const {
    if (r.middlewares.size() != 1) return false;
    const Middleware* m = FindMiddleware(r.middlewares[0]);
    return m != nullptr && m->kind == Kind::kRedirectScheme && m->kinds.size() == 1 &&
           m->unsupported.empty() && Lower(m->scheme) == "https";
  }

  // Whether an "-http" router is the port-80 half of a passthrough pair read with the TCP ones.
  bool IsPassthroughHalf(const std::string& name) const {
    if (!d_.has_tcp || !name.ends_with("-http")) return false;
    auto it = d_.tcp_routers.find(WithoutSuffix(name, "-http") + "-tls");
    return it != d_.tcp_routers.end() && it->second.tls && it->second.passthrough;
  }

  // Where a router listens: the entry points it names, else those marked as the default, else
  // every one (empty).
  std::vector<std::string> EntryPointsOf(const HTTPRouter& r) const {
    return Defaulted(r.entry_points);
  }
  std::vector<std::string> Defaulted(const std::vector<std::string>& named) const {
    if (!named.empty()) return named;
    std::vector<std::string> out;
    for (const auto& [name, ep] : d_.entry_points) {
      if (ep.as_default) out.push_back(name);
    }
    return out;
  }

  // The middlewares a router runs: its entry points' own first, then those it names.
  std::vector<std::string> MiddlewaresOf(const HTTPRouter& r) const {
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
  std::string HTTPListenerRefusal(const HTTPRouter& r) const {
    std::vector<std::string> on = EntryPointsOf(r);
    std::string why = ListenerRefusal(on, false);
    if (why.empty() || !r.entry_points.empty() || on.empty()) return why;
    return fmt::format("names no entry point, so it listens on the default ones ({}): {}",
                       strings::Join(on, ", "), why);
  }

  // Why the router is heard where the gateway does not publish its routes: on an entry point
  // the file binds to one address (a LAN or loopback listener), or, when the file does not say
  // where it listens, on any entry point but the gateway's own two. Empty when it is not.
  std::string ListenerRefusal(const std::vector<std::string>& entry_points,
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
  bool TerminatesTLS(const HTTPRouter& router) const {
    if (router.tls) return true;
    for (const std::string& ep : EntryPointsOf(router)) {
      auto it = d_.entry_points.find(ep);
      if (it == d_.entry_points.end() ? ep == "websecure" : it->second.tls) return true;
    }
    return false;
  }

  // Why the options of the entry points the router listens on keep it out, when its requests
  // are served by a route that terminates TLS (`route_tls`) or not.
  std::string EntryPointOptionsRefusal(const HTTPRouter& r, bool route_tls) const {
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
    return ListenerOptionsRefusal(on, route_tls);
  }

  // Why the router's TLS asks for more than a route can: a client certificate. Empty when it
  // does not. The router's own tls section names its options; without one, the TLS an entry
  // point gives its routers does.
  std::string TLSRefusal(const std::string& router, const HTTPRouter& r) {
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

  std::string OptionsRefusal(const std::string& router, const std::string& ref) {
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

  void ReadHTTP() {
    // The route each rule text produced, for joining a plain and a secure router.
    std::map<std::string, std::size_t> by_rule;
    // Routes whose joined router cannot be carried, with that router.
    std::map<std::size_t, std::string> dropped;
    for (const auto& [name, router] : d_.http_routers) {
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
        // The other router of the pair serves the same rule: its protection joins the route
        // (the stricter side for both), or neither can be imported.
        Route& joined = found_[it->second].route;
        std::string why = EntryPointOptionsRefusal(router, tls || joined.TLS);
        if (why.empty() && tls) why = TLSRefusal(label, router);
        Protection seen{.allow_list = !joined.IPAllowList.empty(),
                        .basic_auth = !joined.BasicAuthUsers.empty(),
                        .forward_auth = !joined.ForwardAuthURL.empty(),
                        .only = true};
        for (const auto& ref : MiddlewaresOf(router)) {
          if (!why.empty()) break;
          std::vector<std::string> chains;
          why = ApplyMiddleware(joined, label, ref, ref, seen, chains);
        }
        if (!why.empty()) {
          Skip(label, std::move(why));
          dropped.emplace(it->second, name);
          continue;
        }
        if (tls) joined.TLS = true;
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
    for (auto it = dropped.rbegin(); it != dropped.rend(); ++it) {
      Skip(found_[it->first].router,
           fmt::format("router {} serves the same rule and cannot be imported", it->second));
      found_.erase(found_.begin() + static_cast<std::ptrdiff_t>(it->first));
    }
  }

  // A wildcard that gave way to a name keeps doing so only while a route of its own serves
  // that name; otherwise the wildcard would take over what another router guarded.
  void KeepExclusionsServed() {
    for (bool again = true; again;) {
      again = false;
      for (std::size_t i = 0; i < found_.size(); i++) {
        for (const std::string& name : found_[i].excluded) {
          bool served = false;
          for (std::size_t j = 0; j < found_.size() && !served; j++) {
            if (j == i) continue;
            auto hosts = found_[j].route.Hostnames();
            served = std::ranges::find(hosts, name) != hosts.end();
          }
          if (served) continue;
          Skip(found_[i].router,
               fmt::format("its rule gives way to {}, which no imported route serves", name));
          found_.erase(found_.begin() + static_cast<std::ptrdiff_t>(i));
          again = true;
          break;
        }
        if (again) break;
      }
    }
  }

  // The http routers judged together, as Traefik ranks them; whether it skipped any more.
  bool JudgeRanks() {
    std::set<std::string> skipped;
    for (const SkippedRouter& s : out_.Skipped) skipped.insert(s.Router);
    std::map<std::string, std::size_t> at;       // route by the router it was read from
    std::map<std::string, std::size_t> rule_at;  // route by the rule text of that router
    std::vector<const Route*> routes;
    for (std::size_t i = 0; i < found_.size(); i++) {
      at.emplace(found_[i].router, i);
      routes.push_back(&found_[i].route);
      if (auto r = d_.http_routers.find(WithoutPrefix(found_[i].router, "router "));
          r != d_.http_routers.end() && found_[i].router.starts_with("router ")) {
        rule_at.emplace(r->second.rule, i);
      }
    }
    std::vector<RankedRouter> ranked;
    for (const auto& [name, router] : d_.http_routers) {
      if (IsRedirectRouter(router) ||
          strings::Contains(router.rule, "/.well-known/acme-challenge/") || IsPassthroughHalf(name))
        continue;
      RankedRouter one{.label = "router " + name,
                       .rule = router.rule,
                       .priority = router.priority,
                       .entry_points = EntryPointsOf(router),
                       .guards = GuardsOf(d_, MiddlewaresOf(router)),
                       .on_gateway_ports = OnGatewayPorts(EntryPointsOf(router))};
      if (!skipped.contains(one.label)) {
        if (auto it = at.find(one.label); it != at.end()) {
          one.route = it->second;
        } else if (auto by = rule_at.find(router.rule); by != rule_at.end()) {
          one.route = by->second;
        }
      }
      ranked.push_back(std::move(one));
    }
    std::vector<std::optional<std::size_t>> before;
    for (const RankedRouter& r : ranked) before.push_back(r.route);
    auto verdicts = JudgeTogether(ranked, routes);
    if (verdicts.empty()) return false;
    std::set<std::size_t> gone;
    for (auto& [i, why] : verdicts) {
      Skip(ranked[i].label, std::move(why));
      if (before[i]) gone.insert(*before[i]);
    }
    for (auto it = gone.rbegin(); it != gone.rend(); ++it) {
      found_.erase(found_.begin() + static_cast<std::ptrdiff_t>(*it));
    }
    return true;
  }

  // Whether one of the entry points listens on port 80 or 443, or may: the gateway's own.
  bool OnGatewayPorts(const std::vector<std::string>& entry_points) const {
    if (entry_points.empty()) return true;
    return std::ranges::any_of(entry_points, [&](const std::string& name) {
      auto it = d_.entry_points.find(name);
      if (it == d_.entry_points.end() || it->second.address.empty()) return true;
      std::string_view address = it->second.address;
      address = address.substr(0, address.find('/'));
      std::string_view port = address.substr(address.rfind(':') + 1);
      return port == "80" || port == "443";
    });
  }

  static std::string WithoutPrefix(std::string_view s, std::string_view prefix) {
    return std::string(s.starts_with(prefix) ? s.substr(prefix.size()) : s);
  }

  // The protective settings a router has collected so far. Traefik runs every middleware, so two
  // allow lists (or two sign-ins) must both pass; the route holds one of each, so a second one
  // that differs cannot be carried.
  struct Protection {
    bool allow_list = false, basic_auth = false, forward_auth = false;
    // Only the protection is taken (the second router of a joined pair): the rest of the route
    // stays as the first router made it, and nothing is warned about twice.
    bool only = false;
    // The redirectRegex middleware that made the route a redirect, as shown, with its regex.
    std::string redirect, redirect_regex;
  };

  // Middlewares that change how a request is served but never who may make it, nor which of the
  // service's paths it reaches: dropped with a warning. Any other kind the route model does not
  // know may be what guards the route.
  static bool Harmless(std::string_view kind) { return HarmlessKind(kind); }

  // What a middleware declares that no route carries; empty when nothing.
  static std::string Uncarried(const Middleware& m, const std::string& shown) {
    if (m.kinds.size() > 1) {
      return fmt::format(
          "middleware {} declares more than one kind ({}), which Traefik does not build", shown,
          strings::Join(m.kinds, ", "));
    }
    std::string_view kind = m.kinds.empty() ? std::string_view() : m.kinds[0];
    if (!m.unsupported.empty())
      return fmt::format("middleware {} ({}) {}", shown, kind, m.unsupported);
    switch (m.kind) {
      case Kind::kBasicAuth:
        if (m.list.empty()) {
          return fmt::format("middleware {} (basicAuth) lists no users, so no one can sign in",
                             shown);
        }
        break;
      case Kind::kIPAllowList:
        if (m.list.empty()) {
          return fmt::format(
              "middleware {} (ipAllowList) lists no address ranges, so it lets no client through",
              shown);
        }
        break;
      case Kind::kForwardAuth:
        if (strings::Trim(m.text).empty()) {
          return fmt::format(
              "middleware {} (forwardAuth) names no address, so it lets no request through", shown);
        }
        break;
      default:
        break;
    }
    return {};
  }

  // Applies one middleware reference (`shown` names it in reasons, with the chain it sits in;
  // `chains` are the chains being applied around it); the reason the router must not be
  // imported, or empty.
  std::string ApplyMiddleware(Route& r, const std::string& router, const std::string& ref,
                              const std::string& shown, Protection& seen,
                              std::vector<std::string>& chains) {
    const Middleware* m = FindMiddleware(ref);
    if (m == nullptr) {
      return fmt::format(
          "middleware {} not defined in this file, and it may be what protects the route", shown);
    }
    if (std::string why = Uncarried(*m, shown); !why.empty()) return why;
    // Carries one protective setting; a second, different one cannot be.
    auto protect = [&](bool& already, std::string& field, std::string value,
                       std::string_view what) -> std::string {
      if (already && field != value) {
        return fmt::format(
            "middleware {} adds a second {}, which the route cannot hold beside the first", shown,
            what);
      }
      already = true;
      field = std::move(value);
      return {};
    };
    const bool protective = m->kind == Kind::kIPAllowList || m->kind == Kind::kBasicAuth ||
                            m->kind == Kind::kForwardAuth || m->kind == Kind::kChain ||
                            (m->kind == Kind::kNone && !Harmless(m->other));
    if (seen.only && !protective) return {};
    switch (m->kind) {
      case Kind::kIPAllowList:
        return protect(seen.allow_list, r.IPAllowList, strings::Join(m->list, ","), "allow list");
      case Kind::kBasicAuth:
        return protect(seen.basic_auth, r.BasicAuthUsers, strings::Join(m->list, "\n"),
                       "basic auth");
      case Kind::kForwardAuth: {
        std::string why = protect(seen.forward_auth, r.ForwardAuthURL, m->text, "forward auth");
        if (!why.empty()) return why;
        r.ForwardAuthResponseHeaders = strings::Join(m->list, ",");
        r.ForwardAuthTrustForwardHeader = m->trust_forward_header;
        break;
      }
      case Kind::kChain: {
        // A chain that names itself, directly or further down, has no end: Traefik refuses it.
        const std::string self = StripProvider(ref);
        if (std::ranges::find(chains, self) != chains.end()) {
          return fmt::format("middleware {} is a chain that contains itself", shown);
        }
        chains.push_back(self);
        for (const std::string& inner : m->list) {
          std::string inner_shown = fmt::format("{} (in chain {})", inner, ref);
          std::string why = ApplyMiddleware(r, router, inner, inner_shown, seen, chains);
          if (!why.empty()) return why;
        }
        chains.pop_back();
        break;
      }
      case Kind::kNone:
        if (!Harmless(m->other)) {
          return fmt::format(
              "middleware {} ({}) may protect the route and has no equivalent in the route model",
              shown, m->other);
        }
        Warn("{}: middleware {} has no equivalent in the route model — dropped", router, shown);
        break;
      case Kind::kRedirectRegex:
        seen.redirect = shown;
        seen.redirect_regex = m->regex;
        ApplySetting(r, *m);
        break;
      case Kind::kStripPrefix:
      case Kind::kHeaders:
        return ApplyReshaping(r, router, shown, *m);
      default:
        ApplySetting(r, *m);
        break;
    }
    return {};
  }

  // A prefix strip or a set of headers: carried when the route can hold it as the file wrote it.
  std::string ApplyReshaping(Route& r, const std::string& router, const std::string& shown,
                             const Middleware& m) {
    if (m.kind == Kind::kStripPrefix) {
      if (std::string why = StripRefusal(r, m, shown); !why.empty()) return why;
    } else if (std::string name = HeaderClash(r, m.headers); !name.empty()) {
      return fmt::format(
          "middleware {} (headers) sets {} to another value than an earlier middleware of the "
          "router, and a route holds one value per header",
          shown, name);
    } else if (m.headers.carried.cors) {
      Warn(
          "{}: middleware {} answered CORS preflight requests itself; the route sends its CORS "
          "headers with every response and passes preflight requests to the service",
          router, shown);
    }
    ApplySetting(r, m);
    return {};
  }

  // A route strips exactly its own path prefixes, in their order: another list would be
  // written as stripping those.
  static std::string StripRefusal(const Route& r, const Middleware& m, const std::string& shown) {
    std::vector<std::string> strips;
    for (const std::string& p : m.list) {
      if (!strings::Trim(p).empty()) strips.emplace_back(strings::Trim(p));
    }
    std::vector<std::string> own = r.PathPrefixes();
    if (strips == own) return {};
    return fmt::format(
        "middleware {} (stripPrefix) strips {}, and a route strips only its own path prefixes "
        "({})",
        shown, strips.empty() ? "nothing" : strings::Join(strips, ", "),
        own.empty() ? "it has none" : strings::Join(own, ", "));
  }

  // The route's target from its service; the reason nothing is produced, or empty.
  std::string Finish(Route& r, const std::string& label, const HTTPRouter& router,
                     const Protection& seen) {
    if (r.IsRedirect()) {
      if (r.RedirectURL.empty()) return "redirect without a replacement URL";
      // A redirect back to the router's own host can only be meant for some of its requests
      // (the root, an old path): a redirect route sends every request of its hosts away.
      std::string target = RedirectHost(r.RedirectURL);
      auto hosts = r.Hostnames();
      if (!target.empty() && std::ranges::find(hosts, target) != hosts.end()) {
        return fmt::format(
            "middleware {} (redirectRegex) redirects what {} matches within {} itself, and a "
            "redirect route sends every request of its hosts elsewhere",
            seen.redirect, Q(seen.redirect_regex), target);
      }
      r.TargetScheme = "http";
      r.TargetHost = "redirect";
      r.TargetPort = 80;
      return {};
    }
    auto it = d_.http_services.find(InFile(router.service));
    if (it == d_.http_services.end()) {
      if (router.service == "noop@internal") return "noop service without a redirect";
      return fmt::format("service {} not defined in this file", router.service);
    }
    const HTTPService& svc = it->second;
    if (!svc.other.empty()) {
      return fmt::format(
          "service {} is a {} service, which sends requests to other services in a way a route "
          "cannot carry",
          it->first, svc.other);
    }
    if (svc.urls.empty()) return fmt::format("service {} has no servers", it->first);
    auto first = ParseServerURL(svc.urls[0]);
    if (!first) return fmt::format("server url {} not understood", Q(svc.urls[0]));
    r.TargetScheme = first->Scheme;
    r.TargetHost = first->Host;
    r.TargetPort = first->Port;
    std::vector<std::string> extra;
    for (std::size_t i = 1; i < svc.urls.size(); i++) {
      auto u = ParseServerURL(svc.urls[i]);
      if (!u) {
        Warn("{}: extra server {} not understood — dropped", label, Q(svc.urls[i]));
      } else if (u->Scheme != first->Scheme) {
        Warn("{}: extra server {} uses another scheme — dropped", label, Q(svc.urls[i]));
      } else {
        // An IPv6 host keeps its brackets: "fd00::7:8443" would name another address.
        extra.push_back(fmt::format("{}:{}", HostForAddress(u->Host), u->Port));
      }
    }
    r.ExtraTargets = strings::Join(extra, "\n");
    if (svc.pass_host_header == false) r.HostHeaderMode = "upstream";
    if (!svc.health_path.empty()) {
      r.HealthCheckPath = svc.health_path;
      r.HealthCheckIntervalSeconds = ParseSeconds(svc.health_interval);
    }
    r.Sticky = svc.sticky;
    if (!svc.servers_transport.empty()) {
      auto t = d_.transports.find(InFile(svc.servers_transport));
      if (t == d_.transports.end()) {
        Warn("{}: serversTransport {} not defined in this file — ignored", label,
             svc.servers_transport);
      } else {
        if (r.TargetScheme == "https") {
          r.TargetInsecureSkipVerify = t->second.insecure_skip_verify;
          r.TargetServerName = t->second.server_name;
        }
        if (t->second.has_forwarding_timeouts) {
          r.UpstreamTimeoutSeconds = ParseSeconds(t->second.response_header_timeout);
        }
      }
    }
    return {};
  }

  // The host a redirect URL names, lower case; empty when it names none.
  static std::string RedirectHost(std::string_view url) {
    auto sep = url.find("://");
    if (sep == std::string_view::npos) return {};
    std::string_view rest = url.substr(sep + 3);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
    if (!rest.starts_with('[')) rest = rest.substr(0, rest.rfind(':'));
    return Lower(rest);
  }

  // The first upstream of a TCP or UDP service and the others; the reason there is none in
  // `why`.
  std::optional<std::pair<HostPort, std::vector<std::string>>> Upstream(
      const std::map<std::string, std::vector<std::string>>& services, const std::string& service,
      std::string& why) {
    auto it = services.find(InFile(service));
    if (it == services.end() || it->second.empty()) {
      why = fmt::format("service {} has no servers", service);
      return std::nullopt;
    }
    auto first = SplitHostPort(it->second[0]);
    if (!first) {
      why = fmt::format("address {} not understood", Q(it->second[0]));
      return std::nullopt;
    }
    return std::pair{*first, std::vector(it->second.begin() + 1, it->second.end())};
  }

  void ReadTCP() {
    for (const auto& [name, router] : d_.tcp_routers) {
      const std::string label = "tcp router " + name;
      if (!router.middlewares.empty()) {
        // TCP middlewares (an allow list, a connection cap) have no place on a stream or a
        // passthrough route; imported without them, the service would be open to everyone.
        Skip(label, fmt::format("middlewares {} have no equivalent for tcp routes",
                                strings::Join(router.middlewares, ", ")));
        continue;
      }
      if (!router.unsupported.empty()) {
        Skip(label, router.unsupported);
        continue;
      }
      std::string why;
      auto up = Upstream(d_.tcp_services, router.service, why);
      if (!up) {
        Skip(label, std::move(why));
        continue;
      }
      auto& [first, rest] = *up;
      RuleShape shape = JudgeRule(router.rule, true);
      std::int64_t port = StreamPort(router.entry_points, "tcp");
      if (port > 0 || (!router.tls && shape.CatchAll)) {
        // A stream takes every connection on its port: a rule that picks some cannot come along.
        if (!shape.CatchAll) {
          Skip(label, shape.Refusal.empty()
                          ? fmt::format("rule {} picks connections by name, and a stream route "
                                        "takes every connection on its port",
                                        Q(router.rule))
                          : std::move(shape.Refusal));
          continue;
        }
        if (std::string on = ListenerRefusal(Defaulted(router.entry_points), true); !on.empty()) {
          Skip(label, std::move(on));
          continue;
        }
        // A catch-all on an entry point of its own listens where that entry point does.
        if (port == 0) port = StreamPort(router.entry_points, "tcp", &d_.entry_points);
        if (port == 0) {
          Warn("{}: catch-all on a non keldra entrypoint — set its public port after import",
               label);
        }
        Add(Stream("tcp", name, port, first, rest), label);
        continue;
      }
      if (!router.tls || !router.passthrough) {
        Skip(label, "TLS-terminating tcp routers have no equivalent");
        continue;
      }
      if (shape.CatchAll) {
        Skip(label,
             "HostSNI(`*`) passes every TLS connection on, and a passthrough route picks "
             "them by name");
        continue;
      }
      if (!shape.Refusal.empty()) {
        Skip(label, std::move(shape.Refusal));
        continue;
      }
      if (std::string on = ListenerRefusal(Defaulted(router.entry_points), false); !on.empty()) {
        Skip(label, std::move(on));
        continue;
      }
      Route r = PassthroughTemplate();
      r.RouteID = RouteIDFromName(name);
      if (r.RouteID.empty()) r.Name = WithoutSuffix(name, "-tls");
      r.Domain = shape.Hosts[0];
      r.Aliases = strings::Join(std::vector(shape.Hosts.begin() + 1, shape.Hosts.end()), ",");
      r.TargetHost = first.Host;
      r.TargetHTTPSPort = first.Port;
      // The plain-HTTP half names the port the target answers HTTP on.
      if (auto h = d_.http_routers.find(WithoutSuffix(name, "-tls") + "-http");
          h != d_.http_routers.end()) {
        auto svc = d_.http_services.find(InFile(h->second.service));
        if (svc != d_.http_services.end() && !svc->second.urls.empty()) {
          if (auto u = ParseServerURL(svc->second.urls[0])) r.TargetPort = u->Port;
        }
      }
      Add(std::move(r), label, std::move(shape.Excluded));
    }
  }

  void ReadUDP() {
    for (const auto& [name, router] : d_.udp_routers) {
      const std::string label = "udp router " + name;
      std::string why;
      auto up = Upstream(d_.udp_services, router.service, why);
      if (!up) {
        Skip(label, std::move(why));
        continue;
      }
      if (std::string on = ListenerRefusal(router.entry_points, true); !on.empty()) {
        Skip(label, std::move(on));
        continue;
      }
      std::int64_t port = StreamPort(router.entry_points, "udp", &d_.entry_points);
      if (port == 0) {
        Warn("{}: not on a keldra entrypoint — set its public port after import", label);
      }
      Add(Stream("udp", name, port, up->first, up->second), label);
    }
  }

  static Route Stream(std::string_view protocol, const std::string& name, std::int64_t port,
                      const HostPort& first, const std::vector<std::string>& rest) {
    Route r = StreamTemplate(protocol);
    r.RouteID = RouteIDFromName(name);
    if (r.RouteID.empty()) r.Name = name;
    r.ListenPort = port;
    r.TargetHost = first.Host;
    r.TargetPort = first.Port;
    r.ExtraTargets = strings::Join(rest, "\n");
    return r;
  }

  const Dynamic& d_;
  std::vector<Found> found_;
  DynamicRoutes out_;
};

}  // namespace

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

Result<DynamicRoutes> DecodeDynamic(const yaml::Value& root) {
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
  return decoded::Reader(d).Run();
}

}  // namespace keldra::gateway::files

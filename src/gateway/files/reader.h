#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gateway/files/decoded.h"
#include "gateway/files/read.h"
#include "lib/base/context.h"

// The reader's own state while it turns the routers of one file into routes; its parts live in
// read.cpp (http routers), read_middlewares.cpp, read_streams.cpp and read_groups.cpp. Private
// to this package.
namespace keldra::gateway::files::decoded {

class Reader {
 public:
  explicit Reader(const Dynamic& d) : d_(d) {}

  // The routes of the routers it can carry, every router it cannot listed with the reason;
  // throws Stopped when ctx ends first.
  DynamicRoutes Run(const Context& ctx);

 private:
  // A route read from a router, with what its rule leaves to other routes.
  struct Found {
    Route route;
    std::string router;                 // "router app", as warnings name it
    std::vector<std::string> excluded;  // names its wildcards give way to
    std::vector<std::string> joined;    // the other routers the route stands for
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

  bool IsRedirectRouter(const HTTPRouter& r) const;

  // Whether an "-http" router is the port-80 half of a passthrough pair read with the TCP ones.
  bool IsPassthroughHalf(const std::string& name) const;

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
  std::vector<std::string> MiddlewaresOf(const HTTPRouter& r) const;

  // Why an http router is heard where the gateway does not publish its routes; empty when not.
  std::string HTTPListenerRefusal(const HTTPRouter& r) const;

  // Why the router is heard where the gateway does not publish its routes: on an entry point
  // the file binds to one address (a LAN or loopback listener), or, when the file does not say
  // where it listens, on any entry point but the gateway's own two. Empty when it is not.
  std::string ListenerRefusal(const std::vector<std::string>& entry_points,
                              bool named_only_when_declared) const;

  bool TerminatesTLS(const HTTPRouter& router) const;
  std::string EntryPointOptionsRefusal(const HTTPRouter& r, bool route_tls) const;
  std::string ListenerShapeRefusal(const HTTPRouter& r, const std::vector<std::string>& names,
                                   bool named) const;

  // Why the router's TLS asks for more than a route can: a client certificate. Empty when it
  // does not. The router's own tls section names its options; without one, the TLS an entry
  // point gives its routers does.
  std::string TLSRefusal(const std::string& router, const HTTPRouter& r);

  std::string OptionsRefusal(const std::string& router, const std::string& ref);

  void ReadHTTP(const Context& ctx);
  // Joins the second router of a plain and secure pair into the first's route; why it cannot.
  std::string JoinPair(Found& first, const std::string& label, const HTTPRouter& router, bool tls);

  // A wildcard that gives way to a name does so on the gateway only while a route of its own
  // serves that name; otherwise the wildcard would take over what another router served.
  void ServeExclusions();

  // Every router of a host group left out with the one that is not imported, or when the
  // gateway would choose among their routes otherwise than Traefik chose among them; the group
  // of each route that stays.
  void HoldBackGroups(const Context& ctx);
  // The entry points routers that name none listen on, and those the file knows of.
  std::vector<std::string> EveryEntryPoint() const;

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

  // What a middleware declares that no route carries; empty when nothing.
  static std::string Uncarried(const Middleware& m, const std::string& shown);

  // Applies one middleware reference (`shown` names it in reasons, with the chain it sits in;
  // `chains` are the chains being applied around it); the reason the router must not be
  // imported, or empty.
  std::string ApplyMiddleware(Route& r, const std::string& router, const std::string& ref,
                              const std::string& shown, Protection& seen,
                              std::vector<std::string>& chains);

  // A rate, connection or body limit, unless the route holds another of its kind.
  std::string ApplyLimit(Route& r, const std::string& shown, const Middleware& m);

  // A prefix strip or a set of headers: carried when the route can hold it as the file wrote it.
  std::string ApplyReshaping(Route& r, const std::string& router, const std::string& shown,
                             const Middleware& m);

  // A route strips exactly its own path prefixes, in their order: another list would be
  // written as stripping those.
  static std::string StripRefusal(const Route& r, const Middleware& m, const std::string& shown);

  // The route's target from its service; the reason nothing is produced, or empty.
  std::string Finish(Route& r, const std::string& label, const HTTPRouter& router,
                     const Protection& seen);

  // The host a redirect URL names, lower case; empty when it names none.
  static std::string RedirectHost(std::string_view url);

  // The first upstream of a TCP or UDP service and the others; the reason there is none in
  // `why`.
  std::optional<std::pair<HostPort, std::vector<std::string>>> Upstream(
      const std::map<std::string, std::vector<std::string>>& services, const std::string& service,
      std::string& why);

  void ReadTCP(const Context& ctx);

  void ReadUDP();

  static Route Stream(std::string_view protocol, const std::string& name, std::int64_t port,
                      const HostPort& first, const std::vector<std::string>& rest);

  const Dynamic& d_;
  std::vector<Found> found_;
  DynamicRoutes out_;
  std::vector<std::size_t> group_of_;  // of each route in found_
  // Routers listed as skipped whose answers the gateway gives itself: they hold back no host.
  std::set<std::string> answered_by_gateway_;
};

}  // namespace keldra::gateway::files::decoded

#include <fmt/format.h>

#include <algorithm>

#include "gateway/files/decoded.h"
#include "gateway/files/reader.h"
#include "lib/base/strings.h"

// The middlewares and the service of an http router, carried into its route or refused.
namespace keldra::gateway::files::decoded {

// What a middleware declares that no route carries; empty when nothing.
std::string Reader::Uncarried(const Middleware& m, const std::string& shown) {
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
std::string Reader::ApplyMiddleware(Route& r, const std::string& router, const std::string& ref,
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
                          (m->kind == Kind::kNone && !HarmlessKind(m->other));
  // A limit protects the service as much as a sign-in: the second router of a pair brings its
  // own along, and a route holds one of each.
  const bool limit =
      m->kind == Kind::kRateLimit || m->kind == Kind::kInFlightReq || m->kind == Kind::kBuffering;
  if (seen.only && !protective && !limit) return {};
  switch (m->kind) {
    case Kind::kIPAllowList:
      return protect(seen.allow_list, r.IPAllowList, strings::Join(m->list, ","), "allow list");
    case Kind::kBasicAuth:
      return protect(seen.basic_auth, r.BasicAuthUsers, strings::Join(m->list, "\n"), "basic auth");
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
      if (!HarmlessKind(m->other)) {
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
    case Kind::kRateLimit:
    case Kind::kInFlightReq:
    case Kind::kBuffering:
      return ApplyLimit(r, shown, *m);
    default:
      ApplySetting(r, *m);
      break;
  }
  return {};
}

// A rate, connection or body limit: Traefik applies each one a router runs, and a route holds
// one of each, so a second that differs cannot be carried (the last would stand alone).
std::string Reader::ApplyLimit(Route& r, const std::string& shown, const Middleware& m) {
  Route limited = r;
  ApplySetting(limited, m);
  const bool clash = (r.RateLimitRPS != 0 && limited.RateLimitRPS != r.RateLimitRPS) ||
                     (r.MaxConnsPerIP != 0 && limited.MaxConnsPerIP != r.MaxConnsPerIP) ||
                     (r.MaxBodyBytes != 0 && limited.MaxBodyBytes != r.MaxBodyBytes);
  if (clash) {
    std::string_view what = m.kind == Kind::kRateLimit   ? "rate"
                            : m.kind == Kind::kBuffering ? "body"
                                                         : "connection";
    return fmt::format(
        "middleware {} adds a second {} limit, which the route cannot hold beside the first", shown,
        what);
  }
  r = std::move(limited);
  return {};
}

// A prefix strip or a set of headers: carried when the route can hold it as the file wrote it.
std::string Reader::ApplyReshaping(Route& r, const std::string& router, const std::string& shown,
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
std::string Reader::StripRefusal(const Route& r, const Middleware& m, const std::string& shown) {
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
std::string Reader::Finish(Route& r, const std::string& label, const HTTPRouter& router,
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
std::string Reader::RedirectHost(std::string_view url) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return {};
  std::string_view rest = url.substr(sep + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  if (!rest.starts_with('[')) rest = rest.substr(0, rest.rfind(':'));
  return Lower(rest);
}

}  // namespace keldra::gateway::files::decoded

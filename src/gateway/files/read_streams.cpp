#include <fmt/format.h>

#include <algorithm>

#include "gateway/files/decoded.h"
#include "gateway/files/host_groups.h"
#include "gateway/files/reader.h"
#include "gateway/files/rule.h"
#include "lib/base/strings.h"

// TCP and UDP routers: streams on a port of their own, and TLS passed through by name.
namespace keldra::gateway::files::decoded {

// The first upstream of a TCP or UDP service and the others; the reason there is none in
// `why`.
std::optional<std::pair<HostPort, std::vector<std::string>>> Reader::Upstream(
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

void Reader::ReadTCP(const Context& ctx) {
  for (const auto& [name, router] : d_.tcp_routers) {
    if (ctx.Done()) throw Stopped();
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
        Warn("{}: catch-all on a non keldra entrypoint — set its public port after import", label);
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

void Reader::ReadUDP() {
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

Route Reader::Stream(std::string_view protocol, const std::string& name, std::int64_t port,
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

}  // namespace keldra::gateway::files::decoded

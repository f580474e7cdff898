#include "gateway/engine/proxy_route_source.h"

namespace keldra::gateway::engine {

metrics::docker::ProxyRouteSource NewProxyRouteSource(const ConfigStore& config, Repository& routes,
                                                      log::Logger logger) {
  return [&config, &routes, logger = std::move(logger)](const Context& ctx) {
    std::vector<metrics::docker::traefikRoute> out;
    auto cfg = LoadConfig(ctx, config);
    if (!cfg || !cfg->Enabled) return out;
    auto listed = routes.List(ctx);
    if (!listed) {
      logger.Debug("gateway: proxy route source", {{"error", listed.error()}});
      return out;
    }
    // Only a gateway this system runs listens on the configured ports; an external proxy's
    // ports are its own business, and its URLs carry none.
    const bool managed = cfg->Mode == kGatewayManaged;
    for (const Route& r : *listed) {
      if (!r.Enabled || r.IsPassthrough() || r.Domain.starts_with("*.")) continue;
      const std::int64_t port = !managed ? 0 : r.TLS ? cfg->HTTPSPort : cfg->HTTPPort;
      out.push_back({.Host = r.Domain,
                     .Scheme = r.TLS ? "https" : "http",
                     .UpstreamHost = r.TargetHost,
                     .PublicPort = static_cast<int>(port),
                     .UpstreamPort = static_cast<int>(r.TargetPort),
                     .UpstreamIsIP = metrics::docker::IsIPAddress(r.TargetHost)});
    }
    return out;
  };
}

}  // namespace keldra::gateway::engine

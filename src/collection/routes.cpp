/*
 * Binds the metrics and log endpoints to their handlers, each with the guards that decide who may
 * call it.
 */
#include "collection/routes.h"

namespace keldra::collection {

void Register(const http::RouteGroup& api, std::shared_ptr<Handler> system,
              metrics::registry::Kinds& kinds, cluster::hosts::Service& hosts,
              const log::Logger& logger, const api::middleware::Guards& g) {
  api.GET("/metrics/current", http::Bind(system, &Handler::HandleCurrentMetrics), {g.user});
  // Not const, because each handler is moved out of its route.
  for (metrics::kind::Route& route : kinds.Routes(logger, hosts)) {
    api.GET(route.path, std::move(route.handler), {g.user_or_node});
  }
  api.GET("/logs", http::Bind(system, &Handler::HandleLogs), {g.user_or_node, g.admin});
}

}  // namespace keldra::collection

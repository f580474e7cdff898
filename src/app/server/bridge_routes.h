#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "app/server/cluster_routes.h"

namespace keldra::app::server {

// The bridge between clusters: the two open endpoints other clusters sign their requests to,
// the administrator's bridge settings and the federation views.
void RegisterBridgeRoutes(http::RouteGroup& api, const ClusterRouteDeps& deps);

// The bridge picker's samples for the cluster status; null when no picker runs.
nlohmann::ordered_json BridgeSamples(di::Container& c);

// What a GET shows of the bridge secret: enough to tell two secrets apart, never the secret.
std::string MaskSecret(std::string_view secret);

}  // namespace keldra::app::server

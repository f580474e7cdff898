#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/clusternode/cluster_routes.h"

namespace keldra::app::clusternode {

// The bridge between clusters: the two open endpoints other clusters sign their requests to,
// the administrator's bridge settings and the federation views.
void RegisterBridgeRoutes(const http::RouteGroup& api, const ClusterRouteDeps& deps);

// The bridge picker's samples for the cluster status; null when no picker runs.
nlohmann::ordered_json BridgeSamples(Controller& c);

// The bridge settings the settings file held at start, which fill what the running ones lack.
Controller::BridgeSettingsView BootBridgeSettings(const ClusterRouteDeps& deps);

// Switches this node's bridge on with these settings and records them in the settings file;
// fails, writing nothing, while the consensus layer is off.
Status SaveBridge(Controller& c, const RaftEnvWriter& write_env, const std::string& secret,
                  const std::vector<std::string>& seeds, const std::string& mode,
                  const std::string& advertise_url);

// A joining node takes over its cluster's uplink to the hub: with a secret and at least one seed
// it ships in push mode to them, and keeps doing so after a restart. Without either, nothing.
Status ApplyBridgeUplink(Controller& c, const RaftEnvWriter& write_env, const std::string& secret,
                         const std::vector<std::string>& seeds);

// What a GET shows of the bridge secret: enough to tell two secrets apart, never the secret.
std::string MaskSecret(std::string_view secret);

}  // namespace keldra::app::clusternode

#pragma once

#include <memory>

#include "app/prometheusmetrics/metrics.h"
#include "app/server/router.h"
#include "deploy/state/requests.h"
#include "module/routes.h"
#include "platform/setup/envfile.h"
#include "platform/setup/hints.h"
#include "platform/setup/managed.h"

namespace keldra::app::server {

// Where this node's proposed identity (host name, IPv4 address, consensus port) comes from.
platform::setup::HintSources HintSourcesOf(const config::Config& cfg);

// Where this server runs, asked anew on every call: whether its requests reach a deployment
// controller.
deploy::Deployment CurrentDeployment(const platform::setup::ManagedSettingsSource& managed);

// The server's own routes: health, version, the live stream, the certificate downloads and the
// Prometheus endpoint (when `prometheus` is set).
module::Routes ServerRoutes(const RouterDeps& deps,
                            std::shared_ptr<prometheusmetrics::Metrics> prometheus);

// The first-run setup wizard. `env_writer` is the one writer of the .env file.
module::Routes SetupRoutes(const RouterDeps& deps,
                           std::shared_ptr<platform::setup::ConfigWriter> env_writer);

// The administrator's settings of this server, updates among them.
module::Routes SettingsRoutes(const RouterDeps& deps,
                              std::shared_ptr<platform::setup::ConfigWriter> env_writer);

}  // namespace keldra::app::server

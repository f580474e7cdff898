#pragma once

#include <memory>

#include "app/module/module.h"
#include "app/prometheusmetrics/metrics.h"
#include "app/server/router.h"
#include "deploy/state/requests.h"
#include "platform/setup/envfile.h"
#include "platform/setup/hints.h"
#include "platform/setup/managed.h"

namespace keldra::app::server {

// Where this node's proposed identity (host name, IPv4 address, consensus port) comes from.
platform::setup::HintSources HintSourcesOf(const config::Config& cfg);

// Where this server runs, asked anew on every call: whether its requests reach a deployment
// controller.
deploy::Deployment CurrentDeployment(const platform::setup::ManagedSettingsSource& managed);

// The server's own routes: health, version, the live stream, the certificate downloads, the
// Prometheus endpoint (when `prometheus` is set), the setup wizard and the administrator's
// settings. `env_writer` is the one writer of the .env file.
module::Routes ServerRoutes(const RouterDeps& deps,
                            std::shared_ptr<platform::setup::ConfigWriter> env_writer,
                            std::shared_ptr<prometheusmetrics::Metrics> prometheus);

}  // namespace keldra::app::server

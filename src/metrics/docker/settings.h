#pragma once

#include <functional>
#include <span>

#include "lib/dockerclient/client.h"
#include "metrics/docker/registry.h"
#include "platform/appicons/options.h"
#include "platform/envvars/names.h"
#include "platform/settings/row.h"

namespace keldra::metrics::docker {

// What the operator says about the Docker Engine and the application view.
struct Settings {
  // The daemon to read containers from (DOCKER_HOST, DOCKER_API_VERSION).
  dockerclient::Options daemon;
  // Applications and stacks that share a name prefix are merged
  // (KELDRA_APP_PREFIX_GROUPING).
  bool prefix_grouping = true;
  // Where image update checks find tags and remote versions (KELDRA_REGISTRY_HUB,
  // KELDRA_REGISTRY_CA_FILE).
  RegistryOptions registry;
  // Where application icons come from (KELDRA_ICONS_*, KELDRA_FAVICON_SERVICE_URL).
  platform::appicons::Options icons;
};

// Bound by the host metrics module over the live settings and asked wherever a setting is used
// (every attempt to open the client, every grouping), so that each use sees the settings as they
// are then.
using SettingsSource = std::function<Settings()>;

// The settings from the source, or the defaults when there is none.
inline Settings Ask(const SettingsSource& source) { return source ? source() : Settings{}; }

// The variable of the Docker Engine, which an unreachable daemon's message names (the deployment
// controller's command reads it too).
inline constexpr const auto& kDaemonVariable = platform::envvars::kDockerHost;

// The rows that fill this record from the environment, each naming the member it fills.
std::span<const platform::settings::Setting> SettingRows();

}  // namespace keldra::metrics::docker

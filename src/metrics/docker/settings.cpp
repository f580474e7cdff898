/*
 * Maps environment variables to the fields of Settings as a fixed table. A row holds the
 * variable's name, the way its text is read, the default text, the field it fills and a line of
 * help. SettingRows lends the table out as a span and reads nothing from the environment itself,
 * so a new variable takes a field in Settings and a row here.
 */
#include "metrics/docker/settings.h"

#include <array>

namespace keldra::metrics::docker {

std::span<const platform::settings::Setting> SettingRows() {
  using namespace platform::settings;
  using enum Type;
  // Built at compile time, with the row count taken from the list. The two TLS rows fill the same
  // field and use Either where the others use Into. Defaults given twice have to agree:
  // prefix_grouping is "on" here and true in Settings, which Ask returns when there is no source.
  static constexpr auto kRows = std::to_array<Setting>({
      {kDaemonVariable, kText, "unix:///var/run/docker.sock",
       Into<&Settings::daemon, &dockerclient::Options::Host>(),
       "the Docker Engine to read containers from (unix:// or plain tcp://)"},
      {"DOCKER_API_VERSION", kText, "",
       Into<&Settings::daemon, &dockerclient::Options::APIVersion>(),
       "Docker Engine API version; empty: negotiated"},
      {"DOCKER_TLS_VERIFY", kPresence, "", Either<&Settings::daemon, &dockerclient::Options::TLS>(),
       "set: the Docker Engine wants TLS, which is not supported"},
      {"DOCKER_CERT_PATH", kPresence, "", Either<&Settings::daemon, &dockerclient::Options::TLS>(),
       "set: the Docker Engine wants client certificates, which are not supported"},
      {"KELDRA_REGISTRY_HUB", kTrimmed, "registry-1.docker.io",
       Into<&Settings::registry, &RegistryOptions::hub>(),
       "registry host of image references that name none, for image update checks"},
      {"KELDRA_REGISTRY_CA_FILE", kTrimmed, "",
       Into<&Settings::registry, &RegistryOptions::ca_file>(),
       "PEM file of the authorities trusted for container registries; empty: the system's"},
      {"KELDRA_ICONS_DASHBOARD_URL", kTrimmed,
       "https://cdn.jsdelivr.net/gh/homarr-labs/dashboard-icons",
       Into<&Settings::icons, &platform::appicons::Options::dashboard_icons_url>(),
       "base URL of the dashboard-icons set (svg/ and webp/ below it)"},
      {"KELDRA_ICONS_INDEXED_URL", kTrimmed, "https://cdn.jsdelivr.net/gh/selfhst/icons",
       Into<&Settings::icons, &platform::appicons::Options::indexed_icons_url>(),
       "base URL of the indexed icon set (svg/ and png/ below it)"},
      {"KELDRA_ICONS_SIMPLE_URL", kTrimmed,
       "https://cdn.jsdelivr.net/npm/simple-icons@latest/icons",
       Into<&Settings::icons, &platform::appicons::Options::simple_icons_url>(),
       "base URL of the simple-icons set"},
      {"KELDRA_ICONS_INDEX_URL", kTrimmed,
       "https://data.jsdelivr.com/v1/packages/gh/selfhst/icons@main?structure=flat",
       Into<&Settings::icons, &platform::appicons::Options::index_url>(),
       "file listing of the indexed icon set"},
      {"KELDRA_FAVICON_SERVICE_URL", kTrimmed, "https://icons.duckduckgo.com/ip3/",
       Into<&Settings::icons, &platform::appicons::Options::favicon_service_url>(),
       "favicon service, followed by a host name and .ico"},
      {"KELDRA_APP_PREFIX_GROUPING", kSwitch, "on", Into<&Settings::prefix_grouping>(),
       "\"0\", \"no\", \"off\" or \"false\" stop merging applications and stacks that share a name "
       "prefix"},
  });
  // The span does not own the rows; it stays valid because kRows is static and lives as long as
  // the program.
  return kRows;
}

}  // namespace keldra::metrics::docker

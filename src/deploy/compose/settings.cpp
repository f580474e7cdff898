#include "deploy/compose/settings.h"

#include <array>

namespace keldra::deploy {

std::span<const platform::settings::Setting> SettingRows() {
  using namespace platform::settings;
  using enum Type;
  static constexpr auto kRows = std::to_array<Setting>({
      {kImageVariable, kText, "", Into<&GenComposeSettings::image>(),
       "the keldra image `keldra gen-compose` writes into the stack file; empty: the build's own"},
      // Read from the stack's .env only: by compose as the file names them, and by the
      // deployment controller, which applies a change of the Traefik image by itself.
      {kTraefikImageVariable, kTrimmed, "traefik:v3.7", kUnbound,
       "the stack's .env: the image of the gateway's Traefik service; the controller makes its "
       "container anew when it changes"},
      {"KELDRA_TRAEFIK_LOG_LEVEL", kTrimmed, "INFO", kUnbound,
       "the stack's .env: the log level of the gateway's Traefik service"},
      {"KELDRA_PG_SHARED_BUFFERS", kTrimmed, "64MB", kUnbound,
       "the stack's .env: shared_buffers of the managed PostgreSQL service"},
      {"KELDRA_PG_MAX_CONNECTIONS", kTrimmed, "16", kUnbound,
       "the stack's .env: max_connections of the managed PostgreSQL service"},
  });
  return kRows;
}

}  // namespace keldra::deploy

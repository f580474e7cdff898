/*
 * Supplies the table that fills AutoConnectSettings from the environment, one row per member, each
 * with a parse kind, a default text and a help text.
 */
#include "connectors/registry/settings.h"

#include <array>

namespace keldra::connectors::registry {

std::span<const platform::settings::Setting> SettingRows() {
  using namespace platform::settings;
  using enum Type;
  // Static storage keeps the returned span valid after the call, since it points into this array.
  // The default texts agree with the member initializers, "on" with enabled and "false" with
  // skip_tls_verify.
  static constexpr auto kRows = std::to_array<Setting>({
      {"PROXMOX_AUTOCONNECT", kSwitch, "on", Into<&AutoConnectSettings::enabled>(),
       "\"0\", \"no\", \"off\" or \"false\" stop attaching the hypervisor below at start"},
      {"KELDRA_PROXMOX_URL", kTrimmed, "", Into<&AutoConnectSettings::url>(),
       "Proxmox VE API URL to attach at start"},
      {"KELDRA_PROXMOX_TOKEN_ID", kTrimmed, "", Into<&AutoConnectSettings::token_id>(),
       "its API token id (user@realm!name)"},
      {"KELDRA_PROXMOX_TOKEN_SECRET", kTrimmed, "", Into<&AutoConnectSettings::token_secret>(),
       "its API token secret"},
      {"KELDRA_PROXMOX_SKIP_TLS_VERIFY", kTrueWord, "false",
       Into<&AutoConnectSettings::skip_tls_verify>(),
       "\"true\" accepts any certificate from that hypervisor; any other value checks it"},
  });
  return kRows;
}

}  // namespace keldra::connectors::registry

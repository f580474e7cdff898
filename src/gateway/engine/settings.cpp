/*
 * Binds environment variables to the members of Settings: each row carries the variable's name,
 * its type, the default used as text, the member to fill and a help text.
 */
#include "gateway/engine/settings.h"

#include <array>

namespace keldra::gateway::engine {

std::span<const platform::settings::Setting> SettingRows() {
  using namespace platform::settings;
  using enum Type;
  // Static storage keeps the rows alive behind the returned span. Adjacent literals in the ip_echo
  // default join into one comma-separated string, so each separating comma has to stay inside its
  // quotes.
  static constexpr auto kRows = std::to_array<Setting>({
      {"KELDRA_ACME_STAGING", kOnFlag, "false", Into<&Settings::acme_staging>(),
       "certificates of the gateway from Let's Encrypt's staging authority (for trials)"},
      {kAccessLogVariable, kTrimmed, "", Into<&Settings::access_log>(),
       "the JSON access log an external proxy writes, for the gateway's connection tracking"},
      {"KELDRA_GATEWAY_IP_ECHO", kCommaList,
       "https://check-host.net/ip,https://api.ipify.org,https://icanhazip.com,https://ifconfig.me/"
       "ip,"
       "https://checkip.amazonaws.com",
       Into<&Settings::ip_echo>(),
       "IP-echo services (plain-text answer) whose majority names this node's public address"},
      {"KELDRA_GATEWAY_TCP_PROBE", kTrimmed, "https://check-host.net", Into<&Settings::tcp_probe>(),
       "TCP-probe service that connects to the gateway ports from outside (/check-tcp, "
       "/check-result/)"},
  });
  return kRows;
}

}  // namespace keldra::gateway::engine

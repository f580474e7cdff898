#pragma once

#include <span>
#include <string>
#include <string_view>

#include "lib/base/strings.h"
#include "platform/settings/row.h"

// The mesh membership's settings, filled by the configuration loader.
namespace keldra::netbird::mesh {

struct RuntimeOptions {
  // KELDRA_NETBIRD_AGENT_NETSTACK: the agent runs its network stack in user space and so needs
  // neither the host's network nor the tun device.
  bool netstack = false;
  // KELDRA_NETBIRD_RELEASES_URL: where the NetBird client releases lie,
  // "<base>/v<version>/<archive>". Only an https address is used.
  std::string release_base = "https://github.com/netbirdio/netbird/releases/download";
};

// "1", "true", "yes" or "on", trimmed and in any case.
inline bool NetstackSetting(std::string_view text) {
  std::string t = strings::ToLower(strings::Trim(text));
  return t == "1" || t == "true" || t == "yes" || t == "on";
}

// The rows that fill this record from the environment, each naming the member it fills.
std::span<const platform::settings::Setting> SettingRows();

}  // namespace keldra::netbird::mesh

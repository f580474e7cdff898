/*
 * Gives the settings reader one row per host setting: its environment variable, how its text is
 * read, its default, the field it fills and its help text.
 */
#include "cluster/hosts/settings.h"

#include <array>

#include "platform/envvars/names.h"

namespace keldra::cluster::hosts {

std::span<const platform::settings::Setting> SettingRows() {
  using namespace platform::settings;
  using enum Type;
  namespace var = platform::envvars;
  // Static storage is needed because the returned span only points at the rows; a plain local
  // array would be gone once the function returned.
  static constexpr auto kRows = std::to_array<Setting>({
      {var::kHostProc, kText, "/proc", AsSet<&Settings::host_proc>(), "Host proc file system"},
      {var::kHostSys, kText, "/sys", AsSet<&Settings::host_sys>(), "Host sys file system"},
      {var::kHostEtc, kText, "/etc", AsSet<&Settings::host_etc>(),
       "Host etc directory, read for the host name file"},
      {var::kHostname, kTrimmed, "", Into<&Settings::hostname>(),
       "Host name to show; otherwise the container id is shown"},
      {var::kIPv4, kTrimmed, "", Into<&Settings::ipv4>(),
       "IPv4 address to show; otherwise the bridge address is shown"},
  });
  return kRows;
}

}  // namespace keldra::cluster::hosts

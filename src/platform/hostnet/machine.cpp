/*
 * Ties each environment variable describing the machine to its MachineSettings field, with its
 * kind, default and help text, in one constant table that is handed out as a span.
 */
#include "platform/hostnet/machine.h"

#include <array>

#include "platform/envvars/names.h"
#include "platform/setup/envfile.h"

namespace keldra::platform::hostnet {

std::span<const settings::Setting> MachineSettingRows() {
  using namespace settings;
  using enum Type;
  using enum HelpSection;
  using setup::ConfigValues;
  namespace var = envvars;
  // Each user applies its own fallback to a tree left unset, so the trees are taken as set; the
  // defaults are what those fallbacks are.
  static constexpr auto kRows = std::to_array<Setting>({
      {var::kHostProc, kText, "/proc", AsSet<&MachineSettings::host_proc>(),
       "Host proc file system", kHost, "Default: \"/proc\""},
      {var::kHostSys, kText, "/sys", AsSet<&MachineSettings::host_sys>(), "Host sys file system",
       kHost, "Default: \"/sys\""},
      {var::kHostEtc, kText, "/etc", AsSet<&MachineSettings::host_etc>(),
       "Host etc directory, read for the host name file", kHost, "Example: \"/host/etc\""},
      {var::kHostRoot, kText, "", AsSet<&MachineSettings::host_root>(),
       "Host root file system, used for disk totals", kHost, "Example: \"/host\""},
      {var::kHostname, kTrimmed, "",
       Into<&MachineSettings::hostname>().InFile(&ConfigValues::KeldraHostname),
       "Host name to show; otherwise the container id is shown", kHost},
      {var::kIPv4, kTrimmed, "", Into<&MachineSettings::ipv4>().InFile(&ConfigValues::KeldraIPv4),
       "IPv4 address to show; otherwise the bridge address is shown", kHost},
  });
  // The table has static storage, so the span stays valid after the return and callers need not
  // copy it.
  return kRows;
}

}  // namespace keldra::platform::hostnet

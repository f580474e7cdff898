#pragma once

#include <span>
#include <string>

#include "platform/settings/row.h"

namespace keldra::platform::hostnet {

// What the operator says about this machine, as set: empty when not set. The server's start-up,
// the set-up wizard and the host registry all read it, so its variables have their one row here,
// below every user.
struct MachineSettings {
  // The host's trees seen from inside a container (HOST_PROC, HOST_SYS, HOST_ETC); when empty,
  // /proc, /sys and /etc are this machine's own.
  std::string host_proc;
  std::string host_sys;
  std::string host_etc;
  // HOST_ROOT: where the host's root file system is seen, for disk totals.
  std::string host_root;
  // KELDRA_HOSTNAME: the name this machine is listed under; blanks around do not count.
  std::string hostname;
  // KELDRA_IPV4: the address to report while the machine holds it; blanks around do not count.
  std::string ipv4;
};

// The rows that fill MachineSettings, in the order the help screen lists them.
std::span<const settings::Setting> MachineSettingRows();

}  // namespace keldra::platform::hostnet

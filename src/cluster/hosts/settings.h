#pragma once

#include <functional>
#include <string>

namespace keldra::cluster::hosts {

// What the operator says about this machine; empty when not set, and blanks around a value do not
// count.
struct Settings {
  // The host's trees seen from inside a container (HOST_PROC, HOST_SYS, HOST_ETC); when empty,
  // /proc, /sys and /etc are this machine's own.
  std::string host_proc;
  std::string host_sys;
  std::string host_etc;
  // KELDRA_HOSTNAME: the name this machine is listed under.
  std::string hostname;
  // KELDRA_IPV4: the address to report while the machine holds it.
  std::string ipv4;
};

// Filled by the configuration loader. The registry asks it at every collection and listing, so
// that it always sees the environment as it is then.
using SettingsSource = std::function<Settings()>;

}  // namespace keldra::cluster::hosts

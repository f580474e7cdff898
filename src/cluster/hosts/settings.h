#pragma once

#include <functional>
#include <span>
#include <string>

#include "platform/settings/row.h"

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

// Bound by the host registry's module over the live settings. The registry asks it at every
// collection and listing, so that it always sees the settings as they are then.
using SettingsSource = std::function<Settings()>;

// The rows that fill this record. The variables are the server's own (the collectors, the network
// view and the set-up wizard read them too), declared once in its table under the same type and
// default; these rows bind them into this record, so they join no table themselves.
std::span<const platform::settings::Setting> SettingRows();

}  // namespace keldra::cluster::hosts

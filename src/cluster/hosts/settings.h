#pragma once

#include <functional>

#include "platform/hostnet/machine.h"

namespace keldra::cluster::hosts {

// What the operator says about this machine: the server's own settings, read by the registry
// through their rows (platform::hostnet::MachineSettingRows); blanks around a value do not count.
using Settings = platform::hostnet::MachineSettings;

// Bound by the host registry's module over the live settings. The registry asks it at every
// collection and listing, so that it always sees the settings as they are then.
using SettingsSource = std::function<Settings()>;

}  // namespace keldra::cluster::hosts

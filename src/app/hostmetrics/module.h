#pragma once

#include <span>
#include <string>
#include <vector>

#include "module/entry.h"
#include "module/schema.h"
#include "platform/settings/row.h"

// The metric kinds of this process (CPU, memory, disks, networks, GPUs, sensors, Docker, …) and
// the one view of the machine's network they, the host registry and the certificate names share.
namespace keldra::app::hostmetrics {

// The proxies' configuration the kinds read for the routes they show.
struct Settings {
  // TRAEFIK_DYNAMIC_DIR: Traefik's dynamic configuration directories.
  std::vector<std::string> traefik_dirs;
  // NGINX_DYNAMIC_DIR: nginx's configuration directories.
  std::vector<std::string> nginx_dirs;
};
// Its rows: the proxies' directories, then the container kind's (metrics::docker::Settings).
std::span<const platform::settings::Setting> SettingRows();

// The tables it owns and the hand migrations that carry them forward, in the order they run;
// migrated before anything is built.
module::Schema Schema();

// Its place in the module list: its rows are the proxies' and the container kind's, and it
// declares the kinds' tables whose rows belong to a host. It provides the network view
// (platform::hostnet::View), the kinds (metrics::registry::Kinds) and the container kind's
// settings (metrics::docker::SettingsSource), and finds the collectors' roots and the host's
// trees the root provides.
module::Entry ModuleEntry();

}  // namespace keldra::app::hostmetrics

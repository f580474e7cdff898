#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "lib/log/logger.h"
#include "metrics/docker/settings.h"
#include "metrics/kind/descriptor.h"
#include "metrics/kind/hostfiles.h"
#include "module/module.h"
#include "module/schema.h"
#include "platform/hostnet/settings.h"
#include "platform/settings/row.h"

namespace keldra::db {
class Database;
}  // namespace keldra::db
namespace keldra::platform::hostnet {
class View;
}  // namespace keldra::platform::hostnet
namespace keldra::metrics::registry {
class Kinds;
}  // namespace keldra::metrics::registry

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

struct Deps {
  log::Logger logger;
  db::Database& db;
  // Where this machine's /proc and /sys are (the host's, inside a container).
  metrics::kind::Roots roots;
  // HOST_ROOT as configured: the host's root file system for the disk totals.
  std::string host_root;
  std::vector<std::string> traefik_dirs;
  std::vector<std::string> nginx_dirs;
  platform::hostnet::HostTreesSource host_network;
  // Whether the server runs in a container, asked at every look at the network.
  std::function<bool()> in_container;
  // The container kind's settings, asked again while the server runs.
  ::keldra::metrics::docker::SettingsSource docker;
};

class Module : public module::Module {
 public:
  explicit Module(const Deps& deps);
  ~Module() override;
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  platform::hostnet::View& Network() { return *network_; }
  // The kinds own their collectors, repositories and services.
  metrics::registry::Kinds& Kinds() { return *kinds_; }

 private:
  std::unique_ptr<platform::hostnet::View> network_;
  std::unique_ptr<metrics::registry::Kinds> kinds_;
};

// The tables it owns and the hand migrations that carry them forward, in the order they run;
// migrated before anything is built.
module::Schema Schema();

std::unique_ptr<Module> Build(const Deps& deps);

// Its place in the module list: its rows are the proxies' and the container kind's. It provides
// the network view (platform::hostnet::View), the kinds (metrics::registry::Kinds) and the
// container kind's settings (metrics::docker::SettingsSource), and finds the collectors' roots and
// the host's trees the root provides.
module::Entry ModuleEntry();

}  // namespace keldra::app::hostmetrics

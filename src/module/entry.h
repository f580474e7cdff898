#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/db/database.h"
#include "lib/db/schema.h"
#include "lib/log/logger.h"
#include "module/routes.h"
#include "module/schema.h"
#include "module/services.h"
#include "module/tasks.h"
#include "platform/settings/live.h"
#include "platform/settings/row.h"

// What a subsystem's module hands the composition root besides its services: its routes and its
// background tasks. The root keeps the modules in order; nothing here knows a subsystem, the
// host registry or the consensus layer: what a module needs of those it finds by type, and what
// it hands them (its replicated commands, its tables whose rows belong to a host) it contributes.
// A subsystem plugs in from its own folder through an `Entry` in the root's module list.
namespace keldra::module {

// What the server was started with that any subsystem may need, worked out once by the root.
struct Server {
  // The server's files: KELDRA_DATA_DIR, else /app/data inside a container, else ./data.
  std::string data_dir;
  // KELDRA_DATA_DIR as set; empty when it is not. Paths under it are written relative to it, so
  // that the settings file keeps following the data directory when that moves.
  std::string configured_data_dir;
  // Where this server hands its requests to the deployment controller: KELDRA_DATA_DIR, else
  // /app/data (the controller's place in its stack).
  std::string controller_data_dir;
  // The root under which the container and outside-orchestrator markers are looked for ("/";
  // a test points it at a fixture tree).
  std::string marker_root = "/";
  // "sqlite" or "postgres", and the file path or connection string.
  std::string db_type;
  std::string db_dsn;
  // HOST_ROOT as configured: where the host's root file system is seen (empty: this one).
  std::string host_root;
  // The process's start (uptime).
  std::chrono::steady_clock::time_point start_time;
  // The application context: work started from it ends when the server stops.
  Context app_ctx = Context::Background();
  // Whether the server runs in a container, and whether an outside orchestrator runs its stack;
  // asked again at each use.
  std::function<bool()> in_container;
  std::function<bool()> managed_externally;
  // The release number the server reports.
  std::string build_version;
  // Whether the sign-in cookies are marked Secure.
  bool cookie_secure = false;
  // The token secrets the server started with (empty before set-up).
  std::string jwt_secret;
  std::string refresh_secret;
  // This node's signing secret in force (the cluster's once adopted), and the start-up ones under
  // which older sealed data still opens.
  std::function<std::string()> signing_secret;
  std::function<std::vector<std::string>()> boot_secrets;
  // This node's cluster and node id while a cluster runs, else "standalone-<host>" and the
  // machine's stable name.
  std::function<std::pair<std::string, std::string>()> identity;
  // True while no cluster runs; otherwise once this node has applied its log up to the commit.
  std::function<bool()> caught_up;
  // A port the server's own stack publishes, and what it carries ("the dashboard").
  struct Port {
    std::int64_t number = 0;
    std::string what;
  };
  // Its HTTP port and its consensus ports, none of which a subsystem may take for itself.
  std::vector<Port> ports;
};

// What a module of the list is built from: the basics every subsystem may use. `config` is valid
// while the module is built; the rest as long as the module.
struct Basics {
  const log::Logger& logger;
  db::Database& db;
  // The variables of the module's settings rows as the server started with them.
  const platform::settings::Texts& config;
  // The same variables as the process environment held them before the .env file filled it in:
  // what a step of the service manager's that runs as root, and never reads that file, is told.
  const platform::settings::Texts& launch_config;
  // Where the module adds its background tasks: started once the server is ready, stopped in
  // reverse before the modules go.
  Tasks& tasks;
  const Server& server;
  // What the modules before this one provided; where it provides its own.
  Services& services;

  // The settings record that `rows` fill.
  template <class Record>
  Record Settings(std::span<const platform::settings::Setting> rows) const {
    return platform::settings::Read<Record>(rows, config);
  }

  // The settings record that `rows` fill, read again at every call, so that a settings change
  // made while the server runs reaches the next use (the root provides the live view).
  template <class Record>
  std::function<Record()> LiveSettings(std::span<const platform::settings::Setting> rows) const {
    return Find<const platform::settings::Live>().Source<Record>(rows);
  }

  // The service an earlier module (or the root) provided for `T`. Its absence is a fault in the
  // list's order, found at the first start: the server stops and names the type.
  template <class T>
  T& Find() const {
    T* found = services.Find<T>();
    if (found == nullptr) {
      logger.Fatal("module list: a module needs a service that no module before it provides",
                   {{"wanted by", __PRETTY_FUNCTION__}});
    }
    return *found;
  }

  template <class T>
  void Provide(T& service) const {
    services.Provide<T>(service);
  }

  template <class T>
  void Contribute(T value) const {
    services.Contribute<T>(std::move(value));
  }
};

// A module of the list, once built: it owns its services and hands out its routes, which may be
// empty.
class Module {
 public:
  virtual ~Module() = default;
  virtual module::Routes Routes() { return {}; }
};

// Built modules, owned in build order and destroyed in reverse: a module goes before those it
// uses, and what it provided is taken back before it goes, so that a late call finds nothing
// rather than a module destroyed.
class Built {
 public:
  explicit Built(Services& services) : services_(services) {}
  Built(const Built&) = delete;
  Built& operator=(const Built&) = delete;
  ~Built();

  // Builds a module through `build`, what it provides while built marked as its own. Fails,
  // naming both providers, when it provides a type that one before it provided already.
  Status Add(const std::function<std::unique_ptr<Module>()>& build);
  auto begin() const { return modules_.begin(); }
  auto end() const { return modules_.end(); }

 private:
  Services& services_;
  std::vector<std::unique_ptr<Module>> modules_;
  std::vector<Services::Provider> providers_;
};

// An address a subsystem's settings make the server listen on, and what it carries ("the
// cluster's Raft traffic").
struct Listen {
  std::string address;
  std::string what;
};

// Where an entry contributes before anything is built, for a subsystem early in the list that
// works through what those after it own (the tables whose rows go with a removed host, which the
// host registry takes): the modules find them as `Services::Contributions<T>()`, in list order.
class Declare {
 public:
  explicit Declare(Services& services) : services_(services) {}

  // Adds each of `values` to the `T`s contributed.
  template <class T>
  void Contribute(std::vector<T> values) const {
    for (T& value : values) services_.Contribute<T>(std::move(value));
  }

 private:
  Services& services_;
};

// A subsystem in the module list: what it declares before anything is built, and how it is
// built. Its schema is brought up to date in list order, its rows join the one settings table in
// list order, and it is built in list order. Only `build` is required.
struct Entry {
  // What a failure to make or update its tables is wrapped in ("failed to migrate memos"); a
  // failure always stops start-up, under this text when the entry names none.
  const char* migrate_failure = "failed to migrate a listed module";
  std::vector<db::Table> (*tables)() = nullptr;
  // Its schema steps in the order they run, for a subsystem whose tables need hand migrations
  // (run before `tables`).
  std::vector<SchemaStep> (*schema)() = nullptr;
  std::span<const platform::settings::Setting> (*settings)() = nullptr;
  // Its tables that a database switch carries, each after the tables its rows refer to.
  std::vector<CarriedTable> (*carried)() = nullptr;
  // What it contributes to the subsystems before anything is built (its tables whose rows belong
  // to a host: they go with a removed host and follow a merged one by the rule each declares,
  // worked through in list order).
  void (*declare)(const Declare& to) = nullptr;
  // Refuses a start on settings the subsystem cannot run with, the reason naming the variables;
  // asked once the configuration is loaded, before anything is opened.
  Status (*check)(const platform::settings::Texts& config) = nullptr;
  // The addresses its settings make the server listen on beside its HTTP port: ports the
  // server's own stack publishes, which no subsystem may take for itself.
  std::vector<Listen> (*listens)(const platform::settings::Texts& config) = nullptr;
  std::unique_ptr<Module> (*build)(const Basics& basics) = nullptr;
};

// Runs each entry's `declare`, in order, into `services`.
void DeclareAll(std::span<const Entry> entries, Services& services);

}  // namespace keldra::module

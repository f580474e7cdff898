#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include "api/middleware/guards.h"
#include "lib/base/clock.h"
#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/db/database.h"
#include "lib/db/schema.h"
#include "lib/http/router.h"
#include "lib/log/logger.h"
#include "platform/settings/live.h"
#include "platform/settings/row.h"

// What a subsystem's module hands the composition root besides its services: its routes and its
// background tasks. The root keeps the modules in order; nothing here knows a subsystem, the
// host registry or the consensus layer: what a module needs of those it finds by type, and what
// it hands them (its replicated commands, its tables whose rows belong to a host) it contributes.
// A subsystem plugs in from its own folder through an `Entry` in the root's module list.
namespace keldra::module {

// What a route registration is given: the engine's root (for the few routes outside the API
// prefix), the API group, and the access classes every subsystem shares.
struct Web {
  http::Router& root;
  const http::RouteGroup& api;
  const api::middleware::Guards& guards;
};
using Routes = std::function<void(const Web&)>;

// A background task. `start` returns promptly (the work runs on threads of its own and ends
// with the context or with `stop`); `stop` may be empty and waits for the work to end.
struct Task {
  std::string name;
  std::function<void(const Context&)> start;
  std::function<void()> stop;
};

// The tasks of all modules: started in the order they were added, stopped in reverse, each
// stopped once; those still running stop when the list goes.
class Tasks {
 public:
  Tasks() = default;
  Tasks(const Tasks&) = delete;
  Tasks& operator=(const Tasks&) = delete;
  ~Tasks() { Stop(); }

  void Add(Task task) { tasks_.push_back(std::move(task)); }
  void Add(std::vector<Task> tasks) {
    for (auto& t : tasks) Add(std::move(t));
  }
  // Starts the tasks not started yet.
  void Start(const Context& ctx);
  // Stops the started tasks, the last started first.
  void Stop();

 private:
  std::vector<Task> tasks_;
  std::size_t started_ = 0;
};

// The repositories a module's appliers write through: one per command clock, kept as long as the
// module, since a replaced state machine may still be finishing an entry with the previous one.
template <typename T>
class PerClock {
 public:
  // The one built for this clock, made by `make(clock)` the first time. Its own lock: the
  // activation asks while it holds the activation lock.
  template <typename Make>
  T& Get(const Clock& clock, Make make) {
    std::lock_guard lock(mu_);
    for (const auto& [c, item] : items_) {
      if (c == &clock) return *item;
    }
    std::unique_ptr<T> item = make(clock);
    T& ref = *item;
    items_.emplace_back(&clock, std::move(item));
    return ref;
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<const Clock*, std::unique_ptr<T>>> items_;
};

// The services the modules hand one another, one per type. A module provides what it owns while
// it is built and finds what the modules before it provided, so the list's order is the order of
// use; the composition root provides the server's own services first. A service is found until
// its provider goes (`Built` takes a module's back before the module is destroyed).
class Services {
 public:
  // Who provides: the root (0) or a module being built (`Begin`).
  using Provider = std::size_t;
  static constexpr Provider kRoot = 0;

  Services() = default;
  Services(const Services&) = delete;
  Services& operator=(const Services&) = delete;

  // Makes `service` the one found for `T`. A provider may renew its own (a router mounted again);
  // a second provider of the same type is a fault in the list (`Conflict`): the first one stays,
  // since the modules built in between already hold it.
  template <class T>
  void Provide(T& service) {
    std::lock_guard lock(mu_);
    for (Item& item : items_) {
      if (item.key != &kKey<T>) continue;
      if (item.provider == current_) {
        item.service = Pointer(service);
      } else if (!conflict_) {
        conflict_ = Clash{.type = &typeid(T), .first = item.provider, .second = current_};
      }
      return;
    }
    items_.push_back(
        {.key = &kKey<T>, .service = Pointer(service), .type = &typeid(T), .provider = current_});
  }

  // The service provided for `T`, or null when none has been (yet), or its provider has gone.
  template <class T>
  T* Find() const {
    std::lock_guard lock(mu_);
    for (const Item& item : items_) {
      if (item.key == &kKey<T>) return static_cast<T*>(item.service);
    }
    return nullptr;
  }

  // Provides `value`, kept as long as the services: for a record the provider has no home for.
  template <class T>
  void Keep(T value) {
    auto owned = std::make_shared<std::remove_const_t<T>>(std::move(value));
    {
      std::lock_guard lock(mu_);
      kept_.push_back(owned);
    }
    Provide<T>(*owned);
  }

  // Takes back what was provided for `T`: it is found no more (its provider is going).
  template <class T>
  void Withdraw() {
    std::lock_guard lock(mu_);
    std::erase_if(items_, [](const Item& item) { return item.key == &kKey<T>; });
  }

  // What is provided from now on comes from a new provider, until `End`: a module being built.
  Provider Begin();
  // Names the provider that `Begin` started (the module built) and hands back to the root.
  void End(Provider provider, std::string name);
  // Takes back everything `provider` provided and contributed: it is going.
  void WithdrawFrom(Provider provider);
  // The first type that two providers provided, naming both; Ok when there is none.
  Status Conflict() const;

  // Adds `value` to the `T`s that modules contribute: for what several modules each bring to one
  // user (the members each subsystem adds to the metric batch, the replicated commands), where
  // one service per type will not do. Kept until its contributor goes, as what it provides is.
  template <class T>
  void Contribute(T value) {
    auto owned = std::make_shared<const T>(std::move(value));
    std::lock_guard lock(mu_);
    contributed_.push_back({.key = &kKey<T>, .value = std::move(owned), .provider = current_});
  }

  // Every `T` contributed so far, in the order contributed.
  template <class T>
  std::vector<T> Contributions() const {
    std::lock_guard lock(mu_);
    std::vector<T> out;
    for (const Contributed& c : contributed_) {
      if (c.key == &kKey<T>) out.push_back(*static_cast<const T*>(c.value.get()));
    }
    return out;
  }

  // For the rare use of a module built later (a call that only runs once the server is up): the
  // service as it is at the time of the call, null while none is provided.
  template <class T>
  std::function<T*()> Later() const {
    return [this] { return Find<T>(); };
  }

 private:
  template <class T>
  static constexpr char kKey = 0;
  template <class T>
  static void* Pointer(T& service) {
    return const_cast<std::remove_const_t<T>*>(&service);
  }
  struct Item {
    const void* key;
    void* service;
    const std::type_info* type;
    Provider provider;
  };
  struct Contributed {
    const void* key;
    std::shared_ptr<const void> value;
    Provider provider;
  };
  struct Clash {
    const std::type_info* type;
    Provider first;
    Provider second;
  };
  std::string NameOf(Provider provider) const;

  mutable std::mutex mu_;
  std::vector<Item> items_;
  std::vector<std::shared_ptr<void>> kept_;
  std::vector<Contributed> contributed_;
  Provider current_ = kRoot;
  Provider last_ = kRoot;
  // The providers' names by number, the root's first.
  std::vector<std::string> names_{"the composition root"};
  std::optional<Clash> conflict_;
};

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

// One step of bringing the schema up to date: a subsystem's tables, or a hand migration that
// carries an older database forward. Every step is safe to repeat.
struct SchemaStep {
  // The message the step's failure is wrapped in; empty for a step whose outcome is ignored.
  const char* failure;
  std::function<Status(db::Session&)> run;
};

// A table of a subsystem's own that a switch to another database carries along (accounts,
// cluster-wide configuration), where the rest starts afresh in the new database.
struct CarriedTable {
  std::string name;
  // A carried table this one's rows refer to, if any: a dump that replaces that table but does
  // not bring this one empties this one too, for its rows would name rows that are gone.
  std::string follows;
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

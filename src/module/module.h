#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "api/middleware/guards.h"
#include "cluster/raft/command_registry.h"
#include "cluster/raft/replicator.h"
#include "lib/base/clock.h"
#include "lib/base/context.h"
#include "lib/db/database.h"
#include "lib/db/schema.h"
#include "lib/http/router.h"
#include "lib/log/logger.h"
#include "platform/settings/row.h"

// What a subsystem's module hands the composition root besides its services: its routes, its
// background tasks and its replicated commands. The root keeps the modules in order; nothing
// here knows a subsystem. A subsystem that needs only the basics below plugs in from its own
// folder through an `Entry` in the root's module list.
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

// A module's replicated commands (their appliers, federation declarations and snapshot tables),
// registered each time the consensus layer turns on. The appliers' repositories stamp rows with
// `env.Clock`, so that every node stores the same times of change.
using Commands =
    std::function<Status(cluster::raft::CommandRegistry&, const cluster::raft::ApplierEnv&)>;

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

// What a module of the list is built from: the basics every subsystem may use. `config` is valid
// while the module is built; the rest as long as the module.
struct Basics {
  const log::Logger& logger;
  db::Database& db;
  // The consensus layer as every module sees it (off until the cluster is switched on).
  cluster::raft::Replicator& replicator;
  // The variables of the module's settings rows as the server started with them.
  const platform::settings::Texts& config;
  // Where the module adds its background tasks: started once the server is ready, stopped in
  // reverse before the modules go.
  Tasks& tasks;

  // The settings record that `rows` fill.
  template <class Record>
  Record Settings(std::span<const platform::settings::Setting> rows) const {
    return platform::settings::Read<Record>(rows, config);
  }
};

// A module of the list, once built: it owns its services and hands out its routes and its
// replicated commands, either of which may be empty.
class Module {
 public:
  virtual ~Module() = default;
  virtual module::Routes Routes() { return {}; }
  virtual module::Commands Commands() { return {}; }
};

// A subsystem in the module list: what it declares before anything is built, and how it is
// built. Its tables are made and brought up to date after the other modules' tables, its rows
// join the one settings table after the others', and it is built after the other modules, in
// list order. Only `build` is required.
struct Entry {
  // What a failure to make or update its tables is wrapped in ("failed to migrate memos"); a
  // failure always stops start-up, under this text when the entry names none.
  const char* migrate_failure = "failed to migrate a listed module";
  std::vector<db::Table> (*tables)() = nullptr;
  std::span<const platform::settings::Setting> (*settings)() = nullptr;
  std::unique_ptr<Module> (*build)(const Basics& basics) = nullptr;
};

}  // namespace keldra::module

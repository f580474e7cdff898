// What the gateway's benchmarks share: a fresh SQLite store of the gateway's tables and the
// process's own memory figures.
#pragma once

#include <fmt/format.h>

#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "gateway/model/repository.h"
#include "lib/db/database.h"
#include "lib/db/schema.h"

namespace keldra::bench {

struct GatewayStore {
  std::unique_ptr<db::Database> db;
  std::unique_ptr<gateway::Repository> routes;
  std::unique_ptr<gateway::BlockRepository> blocks;
};

// The routes and blocks tables in a new SQLite file at `path`; nothing (and a line on stderr)
// when it cannot be made.
inline std::optional<GatewayStore> OpenGatewayStore(const std::string& path) {
  auto db = db::Database::OpenSQLite(path);
  if (!db || !db::AutoMigrate(**db, gateway::RoutesTable()) ||
      !db::AutoMigrate(**db, gateway::BlocksTable())) {
    fmt::print(stderr, "cannot open the database {}\n", path);
    return std::nullopt;
  }
  GatewayStore store{.db = std::move(*db)};
  store.routes = gateway::NewRepository(*store.db);
  store.blocks = gateway::NewBlockRepository(*store.db);
  return store;
}

// VmRSS or VmHWM of this process in MiB.
inline double StatusMiB(std::string_view key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key)) return std::stod(line.substr(key.size() + 1)) / 1024.0;
  }
  return 0;
}

}  // namespace keldra::bench

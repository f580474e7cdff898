#pragma once

#include "app/config/config.h"
#include "testing/temp_dir.h"

namespace keldra::testing {

// The configuration of a container on a throw-away SQLite file in `dir`: its token secrets set,
// its files (the consensus layer's too) below `dir`, and no container markers under the root it
// looks for them in (the build machine may itself be a container).
inline app::config::Config ContainerConfig(const TempDir& dir) {
  app::config::Config cfg;
  cfg.Database.DSN = dir.Join("stats.db");
  cfg.JWTSecret = "access-secret";
  cfg.RefreshSecret = "refresh-secret";
  cfg.DataDir = dir.Join("data");
  cfg.MarkerRoot = dir.Path();
  cfg.ModuleSettings = {{"RAFT_DATA_DIR", dir.Join("raft")}};
  return cfg;
}

}  // namespace keldra::testing

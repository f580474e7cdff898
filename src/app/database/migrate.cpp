#include "app/database/migrate.h"

#include <functional>

#include "app/database/schema_tables.h"

namespace keldra::app::database {

namespace {

Status AutoMigrateAll(db::Session& s, const std::vector<db::Table>& tables) {
  for (const db::Table& table : tables) {
    if (auto st = db::AutoMigrate(s, table); !st) return st;
  }
  return Ok();
}

struct Step {
  // The message the step's failure is wrapped in; empty for a step whose outcome is ignored.
  const char* failure;
  std::function<Status(db::Session&)> run;
};

std::function<Status(db::Session&)> Tables(std::function<std::vector<db::Table>()> tables) {
  return [tables = std::move(tables)](db::Session& s) { return AutoMigrateAll(s, tables()); };
}

}  // namespace

Status Migrate(db::Database& db) {
  // The order matters: the hand migrations expect the tables of the steps before them, and a
  // later subsystem's tables may refer to earlier ones.
  const Step steps[] = {
      {"failed to drop legacy docker_container_entities", hand::DropLegacyDockerContainerEntities},
      {"failed to migrate historical metrics", Tables(HistoricalMetricTables)},
      {"failed to migrate metric composite primary keys", hand::MigrateMetricCompositePKs},
      {"failed to store metric rows by host",
       [](db::Session& s) { return hand::ClusterMetricTables(s, HistoricalMetricTables()); }},
      {"failed to relax hosts.name unique index", hand::RelaxHostsNameUniqueIndex},
      {"failed to migrate users", Tables(UserTables)},
      {"failed to migrate refresh tokens", Tables(RefreshTokenTables)},
      {"failed to migrate connectors", Tables(ConnectorTables)},
      {"failed to migrate app icon cache", Tables(IconCacheTables)},
      {"failed to migrate netbird snapshots", Tables(NetBirdTables)},
      {"failed to migrate application backup runs", Tables(AppBackupTables)},
      {"",
       [](db::Session& s) {
         hand::BackfillInvitationEmail(s);
         return Ok();
       }},
      {"failed to migrate user invitations", Tables(InvitationTables)},
      {"failed to migrate raft cluster tables", Tables(RaftClusterTables)},
      {"failed to rename gateway_blocks.c_id_r", hand::RenameGatewayBlockCIDR},
      {"failed to migrate gateway routes", Tables(GatewayTables)},
      {"failed to migrate raft bridge tables", Tables(BridgeTables)},
  };
  // One session for the whole migration: with SQLite it is the only connection anyway.
  return db.With([&](db::Session& s) -> Status {
    for (const Step& step : steps) {
      auto st = step.run(s);
      if (!st && step.failure[0] != '\0') return Fail(Wrap(step.failure, st.error()));
    }
    return Ok();
  });
}

}  // namespace keldra::app::database

/*
 * Prepares an existing container table for migration. Both steps look at the live database first
 * and succeed without touching it when there is nothing to do, so they can run at each start.
 */
#include "metrics/docker/schema.h"

#include "lib/db/rebuild.h"
#include "lib/db/schema.h"
#include "metrics/docker/entities.h"

namespace keldra::metrics::docker {

Status DropLegacyDockerContainerEntities(db::Session& s) {
  auto exists = db::TableExists(s, kContainersTable);
  if (!exists) return Fail(exists.error());
  if (!*exists) return Ok();
  auto has_host = db::HasColumn(s, kContainersTable, "host_id");
  if (!has_host) return Fail(has_host.error());
  if (*has_host) return Ok();
  // The stored rows go with the table; they are not copied over.
  return s.Exec("DROP TABLE " + db::Quote(kContainersTable));
}

Status DropContainerForeignKey(db::Session& s) {
  if (s.IsPostgres()) {
    return s.Exec(
        // Only this schema's table: another schema on the same server (another server's
        // tables, say) may hold a constraint of the same name.
        "DO $$ BEGIN IF EXISTS (SELECT 1 FROM pg_constraint con JOIN pg_class rel ON rel.oid = "
        "con.conrelid JOIN pg_namespace nsp ON nsp.oid = rel.relnamespace WHERE con.conname = "
        "'fk_docker_metrics_containers' AND rel.relname = 'docker_container_entities' AND "
        "nsp.nspname = current_schema()) THEN ALTER TABLE docker_container_entities DROP "
        "CONSTRAINT fk_docker_metrics_containers; END IF; END $$");
  }
  auto exists = db::TableExists(s, kContainersTable);
  if (!exists) return Fail(exists.error());
  if (!*exists) return Ok();
  long long fks = 0;
  try {
    s.Sql() << "SELECT count(*) FROM pragma_foreign_key_list('docker_container_entities')",
        soci::into(fks);
  } catch (const std::exception& e) {
    return Fail(db::TranslateException(e));
  }
  if (fks == 0) return Ok();
  // SQLite cannot drop a foreign key in place, so the table is made anew from the columns it has
  // now.
  auto cols = db::Columns(s, kContainersTable);
  if (!cols) return Fail(cols.error());
  return db::RebuildSQLite(
      s, std::string(kContainersTable), *cols, {"id", "metric_timestamp"},
      [](const db::ColumnInfo& c) { return c.not_null; },
      [](const db::ColumnInfo& c) { return db::Quote(c.name); });
}

}  // namespace keldra::metrics::docker

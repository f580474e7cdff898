/*
 * Replaces whatever index or constraint holds the name idx_hosts_name with a plain index, stopping
 * at the first statement that fails.
 */
#include "cluster/hosts/schema.h"

#include "cluster/hosts/entities.h"
#include "lib/db/schema.h"

namespace keldra::cluster::hosts {

Status RelaxHostsNameUniqueIndex(db::Session& s) {
  auto exists = db::TableExists(s, Host::TableName());
  if (!exists) return Fail(exists.error());
  // Without a hosts table the CREATE INDEX below would fail, so this counts as success.
  if (!*exists) return Ok();
  if (s.IsPostgres()) {
    // Older releases declared the uniqueness as a table constraint, which DROP INDEX cannot remove.
    if (auto st = s.Exec(
            "DO $$ BEGIN IF EXISTS (SELECT 1 FROM pg_constraint con JOIN pg_class rel ON rel.oid "
            "= con.conrelid JOIN pg_namespace nsp ON nsp.oid = rel.relnamespace WHERE con.conname "
            "= 'idx_hosts_name' AND rel.relname = 'hosts' AND nsp.nspname = current_schema()) "
            "THEN ALTER TABLE hosts DROP CONSTRAINT idx_hosts_name; END IF; END $$");
        !st) {
      return Fail(Wrap("drop idx_hosts_name constraint", st.error()));
    }
  }
  // The drop must come first: the old unique index has the same name, and CREATE INDEX IF NOT
  // EXISTS would find it and leave it unique. A repeated run drops and rebuilds the plain index.
  if (auto st = s.Exec("DROP INDEX IF EXISTS idx_hosts_name"); !st) {
    return Fail(Wrap("drop idx_hosts_name", st.error()));
  }
  if (auto st = s.Exec("CREATE INDEX IF NOT EXISTS idx_hosts_name ON hosts (name)"); !st) {
    return Fail(Wrap("create idx_hosts_name", st.error()));
  }
  return Ok();
}

}  // namespace keldra::cluster::hosts

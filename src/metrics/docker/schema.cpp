#include "metrics/docker/schema.h"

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
  return s.Exec("DROP TABLE " + db::Quote(kContainersTable));
}

}  // namespace keldra::metrics::docker

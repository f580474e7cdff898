/*
 * Looks up the table and both column names first, so the one statement that changes the database
 * runs for a single combination of answers.
 */
#include "gateway/model/schema.h"

#include <string>

#include "gateway/model/entities.h"
#include "lib/db/schema.h"

namespace keldra::gateway {

Status RenameGatewayBlockCIDR(db::Session& s) {
  constexpr std::string_view table = Block::TableName();
  auto exists = db::TableExists(s, table);
  if (!exists) return Fail(exists.error());
  if (!*exists) return Ok();
  auto old_col = db::HasColumn(s, table, "c_id_r");
  if (!old_col) return Fail(old_col.error());
  auto new_col = db::HasColumn(s, table, "cidr");
  if (!new_col) return Fail(new_col.error());
  // With both columns present the rename would fail on the duplicate name.
  if (!*old_col || *new_col) return Ok();
  return s.Exec("ALTER TABLE " + db::Quote(table) + " RENAME COLUMN c_id_r TO cidr");
}

}  // namespace keldra::gateway

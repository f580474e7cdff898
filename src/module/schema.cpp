/*
 * Packs a table list into a step that migrates nothing until it is run.
 */
#include "module/schema.h"

namespace keldra::module {

SchemaStep TablesStep(const char* failure, std::vector<db::Table> tables) {
  return {failure, [tables = std::move(tables)](db::Session& s) -> Status {
            for (const db::Table& table : tables) {
              // The first failure ends the step; tables later in the list are not attempted.
              if (auto st = db::AutoMigrate(s, table); !st) return st;
            }
            return Ok();
          }};
}

}  // namespace keldra::module

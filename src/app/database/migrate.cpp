#include "app/database/migrate.h"

namespace keldra::app::database {

Status Migrate(db::Database& db, const Schema& steps) {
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

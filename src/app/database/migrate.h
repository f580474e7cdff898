#pragma once

#include <functional>
#include <string>
#include <vector>

#include "lib/base/result.h"
#include "lib/db/database.h"
#include "lib/db/schema.h"
#include "module/schema.h"

namespace keldra::app::database {

// One step of the schema migration (a subsystem's tables, or a hand migration that carries an
// older database forward), as the subsystems declare theirs.
using Step = module::SchemaStep;
using Schema = module::Schema;
using module::TablesStep;

// Brings the schema of a freshly opened database up to date, running `steps` in order in one
// session: the hand migrations expect the tables of the steps before them, and a later
// subsystem's tables may refer to earlier ones. Returns the first failing step's error; later
// steps do not run.
Status Migrate(db::Database& db, const Schema& steps);

}  // namespace keldra::app::database

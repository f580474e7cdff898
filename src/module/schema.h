#pragma once

#include <functional>
#include <string>
#include <vector>

#include "lib/base/result.h"
#include "lib/db/database.h"
#include "lib/db/schema.h"

// How a subsystem declares its schema: the steps its entry's `schema` returns.
namespace keldra::module {

// One step of bringing the schema up to date: a subsystem's tables, or a hand migration that
// carries an older database forward. Every step is safe to repeat.
struct SchemaStep {
  // The message the step's failure is wrapped in; empty for a step whose outcome is ignored.
  const char* failure;
  std::function<Status(db::Session&)> run;
};

// A table of a subsystem's own that a switch to another database carries along (accounts,
// cluster-wide configuration), where the rest starts afresh in the new database.
struct CarriedTable {
  std::string name;
  // A carried table this one's rows refer to, if any: a dump that replaces that table but does
  // not bring this one empties this one too, for its rows would name rows that are gone.
  std::string follows;
};

// A subsystem's schema steps, in the order they run.
using Schema = std::vector<SchemaStep>;

// A step that creates `tables` and adds what they lack.
SchemaStep TablesStep(const char* failure, std::vector<db::Table> tables);

}  // namespace keldra::module

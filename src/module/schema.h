#pragma once

#include <vector>

#include "lib/db/schema.h"
#include "module/module.h"

// How a subsystem declares its schema: the steps its entry's `schema` returns.
namespace keldra::module {

// A subsystem's schema steps, in the order they run.
using Schema = std::vector<SchemaStep>;

// A step that creates `tables` and adds what they lack.
SchemaStep TablesStep(const char* failure, std::vector<db::Table> tables);

}  // namespace keldra::module

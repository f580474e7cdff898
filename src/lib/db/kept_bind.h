#pragma once

#include "lib/db/sqlite_query.h"

// Values a kept SQLite statement binds besides integers and text: for writes whose values follow
// from a record, where an empty optional is NULL and a real is a double.
namespace keldra::db {

// Binds a real to the named parameter (":name"); a name the statement lacks throws.
void BindReal(SQLiteQuery& q, const char* name, double value);
// Binds SQL NULL to the named parameter; a name the statement lacks throws.
void BindNull(SQLiteQuery& q, const char* name);

}  // namespace keldra::db

#pragma once

#include <soci/soci.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base/result.h"
#include "lib/db/sqlite_query.h"
#include "lib/db/time.h"

namespace keldra::db {

// Typed reads of a result row that work the same on both dialects, whatever type the backend
// reports for the column (SQLite reports expressions and pragmas as text; PostgreSQL reports
// booleans as "t"/"f"). A NULL reads as absent, or as the zero value in the
// non-optional forms. Conversions that cannot succeed throw soci::soci_error, which the
// surrounding Database::With turns into an error value.
std::optional<long long> OptInt(const soci::row& r, std::string_view column);
std::optional<double> OptReal(const soci::row& r, std::string_view column);
std::optional<std::string> OptText(const soci::row& r, std::string_view column);
std::optional<bool> OptBool(const soci::row& r, std::string_view column);
std::optional<TimePoint> OptTime(const soci::row& r, std::string_view column);

long long Int(const soci::row& r, std::string_view column);
double Real(const soci::row& r, std::string_view column);
std::string Text(const soci::row& r, std::string_view column);
bool Bool(const soci::row& r, std::string_view column);
TimePoint Time(const soci::row& r, std::string_view column);

// The same reads of the column at `index`, for readers that listed the columns of the SELECT
// themselves and so know where each one is: no name is looked up. `column` only names it in
// errors.
bool IsNull(const soci::row& r, std::size_t index);
// Text read as a number the way every reader above reads it ("t"/"true" and "f"/"false" as 1 and
// 0, a decimal rounded to the nearest integer); anything else throws soci::soci_error.
long long IntFromText(std::string_view text, std::string_view column);
// Throws the error of every reader: the column's value cannot be read as `what`.
[[noreturn]] void BadColumn(std::string_view column, std::string_view what);
double RealFromText(std::string_view text, std::string_view column);
std::optional<long long> OptInt(const soci::row& r, std::size_t index, std::string_view column);
std::optional<double> OptReal(const soci::row& r, std::size_t index, std::string_view column);
std::optional<std::string> OptText(const soci::row& r, std::size_t index, std::string_view column);

}  // namespace keldra::db

/*
 * Turns the cells of a SOCI row into C++ values, whatever type the driver reports for them. A read
 * by name finds the position through IndexOf and passes it to the read by position, which tests
 * for NULL and then switches on the reported type. Booleans and times are built on the integer
 * read, and the plain forms on the optional ones. The only state kept between calls is IndexOf's
 * per-thread guess at the next column.
 */
#include "lib/db/row.h"

#include <charconv>
#include <cmath>

#include "lib/base/strings.h"

namespace keldra::db {

namespace {

std::size_t IndexOf(const soci::row& r, std::string_view column) {
  // Readers ask for the columns in the order the SELECT lists them, once for each of thousands of
  // rows, and every name comparison copies the name (the library hands it out by value): try the
  // column after the one found last before searching.
  thread_local std::size_t next = 0;
  // The guess is shared by all results read on the thread, so it counts only if it is in range and
  // the name matches. With columns a, b, c read in order, a leaves it at 1 and b is found there at
  // once; after c it is 3, so the next row's a fails the range test and is found by the search at
  // 0.
  if (next < r.size() && r.get_properties(next).get_name() == column) return next++;
  for (std::size_t i = 0; i < r.size(); ++i) {
    if (r.get_properties(i).get_name() == column) {
      next = i + 1;
      return i;
    }
  }
  // PostgreSQL lower-cases unquoted names; so do we when asking.
  std::string lower = strings::ToLower(column);
  // Runs only after the exact search failed, so an exact match wins over one that differs in case.
  // It leaves `next` alone.
  for (std::size_t i = 0; i < r.size(); ++i) {
    if (strings::ToLower(r.get_properties(i).get_name()) == lower) return i;
  }
  throw soci::soci_error("column not in result: " + std::string(column));
}

}  // namespace

// Never returns, which is why the readers can end in a call to it without a return value.
void BadColumn(std::string_view column, std::string_view what) {
  throw soci::soci_error("column " + std::string(column) + ": cannot read " + std::string(what));
}

long long IntFromText(std::string_view s, std::string_view column) {
  if (s == "t" || s == "true") return 1;
  if (s == "f" || s == "false") return 0;
  long long v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars stops at the first character it cannot use, so success alone is not enough: "2.5"
  // parses as 2 and ends at the point. Only text used up to its end counts; "2.5" goes on to the
  // real parse and rounds to 3, while "12x" fails both and throws.
  if (ec == std::errc() && end == s.data() + s.size()) return v;
  double d = 0;
  auto [dend, dec] = std::from_chars(s.data(), s.data() + s.size(), d);
  if (dec == std::errc() && dend == s.data() + s.size()) return std::llround(d);
  BadColumn(column, "an integer from \"" + std::string(s) + "\"");
}

double RealFromText(std::string_view s, std::string_view column) {
  double d = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
  if (ec == std::errc() && end == s.data() + s.size()) return d;
  BadColumn(column, "a number from \"" + std::string(s) + "\"");
}

std::optional<long long> OptInt(const soci::row& r, std::string_view column) {
  return OptInt(r, IndexOf(r, column), column);
}

bool IsNull(const soci::row& r, std::size_t i) { return r.get_indicator(i) == soci::i_null; }

std::optional<long long> OptInt(const soci::row& r, std::size_t i, std::string_view column) {
  // Must come before any get, which throws on a NULL cell.
  if (r.get_indicator(i) == soci::i_null) return std::nullopt;
  switch (r.get_properties(i).get_data_type()) {
    case soci::dt_integer:
      return r.get<int>(i);
    case soci::dt_long_long:
      return r.get<long long>(i);
    case soci::dt_unsigned_long_long:
      return static_cast<long long>(r.get<unsigned long long>(i));
    case soci::dt_double:
      return std::llround(r.get<double>(i));
    case soci::dt_string:
      return IntFromText(r.get<std::string>(i), column);
    default:
      BadColumn(column, "an integer");
  }
}

std::optional<double> OptReal(const soci::row& r, std::string_view column) {
  return OptReal(r, IndexOf(r, column), column);
}

std::optional<double> OptReal(const soci::row& r, std::size_t i, std::string_view column) {
  if (r.get_indicator(i) == soci::i_null) return std::nullopt;
  switch (r.get_properties(i).get_data_type()) {
    case soci::dt_double:
      return r.get<double>(i);
    case soci::dt_integer:
      return r.get<int>(i);
    case soci::dt_long_long:
      // A double holds integers exactly only up to 2^53; larger ones may be rounded.
      return static_cast<double>(r.get<long long>(i));
    case soci::dt_unsigned_long_long:
      return static_cast<double>(r.get<unsigned long long>(i));
    case soci::dt_string:
      return RealFromText(r.get<std::string>(i), column);
    default:
      BadColumn(column, "a number");
  }
}

std::optional<std::string> OptText(const soci::row& r, std::string_view column) {
  return OptText(r, IndexOf(r, column), column);
}

std::optional<std::string> OptText(const soci::row& r, std::size_t i, std::string_view column) {
  if (r.get_indicator(i) == soci::i_null) return std::nullopt;
  switch (r.get_properties(i).get_data_type()) {
    case soci::dt_string:
      return r.get<std::string>(i);
    case soci::dt_integer:
      return std::to_string(r.get<int>(i));
    case soci::dt_long_long:
      return std::to_string(r.get<long long>(i));
    case soci::dt_unsigned_long_long:
      return std::to_string(r.get<unsigned long long>(i));
    case soci::dt_double:
      // Writes the shortest digits that read back as the same double, so 0.1 stays 0.1.
      return fmt::format("{}", r.get<double>(i));
    default:
      BadColumn(column, "text");
  }
}

std::optional<bool> OptBool(const soci::row& r, std::string_view column) {
  auto v = OptInt(r, column);
  if (!v) return std::nullopt;
  // The value has already been rounded to an integer here: a real 0.4 reads as false, 0.5 as true.
  return *v != 0;
}

std::optional<TimePoint> OptTime(const soci::row& r, std::string_view column) {
  auto v = OptInt(r, column);
  if (!v) return std::nullopt;
  return FromStoredTime(*v);
}

long long Int(const soci::row& r, std::string_view column) { return OptInt(r, column).value_or(0); }
double Real(const soci::row& r, std::string_view column) { return OptReal(r, column).value_or(0); }
std::string Text(const soci::row& r, std::string_view column) {
  return OptText(r, column).value_or(std::string());
}
bool Bool(const soci::row& r, std::string_view column) {
  return OptBool(r, column).value_or(false);
}
TimePoint Time(const soci::row& r, std::string_view column) {
  // The fallback for NULL does not pass through FromStoredTime, unlike a stored 0.
  return OptTime(r, column).value_or(TimePoint{});
}

}  // namespace keldra::db

/*
 * Turns a whole table into JSON without a field table. RowsAsJSON runs one SELECT * inside a
 * Database read and walks the rowset, and CellJSON picks each value's JSON type from what SOCI
 * reports for the column at run time.
 */
#include "lib/record/table_json.h"

#include <algorithm>

#include "lib/db/row.h"

namespace keldra::record {

namespace {

// A value of a row as JSON, whatever type the driver reports.
nlohmann::ordered_json CellJSON(const soci::row& r, std::size_t i) {
  // NULL has to be caught first, because SOCI's get throws on a null cell when it is given no
  // default.
  if (r.get_indicator(i) != soci::i_ok) return nullptr;
  switch (r.get_properties(i).get_data_type()) {
    // SOCI's get throws unless the requested type matches the reported one, so each case asks for
    // exactly its own type.
    case soci::dt_integer:
      return r.get<int>(i);
    case soci::dt_long_long:
      return r.get<long long>(i);
    case soci::dt_unsigned_long_long:
      return r.get<unsigned long long>(i);
    case soci::dt_double:
      return r.get<double>(i);
    default:
      return db::OptText(r, i, r.get_properties(i).get_name()).value_or("");
  }
}

}  // namespace

Result<std::vector<nlohmann::ordered_json>> RowsAsJSON(db::Database& db, std::string_view table,
                                                       const std::vector<std::string>& drop) {
  return db.Read([&](db::Session& s) -> Result<std::vector<nlohmann::ordered_json>> {
    std::vector<nlohmann::ordered_json> out;
    soci::rowset<soci::row> rows = (s.Sql().prepare << "SELECT * FROM " + std::string(table));
    for (const auto& r : rows) {
      // ordered_json keeps insertion order, so the keys follow the table's column order.
      nlohmann::ordered_json j = nlohmann::ordered_json::object();
      for (std::size_t i = 0; i < r.size(); ++i) {
        std::string name = r.get_properties(i).get_name();
        if (std::find(drop.begin(), drop.end(), name) != drop.end()) continue;
        j[name] = CellJSON(r, i);
      }
      out.push_back(std::move(j));
    }
    return out;
  });
}

}  // namespace keldra::record

/*
 * Copies table contents between databases by way of JSON, one object per row. ColumnKinds reduces
 * the declared column types to a few value kinds, which steer both directions: ReadRows turns
 * columns into JSON values, and InsertRows turns these back into what the receiving engine stores.
 * AdvanceIDSequence belongs after the inserts, since it reads the highest id present.
 */
#include "lib/db/table_copy.h"

#include <algorithm>
#include <deque>
#include <set>
#include <variant>
#include <vector>

#include "lib/base/strings.h"
#include "lib/db/row.h"

namespace keldra::db {

namespace {

using json = nlohmann::json;

// SQL NULL becomes JSON null for each kind, so the key is still present in the row.
json ReadValue(const soci::row& r, const std::string& column, ValueKind kind) {
  switch (kind) {
    case ValueKind::kInteger:
      if (auto v = OptInt(r, column)) return *v;
      return nullptr;
    case ValueKind::kReal:
      if (auto v = OptReal(r, column)) return *v;
      return nullptr;
    case ValueKind::kBool:
      if (auto v = OptBool(r, column)) return *v;
      return nullptr;
    case ValueKind::kText:
      break;
  }
  if (auto v = OptText(r, column)) return *v;
  return nullptr;
}

// One bound value of an insert; lives until the statement has run.
using Bound = std::variant<long long, double, std::string>;

// The value and its indicator sit together because SOCI binds both by reference. For NULL the
// indicator decides, and the empty string is only a placeholder.
struct Slot {
  Bound value;
  soci::indicator ind = soci::i_ok;
};

// Converts a travelling value to what the receiving column stores; a copy from the other engine
// carries booleans as numbers and the other way round.
Result<Slot> ToSlot(const json& v, ValueKind kind, bool postgres) {
  if (v.is_null()) return Slot{std::string(), soci::i_null};
  switch (kind) {
    case ValueKind::kInteger:
      if (v.is_boolean()) return Slot{static_cast<long long>(v.get<bool>())};
      if (v.is_number_integer()) return Slot{v.get<long long>()};
      // The cast drops the fraction, so 2.9 is stored as 2.
      if (v.is_number_float()) return Slot{static_cast<long long>(v.get<double>())};
      break;
    case ValueKind::kReal:
      if (v.is_number()) return Slot{v.get<double>()};
      if (v.is_boolean()) return Slot{v.get<bool>() ? 1.0 : 0.0};
      break;
    case ValueKind::kBool: {
      bool b;
      if (v.is_boolean()) {
        b = v.get<bool>();
      } else if (v.is_number()) {
        b = v.get<double>() != 0;
      } else {
        break;
      }
      // PostgreSQL gets the boolean as a text literal that it converts to the column's type;
      // SQLite gets 1 or 0.
      if (postgres) return Slot{std::string(b ? "true" : "false")};
      return Slot{static_cast<long long>(b)};
    }
    case ValueKind::kText:
      if (v.is_string()) return Slot{v.get<std::string>()};
      if (v.is_number() || v.is_boolean()) return Slot{v.dump()};
      break;
  }
  return Failf("value {} does not fit the column", v.dump());
}

}  // namespace

// Matches parts of the lowercased type name, so BIGINT and integer both give kInteger. The order
// of the tests matters, as the first match wins. Types matching none, such as timestamp, travel as
// text.
ValueKind KindOf(std::string_view declared) {
  const std::string t = strings::ToLower(declared);
  // Both interval and point contain the letters int, so they are excluded by name and end up as
  // text.
  if (t.find("int") != std::string::npos && t.find("interval") == std::string::npos &&
      t.find("point") == std::string::npos) {
    return ValueKind::kInteger;
  }
  if (t.find("bool") != std::string::npos) return ValueKind::kBool;
  if (t.find("real") != std::string::npos || t.find("double") != std::string::npos ||
      t.find("float") != std::string::npos || t.find("numeric") != std::string::npos ||
      t.find("decimal") != std::string::npos) {
    return ValueKind::kReal;
  }
  return ValueKind::kText;
}

Result<std::map<std::string, ValueKind>> ColumnKinds(Session& s, std::string_view table) {
  auto cols = Columns(s, table);
  if (!cols) return Fail(cols.error());
  std::map<std::string, ValueKind> kinds;
  for (const ColumnInfo& c : *cols) kinds[c.name] = KindOf(c.type);
  return kinds;
}

json ReadRows(Session& s, const std::string& table, const std::map<std::string, ValueKind>& kinds) {
  json rows = json::array();
  soci::rowset<soci::row> rs = s.Sql().prepare << "SELECT * FROM " + Quote(table);
  for (const soci::row& r : rs) {
    json row = json::object();
    for (const auto& [name, kind] : kinds) row[name] = ReadValue(r, name, kind);
    rows.push_back(std::move(row));
  }
  return rows;
}

// Unknown columns and rows that are not objects are refused before anything is inserted. A value
// that does not fit is found only while its batch is being built, when earlier batches have
// already run, so undoing those takes a transaction around the call.
Status InsertRows(Session& s, const std::string& table, const json& rows,
                  const std::map<std::string, ValueKind>& kinds, std::size_t batch) {
  // The columns of the rows, each checked against what the table here has.
  std::vector<std::string> columns;
  {
    // The union of the names in all rows, so rows may differ in their keys. The set also gives one
    // fixed column order for all batches.
    std::set<std::string> all;
    for (const json& row : rows) {
      if (!row.is_object()) return Failf("malformed row");
      for (const auto& [name, _] : row.items()) all.insert(name);
    }
    for (const std::string& c : all) {
      auto known = kinds.find(c);
      if (known == kinds.end()) return Failf("unknown column {}", c);
      // The name in the statement is the table's own, not the copy's text.
      columns.push_back(known->first);
    }
  }
  // A batch of 0 would never advance the loop below.
  if (columns.empty() || batch == 0) return Ok();
  const bool postgres = s.IsPostgres();
  // Each pass builds one multi-row insert: 5 rows with a batch of 2 go in as 2, 2 and 1.
  for (std::size_t start = 0; start < rows.size(); start += batch) {
    const std::size_t end = std::min(rows.size(), start + batch);
    std::string sql = "INSERT INTO " + Quote(table) + " (";
    for (std::size_t i = 0; i < columns.size(); ++i) {
      sql += (i ? "," : "") + Quote(columns[i]);
    }
    sql += ") VALUES ";
    std::deque<Slot> slots;
    for (std::size_t r = start; r < end; ++r) {
      sql += r > start ? ",(" : "(";
      for (std::size_t i = 0; i < columns.size(); ++i) {
        const json& row = rows[r];
        auto it = row.find(columns[i]);
        // A key the row lacks is inserted as an explicit NULL, so the column's default does not
        // apply.
        auto slot = ToSlot(it == row.end() ? json(nullptr) : *it, kinds.at(columns[i]), postgres);
        if (!slot) return Fail(Wrap(columns[i], slot.error()));
        slots.push_back(std::move(*slot));
        // Numbered after the push, so names start at :v1; with two columns, the second row begins
        // at :v3.
        sql += (i ? "," : "") + std::string(":v") + std::to_string(slots.size());
      }
      sql += ")";
    }
    soci::statement st(s.Sql());
    for (Slot& slot : slots) {
      // The slots are bound in the order of their placeholders. SOCI keeps references to the value
      // and the indicator, so slots must stay unchanged until execute returns.
      std::visit([&](auto& v) { st.exchange(soci::use(v, slot.ind)); }, slot.value);
    }
    st.alloc();
    st.prepare(sql);
    st.define_and_bind();
    st.execute(true);
  }
  return Ok();
}

// Rows inserted with their own ids do not move PostgreSQL's sequence, and the next generated id
// could collide with one of them. The final false makes the value set here the next one handed
// out: a highest id of 41 gives 42, and an empty table gives 1.
void AdvanceIDSequence(Session& s, const std::string& table) {
  if (!s.IsPostgres()) return;
  const std::string sql = "SELECT setval(pg_get_serial_sequence(:t, :c), (SELECT COALESCE(MAX(" +
                          Quote("id") + "), 0) + 1 FROM " + Quote(table) + "), false)";
  // pg_get_serial_sequence parses its first argument as an identifier, hence the quotes, but takes
  // the column name literally.
  std::string t = Quote(table), c = "id";
  s.Sql() << sql, soci::use(t), soci::use(c);
}

}  // namespace keldra::db

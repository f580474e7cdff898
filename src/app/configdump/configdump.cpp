#include "app/configdump/configdump.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <variant>

#include "lib/base/strings.h"
#include "lib/db/row.h"
#include "lib/db/schema.h"
#include "lib/http/gzip.h"

namespace keldra::app::configdump {

namespace {

using json = nlohmann::json;

constexpr std::size_t kInsertBatch = 200;
constexpr int kVersion = 1;

// How a column's values travel, from its declared type. Times are stored as integers by the
// database layer, so they travel as integers and stay UTC by construction.
enum class Kind { kInteger, kReal, kBool, kText };

Kind KindOf(std::string_view declared) {
  const std::string t = strings::ToLower(declared);
  if (t.find("int") != std::string::npos && t.find("interval") == std::string::npos &&
      t.find("point") == std::string::npos) {
    return Kind::kInteger;
  }
  if (t.find("bool") != std::string::npos) return Kind::kBool;
  if (t.find("real") != std::string::npos || t.find("double") != std::string::npos ||
      t.find("float") != std::string::npos || t.find("numeric") != std::string::npos ||
      t.find("decimal") != std::string::npos) {
    return Kind::kReal;
  }
  return Kind::kText;
}

json ReadValue(const soci::row& r, const std::string& column, Kind kind) {
  switch (kind) {
    case Kind::kInteger:
      if (auto v = db::OptInt(r, column)) return *v;
      return nullptr;
    case Kind::kReal:
      if (auto v = db::OptReal(r, column)) return *v;
      return nullptr;
    case Kind::kBool:
      if (auto v = db::OptBool(r, column)) return *v;
      return nullptr;
    case Kind::kText:
      break;
  }
  if (auto v = db::OptText(r, column)) return *v;
  return nullptr;
}

Status WriteOwnerOnly(const std::string& path, const std::string& data) {
  const std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Failf("open {}: {}", tmp, std::strerror(errno));
  // An earlier file of another mode keeps its mode through O_TRUNC.
  ::fchmod(fd, 0600);
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return Failf("write {}: {}", tmp, std::strerror(err));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return Failf("write {}: {}", tmp, std::strerror(err));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return Failf("rename {}: {}", path, std::strerror(err));
  }
  return Ok();
}

// One bound value of an insert; lives until the statement has run.
using Bound = std::variant<long long, double, std::string>;

struct Slot {
  Bound value;
  soci::indicator ind = soci::i_ok;
};

// Converts a dump value to what the receiving column stores; a dump from the other engine
// carries booleans as numbers and the other way round.
Result<Slot> ToSlot(const json& v, Kind kind, bool postgres) {
  if (v.is_null()) return Slot{std::string(), soci::i_null};
  switch (kind) {
    case Kind::kInteger:
      if (v.is_boolean()) return Slot{static_cast<long long>(v.get<bool>())};
      if (v.is_number_integer()) return Slot{v.get<long long>()};
      if (v.is_number_float()) return Slot{static_cast<long long>(v.get<double>())};
      break;
    case Kind::kReal:
      if (v.is_number()) return Slot{v.get<double>()};
      if (v.is_boolean()) return Slot{v.get<bool>() ? 1.0 : 0.0};
      break;
    case Kind::kBool: {
      bool b;
      if (v.is_boolean()) {
        b = v.get<bool>();
      } else if (v.is_number()) {
        b = v.get<double>() != 0;
      } else {
        break;
      }
      if (postgres) return Slot{std::string(b ? "true" : "false")};
      return Slot{static_cast<long long>(b)};
    }
    case Kind::kText:
      if (v.is_string()) return Slot{v.get<std::string>()};
      if (v.is_number() || v.is_boolean()) return Slot{v.dump()};
      break;
  }
  return Failf("value {} does not fit the column", v.dump());
}

// Reads and checks the dump: the structure, and that it names only carried tables.
Result<json> ReadDump(const std::string& compressed) {
  auto raw = http::GzipDecompress(compressed);
  if (!raw) return Fail(Wrap("configdump: gzip", raw.error()));
  json doc;
  try {
    doc = json::from_cbor(*raw);
  } catch (const std::exception& e) {
    return Failf("configdump: decode: {}", e.what());
  }
  auto foreign = [](std::string_view why) { return Failf("configdump: decode: {}", why); };
  if (!doc.is_object() || !doc.contains("tables") || !doc["tables"].is_array()) {
    return foreign("not a configuration dump");
  }
  std::set<std::string> seen;
  for (const json& t : doc["tables"]) {
    if (!t.is_object() || !t.contains("name") || !t["name"].is_string() || !t.contains("rows") ||
        !t["rows"].is_array()) {
      return foreign("malformed table entry");
    }
    const std::string name = t["name"].get<std::string>();
    const auto& carried = Tables();
    if (std::find(carried.begin(), carried.end(), name) == carried.end()) {
      return Failf("configdump: decode: table {} is not carried by a dump", name);
    }
    if (!seen.insert(name).second) return Failf("configdump: decode: table {} twice", name);
    for (const json& row : t["rows"]) {
      if (!row.is_object()) return foreign("malformed row");
    }
  }
  return doc;
}

Status InsertRows(db::Session& s, const std::string& table, const json& rows,
                  const std::map<std::string, Kind>& kinds) {
  // The columns of this table's rows, each checked against what the table here has.
  std::vector<std::string> columns;
  {
    std::set<std::string> all;
    for (const json& row : rows) {
      for (const auto& [name, _] : row.items()) all.insert(name);
    }
    for (const std::string& c : all) {
      if (!kinds.contains(c)) return Failf("unknown column {}", c);
      columns.push_back(c);
    }
  }
  if (columns.empty()) return Ok();
  const bool postgres = s.IsPostgres();
  for (std::size_t start = 0; start < rows.size(); start += kInsertBatch) {
    const std::size_t end = std::min(rows.size(), start + kInsertBatch);
    std::string sql = "INSERT INTO " + db::Quote(table) + " (";
    for (std::size_t i = 0; i < columns.size(); ++i) {
      sql += (i ? "," : "") + db::Quote(columns[i]);
    }
    sql += ") VALUES ";
    std::deque<Slot> slots;
    for (std::size_t r = start; r < end; ++r) {
      sql += r > start ? ",(" : "(";
      for (std::size_t i = 0; i < columns.size(); ++i) {
        const json& row = rows[r];
        auto it = row.find(columns[i]);
        auto slot = ToSlot(it == row.end() ? json(nullptr) : *it, kinds.at(columns[i]), postgres);
        if (!slot) return Fail(Wrap(columns[i], slot.error()));
        slots.push_back(std::move(*slot));
        sql += (i ? "," : "") + std::string(":v") + std::to_string(slots.size());
      }
      sql += ")";
    }
    soci::statement st(s.Sql());
    for (Slot& slot : slots) {
      std::visit([&](auto& v) { st.exchange(soci::use(v, slot.ind)); }, slot.value);
    }
    st.alloc();
    st.prepare(sql);
    st.define_and_bind();
    st.execute(true);
  }
  return Ok();
}

// Explicit ids leave PostgreSQL's id sequences behind; the next row the server adds would then
// collide with an imported one.
void AdvanceSequences(db::Session& s, const std::string& table) {
  const std::string sql = "SELECT setval(pg_get_serial_sequence(:t, :c), (SELECT COALESCE(MAX(" +
                          db::Quote("id") + "), 0) + 1 FROM " + db::Quote(table) + "), false)";
  std::string t = db::Quote(table), c = "id";
  s.Sql() << sql, soci::use(t), soci::use(c);
}

}  // namespace

const std::vector<std::string>& Tables() {
  static const std::vector<std::string> tables = {
      "hosts",          "user_accounts",       "user_refresh_tokens", "user_passkeys",
      "cluster_config", "peer_node_advertise", "cluster_join_tokens", "connectors",
      "gateway_routes", "gateway_blocks"};
  return tables;
}

std::string DefaultDumpPath(const std::string& data_dir) {
  const std::string base = data_dir.empty() ? "/app/data" : data_dir;
  return (std::filesystem::path(base) / kDumpFileName).string();
}

Status Export(db::Database* db, const std::string& path) {
  if (!db) return Failf("configdump: nil db");
  auto doc = db->InTransaction([&](db::Session& s) -> Result<json> {
    // One picture of all tables even while requests write.
    if (s.IsPostgres()) s.Sql() << "SET TRANSACTION ISOLATION LEVEL REPEATABLE READ READ ONLY";
    json tables = json::array();
    for (const std::string& table : Tables()) {
      auto exists = db::TableExists(s, table);
      if (!exists) return Fail(Wrap("dump " + table, exists.error()));
      if (!*exists) continue;
      auto cols = db::Columns(s, table);
      if (!cols) return Fail(Wrap("dump " + table, cols.error()));
      json rows = json::array();
      try {
        soci::rowset<soci::row> rs = s.Sql().prepare << "SELECT * FROM " + db::Quote(table);
        for (const soci::row& r : rs) {
          json row = json::object();
          for (const db::ColumnInfo& c : *cols) row[c.name] = ReadValue(r, c.name, KindOf(c.type));
          rows.push_back(std::move(row));
        }
      } catch (const std::exception& e) {
        return Fail(Wrap("dump " + table, db::TranslateException(e)));
      }
      tables.push_back({{"name", table}, {"rows", std::move(rows)}});
    }
    return json{{"version", kVersion}, {"tables", std::move(tables)}};
  });
  if (!doc) return Fail(doc.error());
  std::vector<std::uint8_t> encoded = json::to_cbor(*doc);
  auto compressed = http::GzipCompress(
      std::string_view(reinterpret_cast<const char*>(encoded.data()), encoded.size()));
  if (!compressed) return Fail(compressed.error());
  return WriteOwnerOnly(path, *compressed);
}

Result<bool> ImportIfPresent(db::Database* db, const std::string& path) {
  if (!db) return Failf("configdump: nil db");
  std::error_code missing;
  if (!std::filesystem::exists(path, missing) && !missing) return false;
  std::ifstream in(path, std::ios::binary);
  if (!in) return Failf("open {}: cannot read the file", path);
  std::ostringstream buf;
  buf << in.rdbuf();
  in.close();
  auto doc = ReadDump(buf.str());
  if (!doc) return Fail(doc.error());

  // Moved aside inside the transaction, before the commit: whatever happens next, this dump is
  // never imported again over rows written after it.
  const std::string taken = path + ".imported";
  auto imported = db->InTransaction([&](db::Session& s) -> Status {
    if (!s.IsPostgres()) s.Exec("PRAGMA defer_foreign_keys = ON");
    const json& tables = (*doc)["tables"];
    // The receiving tables and how their columns store values.
    std::map<std::string, std::map<std::string, Kind>> here;
    for (const json& t : tables) {
      const std::string name = t["name"].get<std::string>();
      auto cols = db::Columns(s, name);
      if (!cols) return Fail(Wrap("truncate " + name, cols.error()));
      if (cols->empty()) continue;  // not in this database: skipped
      for (const db::ColumnInfo& c : *cols) here[name][c.name] = KindOf(c.type);
    }
    // Refresh tokens name accounts by their id in this database; once the accounts are
    // replaced they belong to nobody (and the foreign key refuses the accounts' removal).
    if (here.contains("user_accounts") && !here.contains("user_refresh_tokens")) {
      auto cols = db::Columns(s, "user_refresh_tokens");
      if (cols && !cols->empty()) {
        if (auto st = s.Exec("DELETE FROM " + db::Quote("user_refresh_tokens")); !st) {
          return Fail(Wrap("truncate user_refresh_tokens", st.error()));
        }
      }
    }
    for (auto t = tables.rbegin(); t != tables.rend(); ++t) {
      const std::string name = (*t)["name"].get<std::string>();
      if (!here.contains(name)) continue;
      if (auto st = s.Exec("DELETE FROM " + db::Quote(name)); !st) {
        return Fail(Wrap("truncate " + name, st.error()));
      }
    }
    for (const json& t : tables) {
      const std::string name = t["name"].get<std::string>();
      if (!here.contains(name) || t["rows"].empty()) continue;
      try {
        if (auto st = InsertRows(s, name, t["rows"], here[name]); !st) {
          return Fail(Wrap("insert " + name, st.error()));
        }
        if (s.IsPostgres() && here[name].contains("id") && here[name]["id"] == Kind::kInteger) {
          AdvanceSequences(s, name);
        }
      } catch (const std::exception& e) {
        return Fail(Wrap("insert " + name, db::TranslateException(e)));
      }
    }
    if (::rename(path.c_str(), taken.c_str()) != 0) {
      return Failf("configdump: set the dump aside: {}", std::strerror(errno));
    }
    return Ok();
  });
  if (!imported) {
    // Rolled back: put the dump back for the next start if it was already moved.
    std::error_code ec;
    if (std::filesystem::exists(taken, ec) && !std::filesystem::exists(path, ec)) {
      std::filesystem::rename(taken, path, ec);
    }
    return Fail(imported.error());
  }
  std::error_code ec;
  std::filesystem::remove(taken, ec);
  return true;
}

}  // namespace keldra::app::configdump

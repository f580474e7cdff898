/*
 * Writes the carried tables of one database to a compressed file and loads such a file into
 * another. Export() reads the tables inside one transaction, encodes them as CBOR, compresses them
 * and writes the file. ImportIfPresent() goes the other way: ReadDump() checks the whole document
 * before the database is touched, then one transaction clears the receiving tables, inserts the
 * rows and renames the file. The order of modules::CarriedTables() matters to both, since parents
 * have to come before the tables that refer to them. Errors travel as Result or Status values, and
 * exceptions from the database or the decoder are turned into these.
 */
#include "app/configdump/configdump.h"
#include "lib/base/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "app/modules/modules.h"
#include "lib/base/strings.h"
#include "lib/db/schema.h"
#include "lib/db/table_copy.h"
#include "lib/http/gzip.h"

namespace keldra::app::configdump {

namespace {

using json = nlohmann::json;

// Rows handed to one insert batch: 450 rows go in as 200, 200 and 50.
constexpr std::size_t kInsertBatch = 200;
constexpr int kVersion = 1;

// Mode 0600 lets the owner read and write and shuts out group and others, which the password
// hashes in the dump call for.
Status WriteOwnerOnly(const std::string& path, const std::string& data) {
  return WriteFileAtomic(path, data, 0600);
}

bool Carried(const std::vector<module::CarriedTable>& carried, std::string_view name) {
  return std::any_of(carried.begin(), carried.end(),
                     [&](const module::CarriedTable& t) { return t.name == name; });
}

// Reads and checks the dump: the structure, and that it names only carried tables.
Result<json> ReadDump(const std::string& compressed,
                      const std::vector<module::CarriedTable>& carried) {
  // The checks run from the outside in: compression, encoding, structure, then names. Each failure
  // returns before the import opens its transaction, so a refused document costs the database
  // nothing.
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
    // The name later becomes part of SQL text and decides which table is emptied, so it must be on
    // the carried list before anything uses it.
    if (!Carried(carried, name)) {
      return Failf("configdump: decode: table {} is not carried by a dump", name);
    }
    // A table listed twice would be emptied once but filled twice, so a repeat is refused here.
    if (!seen.insert(name).second) return Failf("configdump: decode: table {} twice", name);
    for (const json& row : t["rows"]) {
      if (!row.is_object()) return foreign("malformed row");
    }
  }
  return doc;
}

// A table the dump does not bring whose parent it replaces: its rows name rows that are gone
// (and its foreign key would refuse the parent's removal), so they go too.
Status EmptyFollowers(db::Session& s, const std::vector<module::CarriedTable>& carried,
                      const std::map<std::string, std::map<std::string, db::ValueKind>>& here) {
  for (const module::CarriedTable& t : carried) {
    // Skips a table that follows none, one whose parent is not being replaced, and one the dump
    // itself fills. A dump with user_accounts but no user_refresh_tokens leaves the latter to be
    // emptied here.
    if (t.follows.empty() || !here.contains(t.follows) || here.contains(t.name)) continue;
    auto cols = db::Columns(s, t.name);
    // No columns means the table is absent from this database, so there is nothing to empty.
    if (!cols || cols->empty()) continue;
    if (auto st = s.Exec("DELETE FROM " + db::Quote(t.name)); !st) {
      return Fail(Wrap("truncate " + t.name, st.error()));
    }
  }
  return Ok();
}

}  // namespace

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
    for (const module::CarriedTable& carried : modules::CarriedTables()) {
      const std::string& table = carried.name;
      auto exists = db::TableExists(s, table);
      if (!exists) return Fail(Wrap("dump " + table, exists.error()));
      // An absent table is left out of the dump altogether. An entry with no rows would mean
      // something else: the import would empty the table on the other side.
      if (!*exists) continue;
      auto kinds = db::ColumnKinds(s, table);
      if (!kinds) return Fail(Wrap("dump " + table, kinds.error()));
      json rows;
      try {
        rows = db::ReadRows(s, table, *kinds);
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
  // Only a file known to be missing counts as no dump. If the lookup itself fails, for example for
  // lack of permission, control goes on to the open below, which reports the error.
  if (!std::filesystem::exists(path, missing) && !missing) return false;
  std::ifstream in(path, std::ios::binary);
  if (!in) return Failf("open {}: cannot read the file", path);
  std::ostringstream buf;
  buf << in.rdbuf();
  in.close();
  const std::vector<module::CarriedTable> carried = modules::CarriedTables();
  auto doc = ReadDump(buf.str(), carried);
  if (!doc) return Fail(doc.error());

  // Moved aside inside the transaction, before the commit: whatever happens next, this dump is
  // never imported again over rows written after it.
  const std::string taken = path + ".imported";
  auto imported = db->InTransaction([&](db::Session& s) -> Status {
    // SQLite then checks foreign keys at commit instead of at each statement; the setting ends
    // with the transaction.
    if (!s.IsPostgres()) s.Exec("PRAGMA defer_foreign_keys = ON");
    const json& tables = (*doc)["tables"];
    // The receiving tables and how their columns store values.
    std::map<std::string, std::map<std::string, db::ValueKind>> here;
    for (const json& t : tables) {
      const std::string name = t["name"].get<std::string>();
      auto kinds = db::ColumnKinds(s, name);
      if (!kinds) return Fail(Wrap("truncate " + name, kinds.error()));
      if (kinds->empty()) continue;  // not in this database: skipped
      here[name] = std::move(*kinds);
    }
    if (auto st = EmptyFollowers(s, carried, here); !st) return st;
    // Backwards, so that rows which refer to a parent go before the parent does. The inserts below
    // run forwards for the same reason.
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
        if (auto st = db::InsertRows(s, name, t["rows"], here[name], kInsertBatch); !st) {
          return Fail(Wrap("insert " + name, st.error()));
        }
        // Inserting explicit ids does not move a PostgreSQL sequence, so without this step the
        // next new row could be given an id that the dump has just filled.
        if (here[name].contains("id") && here[name]["id"] == db::ValueKind::kInteger) {
          db::AdvanceIDSequence(s, name);
        }
      } catch (const std::exception& e) {
        return Fail(Wrap("insert " + name, db::TranslateException(e)));
      }
    }
    // Comes last, when the rows are in: a failed rename returns an error, and the transaction is
    // rolled back with the dump still at its path.
    if (::rename(path.c_str(), taken.c_str()) != 0) {
      return Failf("configdump: set the dump aside: {}", std::strerror(errno));
    }
    return Ok();
  });
  if (!imported) {
    // Rolled back: put the dump back for the next start if it was already moved.
    std::error_code ec;
    // Covers a commit that failed after the rename. If a file stands at the original path, it is
    // left alone and not overwritten.
    if (std::filesystem::exists(taken, ec) && !std::filesystem::exists(path, ec)) {
      std::filesystem::rename(taken, path, ec);
    }
    return Fail(imported.error());
  }
  std::error_code ec;
  // A failure to remove is ignored: the rows are committed, and under this name the next start
  // does not look for the file.
  std::filesystem::remove(taken, ec);
  return true;
}

}  // namespace keldra::app::configdump

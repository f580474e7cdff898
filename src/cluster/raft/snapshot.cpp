/*
 * Turns the replicated tables into one gzip stream and puts such a stream back into a database.
 * The writer reads the tables in one transaction, drops unused newer columns, then rewrites and
 * sorts the rows and appends them as records in name order behind a header. The reader checks the
 * header's index and table names and decodes the records before it opens its own transaction,
 * where it rewrites, deletes and inserts. PutRecord and TakeRecord hold the two halves of the same
 * framing and have to change together.
 */
#include "cluster/raft/snapshot.h"

#include <algorithm>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "lib/db/table_copy.h"
#include "lib/http/gzip.h"

namespace keldra::cluster::raft {

namespace {

using json = nlohmann::json;

constexpr std::uint64_t kSnapshotVersion = 2;
constexpr std::size_t kInsertBatch = 200;

bool IsZero(const json& v) {
  return v.is_null() || (v.is_number_integer() && v.get<long long>() == 0) ||
         (v.is_boolean() && !v.get<bool>()) || (v.is_string() && v.get<std::string>().empty()) ||
         (v.is_binary() && v.get_binary().empty());
}

// A column goes or stays for the whole table: one row with a non-zero value keeps it in the other
// rows too, zeros included, so that rows still share one set of columns. A row that lacks the
// column counts as not using it.
void DropUnusedNewerColumns(const ReplicatedTable& table, json& rows) {
  for (const std::string& name : table.NewerColumns) {
    bool used = std::ranges::any_of(rows, [&](const json& row) {
      auto it = row.find(name);
      return it != row.end() && !IsZero(*it);
    });
    if (used) continue;
    for (json& row : rows) row.erase(name);
  }
}

// Identical tables give identical dumps: rows in the byte order of a key built from every
// column of the first row.
void SortRows(json& rows) {
  // Below two rows there is nothing to order, and rows[0] below needs at least one.
  if (rows.size() < 2) return;
  std::vector<std::string> columns;
  for (const auto& [name, _] : rows[0].items()) columns.push_back(name);
  std::ranges::sort(columns);
  std::vector<std::pair<std::string, json>> keyed;
  keyed.reserve(rows.size());
  // A row {"b":2,"a":1} gets the key a=1|b=2|. Keys compare as text, so a=10| comes before a=9|:
  // the order is repeatable, not numeric.
  for (json& row : rows) {
    std::string key;
    for (const auto& c : columns) {
      auto it = row.find(c);
      key += c + "=" + (it == row.end() ? std::string("null") : it->dump()) + "|";
    }
    // Rows are moved out, not copied, so `rows` holds only nulls until it is rebuilt below.
    keyed.emplace_back(std::move(key), std::move(row));
  }
  std::ranges::sort(keyed, {}, &std::pair<std::string, json>::first);
  rows = json::array();
  for (auto& [_, row] : keyed) rows.push_back(std::move(row));
}

// Records follow one another, each its length (8 bytes, little-endian) and its CBOR.
void PutRecord(std::string& out, const json& record) {
  std::vector<std::uint8_t> bytes = json::to_cbor(record);
  std::uint64_t len = bytes.size();
  // Lowest byte first: a length of 300 (0x012c) goes out as 2c 01 and six zero bytes.
  for (int i = 0; i < 8; i++) out.push_back(static_cast<char>((len >> (8 * i)) & 0xff));
  out.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// Takes one record off the front of `in` and leaves the view at the next one. After a failed
// decode the length is already consumed, so the caller has to stop there.
Result<json> TakeRecord(std::string_view& in) {
  if (in.size() < 8) return Failf("unexpected end of the stream");
  std::uint64_t len = 0;
  for (int i = 0; i < 8; i++) {
    // The step through unsigned char matters where char is signed: a byte of 0xff would otherwise
    // extend its sign and set the higher bits of the length as well.
    len |= static_cast<std::uint64_t>(static_cast<unsigned char>(in[i])) << (8 * i);
  }
  in.remove_prefix(8);
  // substr would quietly clamp to what is left, so a length beyond the end has to be caught here.
  if (in.size() < len) return Failf("unexpected end of the stream");
  try {
    json record = json::from_cbor(in.substr(0, len));
    in.remove_prefix(len);
    // Callers look members up by key, which throws on a JSON value that is not an object.
    if (!record.is_object()) return Failf("not a record");
    return record;
  } catch (const std::exception& e) {
    return Failf("{}", e.what());
  }
}

bool Listed(const std::vector<ReplicatedTable>& tables, std::string_view name) {
  return std::ranges::find(tables, name, &ReplicatedTable::Name) != tables.end();
}

// Told by the wording of the error: SQLite says "no such table", PostgreSQL that a relation "does
// not exist".
bool MissingTable(const Error& err) {
  const std::string& m = err.Message();
  return m.find("no such table") != std::string::npos ||
         m.find("does not exist") != std::string::npos;
}

}  // namespace

std::vector<ReplicatedTable> ClusterReplicatedTables() {
  return {
      {.Name = "cluster_config"}, {.Name = "peer_node_advertise"}, {.Name = "cluster_join_tokens"}};
}

// Without a database the result is an empty string, which Restore answers with Skipped. The
// watermark becomes the header's AppliedIndex, the value Restore compares with its local index.
Result<std::string> SQLiteSnapshotter::Snapshot(std::uint64_t watermark) {
  if (db_ == nullptr) return std::string();
  auto tables = db_->InTransaction([&](db::Session& s) -> Result<std::map<std::string, json>> {
    // One picture of every table, whatever other writers of this node do meanwhile.
    if (s.IsPostgres()) s.Sql() << "SET TRANSACTION ISOLATION LEVEL REPEATABLE READ READ ONLY";
    std::map<std::string, json> dump;
    for (const ReplicatedTable& replicated : tables_) {
      const std::string& table = replicated.Name;
      auto kinds = db::ColumnKinds(s, table);
      if (!kinds) return Fail(Wrap("dump table " + table, kinds.error()));
      json rows = json::array();
      // No columns means this node lacks the table. It is still dumped, with an empty row list, so
      // that the header and the records name the same tables.
      if (!kinds->empty()) {
        try {
          rows = db::ReadRows(s, table, *kinds);
        } catch (const std::exception& e) {
          Error err = db::TranslateException(e);
          if (!MissingTable(err)) return Fail(Wrap("dump table " + table, err));
        }
      }
      DropUnusedNewerColumns(replicated, rows);
      dump[table] = std::move(rows);
    }
    return dump;
  });
  if (!tables) return Fail(tables.error());

  // The map is sorted by name: the header and the records follow its order.
  std::string out;
  json names = json::array();
  for (const auto& [name, _] : *tables) names.push_back(name);
  PutRecord(out, {{"Version", kSnapshotVersion}, {"Tables", names}, {"AppliedIndex", watermark}});
  for (auto& [name, rows] : *tables) {
    // Rewrites run after the transaction has ended and see rows already without the unused newer
    // columns. They come before the sort because the order is built from the values that travel.
    if (auto rewrite = rewrites_.find(name); rewrite != rewrites_.end()) {
      if (auto st = rewrite->second(rows); !st) {
        return Fail(Wrap("snapshot: rewrite " + name, st.error()));
      }
    }
    SortRows(rows);
    PutRecord(out, {{"Name", name}, {"Rows", std::move(rows)}});
  }
  auto compressed = http::GzipCompress(out);
  if (!compressed) return Fail(Wrap("snapshot: gzip writer", compressed.error()));
  return compressed;
}

Result<RestoreResult> SQLiteRestorer::Restore(std::string data, std::uint64_t local_index) {
  if (db_ == nullptr) return RestoreResult{};
  // Written by a node that had no database (or by a release that kept no state in snapshots):
  // it holds nothing to restore, and the local database is the better state.
  if (data.empty()) return RestoreResult{.Index = 0, .Skipped = true};
  auto raw = http::GzipDecompress(data);
  if (!raw) return Fail(Wrap("snapshot: gzip reader", raw.error()));
  std::string_view in = *raw;
  auto header = TakeRecord(in);
  if (!header) return Fail(Wrap("snapshot: decode header", header.error()));
  std::uint64_t index = 0;
  std::vector<std::string> names;
  try {
    // A header without an index reads as 0, which turns off the skip below; a value of the wrong
    // type throws and is reported as a decode error.
    index = header->value("AppliedIndex", std::uint64_t{0});
    names = header->value("Tables", std::vector<std::string>{});
  } catch (const std::exception& e) {
    return Fail(Wrap("snapshot: decode header", Error(e.what())));
  }
  // Zero on either side means the index is unknown, and the restore goes ahead. Otherwise a
  // snapshot at 500 is skipped over a local 500 or 501 and restored over 499.
  if (index != 0 && local_index != 0 && local_index >= index) {
    return RestoreResult{.Index = index, .Skipped = true};
  }
  // Names from the stream only select among the tables this release replicates; a table it does
  // not know means a newer schema, which this node cannot hold.
  std::set<std::string> seen;
  for (const auto& name : names) {
    if (!Listed(tables_, name)) {
      return Failf(
          "snapshot restore: unknown table {:?}: the snapshot comes from a newer schema; update "
          "this node",
          name);
    }
    // A name listed twice would have its rows inserted twice after the deletes.
    if (!seen.insert(name).second) return Failf("snapshot restore: table {:?} listed twice", name);
  }
  // Every record is read before the database is touched: a truncated stream changes nothing.
  std::vector<json> records;
  for (const auto& name : names) {
    auto record = TakeRecord(in);
    if (!record) return Fail(Wrap("snapshot restore: decode table", record.error()));
    // Records have to come in the header's order. Asking for a missing "Rows" yields null, which
    // is not an array, so that case is refused here too.
    if (record->value("Name", "") != name || !(*record)["Rows"].is_array()) {
      return Failf("snapshot restore: decode table: expected the rows of {}", name);
    }
    records.push_back(std::move(*record));
  }

  auto restored = db_->InTransaction([&](db::Session& s) -> keldra::Status {
    // Tables are emptied and filled one by one, so rows may point at parents not yet there; SQLite
    // then checks foreign keys only at commit.
    if (!s.IsPostgres()) s.Exec("PRAGMA defer_foreign_keys = ON");
    std::map<std::string, std::map<std::string, db::ValueKind>> here;
    for (const auto& name : names) {
      auto kinds = db::ColumnKinds(s, name);
      if (!kinds) return Fail(Wrap("snapshot restore: truncate " + name, kinds.error()));
      if (!kinds->empty()) here[name] = std::move(*kinds);
    }
    // All rewrites finish before the first delete, so one may also read the local rows of another
    // table.
    for (json& record : records) {
      std::string name = record["Name"].get<std::string>();
      auto rewrite = rewrites_.find(name);
      if (rewrite == rewrites_.end() || !here.contains(name)) continue;
      try {
        if (auto st = rewrite->second(s, record["Rows"]); !st) {
          return Fail(Wrap("snapshot restore: rewrite " + name, st.error()));
        }
      } catch (const std::exception& e) {
        return Fail(Wrap("snapshot restore: rewrite " + name, db::TranslateException(e)));
      }
    }
    // Deletes run in the reverse of the insert order: with names sorted, user_refresh_tokens is
    // emptied before user_accounts and filled after it.
    for (auto name = names.rbegin(); name != names.rend(); ++name) {
      if (!here.contains(*name)) continue;
      if (auto st = s.Exec("DELETE FROM " + db::Quote(*name)); !st) {
        return Fail(Wrap("snapshot restore: truncate " + *name, st.error()));
      }
    }
    for (const json& record : records) {
      std::string name = record["Name"].get<std::string>();
      auto kinds = here.find(name);
      if (kinds == here.end()) continue;  // a table this node does not have yet
      try {
        // The column kinds are the local table's. A column it lacks makes the insert fail, and the
        // error undoes the deletes above with the transaction.
        if (auto st = db::InsertRows(s, name, record["Rows"], kinds->second, kInsertBatch); !st) {
          return Fail(Wrap("snapshot restore: insert " + name, st.error()));
        }
        // The rows bring their own ids, which a PostgreSQL sequence does not notice; left behind,
        // it would hand out an id already taken.
        if (auto id = kinds->second.find("id");
            id != kinds->second.end() && id->second == db::ValueKind::kInteger) {
          db::AdvanceIDSequence(s, name);
        }
      } catch (const std::exception& e) {
        return Fail(Wrap("snapshot restore: insert " + name, db::TranslateException(e)));
      }
    }
    return Ok();
  });
  if (!restored) return Fail(restored.error());
  return RestoreResult{.Index = index, .Skipped = false};
}

}  // namespace keldra::cluster::raft

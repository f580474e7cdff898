/*
 * Keeps the latest snapshot of each connector in one database table, as serialized text beside its
 * fingerprint and fetch time. Put uses the fingerprint and the time to decide whether a write is
 * worth it, Raw hands the text back as stored, and Get parses what Raw returns. Prune removes
 * connectors that are no longer wanted, and SnapshotAt gives the newest fetch time in the table.
 * Without a database the methods behave like an empty store and report no error; with one, an
 * ended context is returned as an error before a session is opened.
 */
#include "netbird/account/store.h"

#include <optional>

#include "lib/db/time.h"

namespace keldra::netbird {

namespace {

using db::Session;

// An unchanged account is rewritten this often, only to refresh its time.
constexpr auto kRefreshUnchanged = std::chrono::minutes(10);

}  // namespace

// The primary key on connector is what the ON CONFLICT clause in Put relies on. Only that column
// is declared not null, so the readers below fetch the others with an indicator.
db::Table SnapshotsTable() {
  using db::ColumnType;
  return db::Table{
      .name = "netbird_snapshots",
      .columns = {{.name = "connector", .type = ColumnType::kText, .not_null = true},
                  {.name = "data", .type = ColumnType::kText},
                  {.name = "hash", .type = ColumnType::kText},
                  {.name = "updated_at", .type = ColumnType::kTime}},
      .primary_key = {"connector"},
      .indexes = {{.name = "idx_netbird_snapshots_updated_at", .columns = {"updated_at"}}}};
}

// Returns true only when a row was written; false covers a missing database, an empty connector, a
// snapshot that is not newer, and an unchanged one that is still fresh.
Result<bool> Store::Put(const Context& ctx, const Snapshot& s) {
  if (db_ == nullptr || s.Connector.empty()) return false;
  if (auto st = ctx.Err(); !st) return Fail(st.error());
  std::string hash = Fingerprint(s);
  long long at = db::StoredTime(s.UpdatedAt);
  return db_->With([&](Session& session) -> Result<bool> {
    std::string stored_hash;
    long long stored_at = 0;
    soci::indicator ind_hash = soci::i_ok, ind_at = soci::i_ok;
    session.Sql() << "SELECT hash, updated_at FROM netbird_snapshots WHERE connector = :c",
        soci::into(stored_hash, ind_hash), soci::into(stored_at, ind_at),
        soci::use(s.Connector, "c");
    if (session.Sql().got_data()) {
      if (ind_at != soci::i_ok) stored_at = 0;
      if (at <= stored_at) return false;
      // With the same content stored at 12:00, a snapshot from 12:06 is skipped and one from 12:10
      // is written, because the gap must be under ten minutes to skip. Changed content, or a row
      // without a hash, does not wait.
      if (ind_hash == soci::i_ok && stored_hash == hash &&
          s.UpdatedAt - db::FromStoredTime(stored_at) < kRefreshUnchanged) {
        return false;
      }
    }
    // Serialized only now, so skipped snapshots do not pay for it.
    std::string data = Serialize(s);
    // The newer-wins test again inside the statement: two writers racing (the local poll and a
    // received batch) never put an older snapshot back.
    soci::statement st =
        (session.Sql().prepare
             << "INSERT INTO netbird_snapshots (connector, data, hash, updated_at) VALUES (:c, "
                ":d, :h, :t) ON CONFLICT (connector) DO UPDATE SET data = excluded.data, hash = "
                "excluded.hash, updated_at = excluded.updated_at WHERE "
                "netbird_snapshots.updated_at < excluded.updated_at",
         soci::use(s.Connector, "c"), soci::use(data, "d"), soci::use(hash, "h"),
         soci::use(at, "t"));
    // No affected row means that the WHERE clause kept a row at least as new, which another writer
    // may have stored since the SELECT.
    st.execute(true);
    return session.AffectedRows(st) > 0;
  });
}

Result<RawSnapshot> Store::Raw(const Context& ctx, std::string_view connector) {
  if (db_ == nullptr) return RawSnapshot{};
  if (auto st = ctx.Err(); !st) return Fail(st.error());
  std::string key(connector);
  return db_->With([&](Session& session) -> Result<RawSnapshot> {
    RawSnapshot out;
    soci::indicator ind = soci::i_ok;
    session.Sql() << "SELECT data FROM netbird_snapshots WHERE connector = :c",
        soci::into(out.Data, ind), soci::use(key, "c");
    // Found tells a missing row from one whose data is null: the latter is found, with empty text.
    out.Found = session.Sql().got_data();
    if (ind != soci::i_ok) out.Data.clear();
    return out;
  });
}

Result<StoredSnapshot> Store::Get(const Context& ctx, std::string_view connector) {
  auto raw = Raw(ctx, connector);
  if (!raw) return Fail(raw.error());
  // A missing row is a normal, empty answer, while stored text that does not parse is an error.
  if (!raw->Found) return StoredSnapshot{};
  auto s = ParseSnapshot(raw->Data);
  if (!s) return Fail(s.error());
  return StoredSnapshot{std::move(*s), true};
}

Status Store::Prune(const Context& ctx, const std::vector<std::string>& keep) {
  if (db_ == nullptr) return Ok();
  if (auto st = ctx.Err(); !st) return st;
  return db_->With([&](Session& session) -> Status {
    // An empty list means that nothing is kept, so a caller must not pass one when it merely
    // failed to learn the connectors.
    if (keep.empty()) {
      session.Sql() << "DELETE FROM netbird_snapshots";
      return Ok();
    }
    std::vector<std::string> stored;
    soci::rowset<std::string> rows = session.Sql().prepare << "SELECT connector FROM "
                                                              "netbird_snapshots";
    // The names are copied out first, so that the deletes start only after the result has been
    // read to its end.
    for (const auto& c : rows) stored.push_back(c);
    for (auto& c : stored) {
      if (std::find(keep.begin(), keep.end(), c) != keep.end()) continue;
      session.Sql() << "DELETE FROM netbird_snapshots WHERE connector = :c", soci::use(c, "c");
    }
    return Ok();
  });
}

Result<TimePoint> Store::SnapshotAt(const Context& ctx) {
  if (db_ == nullptr) return TimePoint{};
  if (auto st = ctx.Err(); !st) return Fail(st.error());
  return db_->With([&](Session& session) -> Result<TimePoint> {
    long long at = 0;
    soci::indicator ind = soci::i_ok;
    session.Sql() << "SELECT MAX(updated_at) FROM netbird_snapshots", soci::into(at, ind);
    // MAX over an empty table still yields one row, holding null, so the indicator and not the row
    // count shows that there is nothing.
    if (ind != soci::i_ok || at == 0) return TimePoint{};
    return db::FromStoredTime(at);
  });
}

}  // namespace keldra::netbird

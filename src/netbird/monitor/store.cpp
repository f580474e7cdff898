/*
 * Keeps the latest snapshot of each connector as one database row and hands it back as text or
 * parsed. Put serializes a snapshot with its hash and time, and skips the write when the stored
 * row is at least as new or holds the same account within the refresh interval. Get parses what
 * Raw reads. The methods share only the database pointer, test it and the context first, and do
 * their SQL inside the session that With lends them.
 */
#include "netbird/monitor/store.h"

#include <optional>

#include "lib/db/time.h"
#include "lib/record/row.h"

namespace keldra::netbird {

namespace {

using db::Session;

// An unchanged account is rewritten this often, only to refresh its time.
constexpr auto kRefreshUnchanged = std::chrono::minutes(10);

// The SQL texts below spell this name out, so a rename has to change them too.
constexpr std::string_view kTable = "netbird_snapshots";

// A row of table netbird_snapshots: the stored form of one connector's snapshot.
struct SnapshotRow {
  std::string Connector, Data, Hash;
  TimePoint UpdatedAt{};
};
// The table definition and the upsert both derive their columns from this list, and kKey marks
// what the primary key is made of.
constexpr auto Fields(record::Of<SnapshotRow>) {
  return std::tuple{
      record::F("connector", &SnapshotRow::Connector, record::kKey | record::kNotNull),
      record::F("data", &SnapshotRow::Data), record::F("hash", &SnapshotRow::Hash),
      record::F("updated_at", &SnapshotRow::UpdatedAt)};
}

}  // namespace

db::Table SnapshotsTable() {
  return db::Table{
      .name = std::string(kTable),
      .columns = record::Columns<SnapshotRow>(),
      .primary_key = record::PrimaryKey<SnapshotRow>(),
      .indexes = {{.name = "idx_netbird_snapshots_updated_at", .columns = {"updated_at"}}}};
}

Result<bool> Store::Put(const Context& ctx, const Snapshot& s) {
  if (db_ == nullptr || s.Connector.empty()) return false;
  if (auto st = ctx.Err(); !st) return Fail(st.error());
  std::string hash = Fingerprint(s);
  // Converted to the column's form, so that the test against stored_at compares two integers of
  // the same kind.
  long long at = db::StoredTime(s.UpdatedAt);
  return db_->With([&](Session& session) -> Result<bool> {
    std::string stored_hash;
    long long stored_at = 0;
    soci::indicator ind_hash = soci::i_ok, ind_at = soci::i_ok;
    session.Sql() << "SELECT hash, updated_at FROM netbird_snapshots WHERE connector = :c",
        soci::into(stored_hash, ind_hash), soci::into(stored_at, ind_at),
        soci::use(s.Connector, "c");
    if (session.Sql().got_data()) {
      // A NULL time counts as 0, so the incoming snapshot wins as long as its own stored time is
      // above 0.
      if (ind_at != soci::i_ok) stored_at = 0;
      // An equal time is refused too, even when the content differs, so a snapshot delivered twice
      // is written once.
      if (at <= stored_at) return false;
      // With an equal hash, a snapshot 9 minutes newer is skipped and one exactly 10 minutes newer
      // is written; a changed hash is written at once.
      if (ind_hash == soci::i_ok && stored_hash == hash &&
          s.UpdatedAt - db::FromStoredTime(stored_at) < kRefreshUnchanged) {
        return false;
      }
    }
    // The newer-wins test again inside the statement: two writers racing (the local poll and a
    // received batch) never put an older snapshot back.
    static const std::string kUpsert =
        record::UpsertSQL<SnapshotRow>(kTable, record::PrimaryKey<SnapshotRow>()) +
        " WHERE netbird_snapshots.updated_at < excluded.updated_at";
    // Zero rows means the time test inside the statement refused the update, and Put answers
    // false.
    return record::Write(session, kUpsert,
                         SnapshotRow{s.Connector, Serialize(s), hash, s.UpdatedAt}) > 0;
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
    out.Found = session.Sql().got_data();
    // A row whose data is NULL stays Found with empty text, which differs from a missing row.
    if (ind != soci::i_ok) out.Data.clear();
    return out;
  });
}

Result<StoredSnapshot> Store::Get(const Context& ctx, std::string_view connector) {
  auto raw = Raw(ctx, connector);
  if (!raw) return Fail(raw.error());
  // A missing row leaves before the parser, so it is an empty success, while stored text that does
  // not parse is an error.
  if (!raw->Found) return StoredSnapshot{};
  auto s = ParseSnapshot(raw->Data);
  if (!s) return Fail(s.error());
  return StoredSnapshot{std::move(*s), true};
}

Status Store::Prune(const Context& ctx, const std::vector<std::string>& keep) {
  if (db_ == nullptr) return Ok();
  if (auto st = ctx.Err(); !st) return st;
  return db_->With([&](Session& session) -> Status {
    if (keep.empty()) {
      session.Sql() << "DELETE FROM netbird_snapshots";
      return Ok();
    }
    // The names are copied out first, so the rowset is read to its end before deletes run on the
    // same session.
    std::vector<std::string> stored;
    soci::rowset<std::string> rows = session.Sql().prepare << "SELECT connector FROM "
                                                              "netbird_snapshots";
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
    // MAX over an empty table still returns one row, holding NULL, so the indicator shows that
    // nothing is stored.
    if (ind != soci::i_ok || at == 0) return TimePoint{};
    return db::FromStoredTime(at);
  });
}

}  // namespace keldra::netbird

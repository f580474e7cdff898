/*
 * Sorts replicated commands into federation classes and stores what a hub receives from its sites.
 * Classification and mirroring both ask the command registry first and fall back to a switch over
 * the core's own codes. Mirror writes turn a command into a keyed row, which later commands for
 * the same record overwrite or delete. The global log is append-only apart from pruning, and
 * readers page through it by passing the returned Next as their following cursor.
 */
#include "cluster/raft/federation.h"

#include <optional>

#include "cluster/raft/command.h"
#include "cluster/raft/command_types.h"
#include "lib/db/row.h"
#include "lib/db/sql.h"
#include "lib/db/time.h"

namespace keldra::cluster::raft {

namespace {

constexpr std::string_view kMirrorTable = "bridge_mirror";
constexpr std::string_view kGlobalLogTable = "bridge_global_log";
constexpr std::uint64_t kGlobalLogKeep = 20000;
// Counted in hub log indexes, not in rows: AppendGlobalLog shifts the entry number out of the
// sequence before it tests this.
constexpr std::uint64_t kGlobalLogPruneEvery = 200;

// The mirror row of an entry: the owner's declaration first, else the core's own commands.
std::optional<MirrorRecord> ComputeMirrorRecord(const CommandRegistry* commands, CommandType type,
                                                std::string_view payload) {
  std::optional<MirrorRecord> rec;
  const FederationHooks* hooks = commands != nullptr ? commands->FederationOf(type) : nullptr;
  // An owner's Mirror hook has the last word, even when it yields no record. Hooks without a
  // Mirror function fall through to the core's table.
  if (hooks != nullptr && hooks->Mirror) {
    rec = hooks->Mirror(payload);
  } else {
    switch (type) {
      case command::kPeerNodeAdvertise:
        // Advertise and remove share the kind "node" and are both keyed by NodeID, so a remove
        // finds the row that the advertise wrote.
        rec = MirrorKeyedBy("node", &PeerNodeAdvertisePayload::NodeID, false)(payload);
        break;
      case command::kPeerNodeRemove:
        rec = MirrorKeyedBy("node", &PeerNodeRemovePayload::NodeID, true)(payload);
        break;
      case command::kConfigSet:
        rec = MirrorKeyedBy("config", &ConfigSetPayload::Key, false)(payload);
        break;
      default:
        return std::nullopt;
    }
  }
  // Applies to owners' hooks as well. Without it, all records of a kind that lack an id would
  // overwrite one another in a single row per site.
  if (rec && rec->RecordID.empty()) return std::nullopt;
  return rec;
}

// Works in the session it is given and opens none, so ApplyMirror can run it alone and
// ReplaceMirror can run it many times within its transaction.
keldra::Status ApplyMirrorIn(db::Session& s, const std::string& site_id, const MirrorRecord& rec,
                             TimePoint at) {
  // soci::use keeps a reference until the statement executes, so the bound values are named locals
  // that outlive it.
  std::string site = site_id, kind = rec.Kind, id = rec.RecordID;
  if (rec.Delete) {
    s.Sql() << "DELETE FROM bridge_mirror WHERE site_id = :s AND kind = :k AND record_id = :r",
        soci::use(site, "s"), soci::use(kind, "k"), soci::use(id, "r");
    return Ok();
  }
  // The conflict columns must stay equal to the primary key in BridgeMirrorTable. Applying the
  // same entry twice leaves one row. The last call wins whatever its `at` says, since the times
  // are not compared.
  static const std::string kUpsert =
      db::UpsertSQL(kMirrorTable, {"site_id", "kind", "record_id", "payload", "updated_at"},
                    {"site_id", "kind", "record_id"}, {"payload", "updated_at"});
  std::string payload = rec.Payload;
  long long t = db::StoredTime(at);
  s.Sql() << kUpsert, soci::use(site, "site_id"), soci::use(kind, "kind"),
      soci::use(id, "record_id"), soci::use(payload, "payload"), soci::use(t, "updated_at");
  return Ok();
}

}  // namespace

FederationClass ClassifyForFederation(const CommandRegistry* commands, CommandType type,
                                      std::string_view payload) {
  using C = FederationClass;
  const FederationHooks* hooks = commands != nullptr ? commands->FederationOf(type) : nullptr;
  // The hook gets the payload undecoded, so an owner has to choose a class for unreadable input
  // itself.
  if (hooks != nullptr && hooks->Classify) return hooks->Classify(payload);
  switch (type) {
    case command::kPeerNodeAdvertise:
    case command::kPeerNodeRemove:
      return C::kSite;
    case command::kConfigSet: {
      // A key crosses as its owner declared it.
      auto p = DecodePayload<ConfigSetPayload>(payload);
      // A configuration key that cannot be read, or that nobody declared, stays local: the
      // fallback is the class that keeps a command inside its cluster.
      if (!p || commands == nullptr) return C::kLocal;
      return commands->ConfigKeyClass(p->Key).value_or(C::kLocal);
    }
    default:
      return C::kLocal;
  }
}

// The site is part of the key, so two sites can each hold a "node" record "n1" without touching
// one another's row.
db::Table BridgeMirrorTable() {
  using db::ColumnType;
  return db::Table{
      .name = std::string(kMirrorTable),
      .columns =
          {
              {.name = "site_id", .type = ColumnType::kText, .not_null = true},
              {.name = "kind", .type = ColumnType::kText, .not_null = true},
              {.name = "record_id", .type = ColumnType::kText, .not_null = true},
              {.name = "payload", .type = ColumnType::kText},
              {.name = "updated_at", .type = ColumnType::kTime},
          },
      .primary_key = {"site_id", "kind", "record_id"},
  };
}

// `seq` alone is the key; AppendGlobalLog relies on that conflict to ignore an entry it has
// already stored.
db::Table BridgeGlobalLogTable() {
  using db::ColumnType;
  return db::Table{
      .name = std::string(kGlobalLogTable),
      .columns =
          {
              {.name = "seq", .type = ColumnType::kInteger, .not_null = true},
              {.name = "origin_cluster_id", .type = ColumnType::kText},
              {.name = "origin_node_id", .type = ColumnType::kText},
              {.name = "type", .type = ColumnType::kInteger},
              {.name = "payload", .type = ColumnType::kText},
              {.name = "timestamp", .type = ColumnType::kTime},
          },
      .primary_key = {"seq"},
      .indexes = {{.name = "idx_bridge_global_log_origin_cluster_id",
                   .columns = {"origin_cluster_id"}}},
  };
}

keldra::Status ApplyMirror(const Context& ctx, db::Database* db, const CommandRegistry* commands,
                           const std::string& site_id, CommandType type, std::string_view payload,
                           TimePoint at) {
  auto rec = ComputeMirrorRecord(commands, type, payload);
  // Tested before the context, so an entry with nothing to write succeeds even when the context
  // has already ended.
  if (!rec || db == nullptr || site_id.empty()) return Ok();
  if (auto st = ctx.Err(); !st) return st;
  return db->With(
      [&](db::Session& s) -> keldra::Status { return ApplyMirrorIn(s, site_id, *rec, at); });
}

keldra::Status ReplaceMirror(const Context& ctx, db::Database* db, const CommandRegistry* commands,
                             const std::string& site_id,
                             const std::vector<MirrorSnapshotEntry>& entries, TimePoint at) {
  if (db == nullptr || site_id.empty()) return Ok();
  if (auto st = ctx.Err(); !st) return st;
  // The delete and the inserts belong to one transaction; otherwise a reader could see the site
  // half filled, and a failure midway would lose its old rows.
  return db->InTransaction([&](db::Session& s) -> keldra::Status {
    std::string site = site_id;
    s.Sql() << "DELETE FROM bridge_mirror WHERE site_id = :s", soci::use(site, "s");
    for (const auto& e : entries) {
      // A null payload becomes empty text, not the four letters "null" that dump() would give.
      std::string payload = e.Payload.is_null() ? "" : e.Payload.dump();
      auto rec = ComputeMirrorRecord(commands, e.Type, payload);
      // Snapshot entries without a mirror record are skipped and do not fail the whole. If two
      // entries name the same record, the later one stays.
      if (!rec) continue;
      if (auto st = ApplyMirrorIn(s, site_id, *rec, at); !st) return st;
    }
    return Ok();
  });
}

keldra::Status DropMirrorRecord(const Context& ctx, db::Database* db, const std::string& kind,
                                const std::string& record_id) {
  if (db == nullptr) return Ok();
  if (auto st = ctx.Err(); !st) return st;
  return db->With([&](db::Session& s) -> keldra::Status {
    // The DELETE would fail on a database that lacks the table, so its absence is checked first
    // and counts as success.
    auto exists = db::TableExists(s, kMirrorTable);
    if (!exists) return Fail(exists.error());
    if (!*exists) return Ok();
    std::string k = kind, id = record_id;
    s.Sql() << "DELETE FROM bridge_mirror WHERE kind = :k AND record_id = :r", soci::use(k, "k"),
        soci::use(id, "r");
    return Ok();
  });
}

Result<std::vector<BridgeMirror>> ListMirror(const Context& ctx, db::Database& db,
                                             const std::string& kind) {
  if (auto st = ctx.Err(); !st) return Fail(st.error());
  return db.Read([&](db::Session& s) -> Result<std::vector<BridgeMirror>> {
    std::vector<BridgeMirror> out;
    std::string k = kind;
    std::string sql = "SELECT site_id, kind, record_id, payload, updated_at FROM bridge_mirror" +
                      std::string(kind.empty() ? "" : " WHERE kind = :k") +
                      " ORDER BY site_id, kind, record_id";
    // The parameter is bound only when the SQL contains `:k`. Rows are fetched while the loop
    // runs, so `k` and `sql` are declared before the rowset and outlive it.
    soci::rowset<soci::row> rows =
        kind.empty() ? (s.Sql().prepare << sql) : (s.Sql().prepare << sql, soci::use(k, "k"));
    for (const auto& r : rows) {
      BridgeMirror m;
      m.SiteID = db::OptText(r, 0, "site_id").value_or("");
      m.Kind = db::OptText(r, 1, "kind").value_or("");
      m.RecordID = db::OptText(r, 2, "record_id").value_or("");
      m.Payload = db::OptText(r, 3, "payload").value_or("");
      m.UpdatedAt = db::FromStoredTime(db::OptInt(r, 4, "updated_at").value_or(0));
      out.push_back(std::move(m));
    }
    return out;
  });
}

Result<std::vector<std::string>> MirroredSites(const Context& ctx, db::Database& db) {
  if (auto st = ctx.Err(); !st) return Fail(st.error());
  return db.Read([&](db::Session& s) -> Result<std::vector<std::string>> {
    std::vector<std::string> out;
    soci::rowset<soci::row> rows = s.Sql().prepare << "SELECT DISTINCT site_id FROM bridge_mirror";
    for (const auto& r : rows) {
      std::string site = db::OptText(r, 0, "site_id").value_or("");
      if (!site.empty()) out.push_back(std::move(site));
    }
    return out;
  });
}

nlohmann::ordered_json MirrorRecordJSON(const BridgeMirror& row) {
  nlohmann::ordered_json j;
  j["site_id"] = row.SiteID;
  j["kind"] = row.Kind;
  j["record_id"] = row.RecordID;
  // Stays null when parsing throws, so one unreadable payload costs its own field and not the
  // whole listing.
  nlohmann::ordered_json payload = nullptr;
  try {
    payload = nlohmann::ordered_json::parse(row.Payload);
  } catch (const std::exception&) {
  }
  j["payload"] = std::move(payload);
  // Fractions of a second are dropped before formatting.
  auto secs = std::chrono::time_point_cast<std::chrono::seconds>(row.UpdatedAt);
  j["updated_at"] = FormatTimestamp(secs);
  return j;
}

keldra::Status AppendGlobalLog(const Context& ctx, db::Database* db, const BridgeGlobalLog& e) {
  if (db == nullptr) return Ok();
  if (auto st = ctx.Err(); !st) return st;
  // The empty list of update columns turns a conflict on `seq` into a no-op, so a replayed entry
  // neither fails nor replaces the first write.
  static const std::string kInsert = db::UpsertSQL(
      kGlobalLogTable,
      {"seq", "origin_cluster_id", "origin_node_id", "type", "payload", "timestamp"}, {"seq"}, {});
  auto st = db->With([&](db::Session& s) -> keldra::Status {
    // The database integer is signed. A sequence from GlobalSeq stays positive, and so sorts
    // correctly, as long as the log index is below 2^47.
    long long seq = static_cast<long long>(e.Seq);
    std::string origin = e.OriginClusterID, node = e.OriginNodeID, payload = e.Payload;
    int type = e.Type;
    long long at = db::StoredTime(e.Timestamp);
    s.Sql() << kInsert, soci::use(seq, "seq"), soci::use(origin, "origin_cluster_id"),
        soci::use(node, "origin_node_id"), soci::use(type, "type"), soci::use(payload, "payload"),
        soci::use(at, "timestamp");
    return Ok();
  });
  if (!st) return st;
  // The shift recovers the log index from the sequence: 400 % 200 is 0 and prunes, 201 % 200 is 1
  // and does not.
  if ((e.Seq >> 16) % kGlobalLogPruneEvery == 0) {
    // Retention is housekeeping: a failure here leaves a few rows more until the next round.
    (void)db->With([&](db::Session& s) -> keldra::Status {
      long long cut = 0;
      soci::indicator ind = soci::i_null;
      long long offset = static_cast<long long>(kGlobalLogKeep);
      // Counting down from the newest row, offset 20000 lands on the 20,001st, the first one too
      // many. With 20,052 rows, it and the 51 below it go and 20,000 stay. With 20,000 or fewer no
      // row comes back and nothing is deleted.
      soci::statement st = (s.Sql().prepare << "SELECT seq FROM bridge_global_log ORDER BY seq "
                                               "DESC LIMIT 1 OFFSET :o",
                            soci::use(offset, "o"), soci::into(cut, ind));
      if (st.execute(true) && ind == soci::i_ok) {
        s.Sql() << "DELETE FROM bridge_global_log WHERE seq <= :c", soci::use(cut, "c");
      }
      return Ok();
    });
  }
  return Ok();
}

Result<GlobalLogPage> GlobalLogSince(const Context& ctx, db::Database& db, std::uint64_t cursor,
                                     const std::string& exclude_cluster, int limit) {
  if (auto st = ctx.Err(); !st) return Fail(st.error());
  return db.Read([&](db::Session& s) -> Result<GlobalLogPage> {
    GlobalLogPage page;
    // A page without rows hands the reader its own cursor back, so it asks again from the same
    // place.
    page.Next = cursor;
    long long lowest = 0;
    soci::indicator ind = soci::i_null;
    s.Sql() << "SELECT MIN(seq) FROM bridge_global_log", soci::into(lowest, ind);
    // MIN over an empty table is NULL, which the indicator reports; `low` is then 0 and the check
    // below is skipped.
    std::uint64_t low = ind == soci::i_ok ? static_cast<std::uint64_t>(lowest) : 0;
    // Cursor 0 asks for whatever the log still holds and is never too old. Otherwise the lowest
    // row must directly follow the cursor or lie at or before it: with `low` 327681, cursor 327680
    // is served and 327679 is too old. Sequences have gaps between log indexes, so this can report
    // TooOld although nothing was pruned.
    if (cursor != 0 && low != 0 && cursor + 1 < low) {
      page.TooOld = true;
      return page;
    }
    long long after = static_cast<long long>(cursor);
    long long lim = limit;
    soci::rowset<soci::row> rows =
        (s.Sql().prepare << "SELECT seq, origin_cluster_id, origin_node_id, type, payload, "
                            "timestamp FROM bridge_global_log WHERE seq > :c ORDER BY seq LIMIT :l",
         soci::use(after, "c"), soci::use(lim, "l"));
    for (const auto& r : rows) {
      BridgeGlobalLog e;
      e.Seq = static_cast<std::uint64_t>(db::OptInt(r, 0, "seq").value_or(0));
      // Must come before the exclusion below. The LIMIT counts excluded rows too, so a page can
      // have no entries and still move Next; a reader that saw Next stand still would fetch the
      // same rows forever.
      page.Next = e.Seq;
      e.OriginClusterID = db::OptText(r, 1, "origin_cluster_id").value_or("");
      if (!exclude_cluster.empty() && e.OriginClusterID == exclude_cluster) continue;
      e.OriginNodeID = db::OptText(r, 2, "origin_node_id").value_or("");
      e.Type = static_cast<CommandType>(db::OptInt(r, 3, "type").value_or(0));
      e.Payload = db::OptText(r, 4, "payload").value_or("");
      e.Timestamp = db::FromStoredTime(db::OptInt(r, 5, "timestamp").value_or(0));
      page.Entries.push_back(std::move(e));
    }
    return page;
  });
}

std::uint64_t GlobalLogHead(const Context& ctx, db::Database& db) {
  if (!ctx.Err()) return 0;
  auto head = db.Read([&](db::Session& s) -> Result<std::uint64_t> {
    long long top = 0;
    soci::indicator ind = soci::i_null;
    s.Sql() << "SELECT MAX(seq) FROM bridge_global_log", soci::into(top, ind);
    // MAX of an empty table is NULL, so `top` counts only when the indicator says a value arrived.
    return ind == soci::i_ok ? static_cast<std::uint64_t>(top) : 0;
  });
  return head ? *head : 0;
}

}  // namespace keldra::cluster::raft

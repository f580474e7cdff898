/*
 * Keeps the gateway's routes and blocks in two SQL tables, with the column lists and upsert
 * statements generated from the records' field descriptions. Reads run a SELECT and turn each row
 * into a record; writes stamp a copy of the caller's record with the clock's time and upsert it by
 * route id or block id. Those stamps are what ChangeMark and Versions report, so a write that
 * skipped them would go unnoticed by readers that cache rows. The Repository methods at the end
 * are fallbacks built on List and Upsert, which the SQL class replaces with narrower queries.
 */
#include "gateway/model/repository.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <utility>

#include "lib/db/time.h"
#include "lib/record/kept.h"
#include "lib/record/row.h"

namespace keldra::gateway {

// The columns Versions reads (found by the record templates beside the record).
constexpr auto Fields(record::Of<RouteVersion>) {
  // SelectList builds the column list of the Versions query from these fields, so a member added
  // to RouteVersion is not read until it is listed here.
  return std::tuple{record::F("id", &RouteVersion::ID),
                    record::F("updated_at", &RouteVersion::UpdatedAt)};
}

namespace {

using db::Session;

// What ChangeMark asks of the table: its rows, highest id and times of change summed.
struct TableMark {
  // The zero defaults equal the mark of an empty table, which ChangeMark also falls back to when
  // no row comes back.
  std::int64_t Count = 0;
  std::int64_t Top = 0;
  std::int64_t Times = 0;
};
// The fields stand in the order in which ChangeMark selects its three values. Argument-dependent
// lookup finds this function through TableMark, so the two must stay in the same namespace.
constexpr auto Fields(record::Of<TableMark>) {
  return std::tuple{record::F("count", &TableMark::Count), record::F("max", &TableMark::Top),
                    record::F("sum", &TableMark::Times)};
}

// Only the generated upserts take the table names from these strings. The other statements spell
// out gateway_routes and gateway_blocks, so renaming a table means changing both.
const std::string kRoutes(Route::TableName());
const std::string kBlocks(Block::TableName());

using db::Bound;

// Stamps the copy that is written: a fresh row gets its birth, every write its change.
template <typename T>
T Stamped(const T& in, TimePoint now) {
  // The caller's record stays as it was. Its store id is dropped because the row is identified by
  // its route or block id, and the number belongs to the local table.
  T row = in;
  row.ID = 0;
  // A creation time that is already set is kept, so a record that arrives with its own birth time
  // does not look newly made. Only the default time point counts as unset.
  if (row.CreatedAt == TimePoint{}) row.CreatedAt = now;
  row.UpdatedAt = now;
  return row;
}

template <typename T>
std::vector<T> ReadRows(const soci::rowset<soci::row>& rows) {
  // A SOCI rowset can be walked only once and fetches as it advances, so the rows are copied out
  // into records here.
  std::vector<T> out;
  for (const soci::row& r : rows) out.push_back(record::ReadRow<T>(r));
  return out;
}

// The fold chains the bindings with SOCI's overloaded comma, as in (prepare << sql), use(key,
// "id"); with no bindings only the prepare remains. soci::use refers to the caller's variables,
// which must therefore live until the rows are read.
template <typename T, typename... Uses>
std::vector<T> Query(Session& s, const std::string& sql, Uses... uses) {
  return ReadRows<T>(((s.Sql().prepare << sql), ..., uses));
}

// A route's host names a claimants query looks for: the domain and the most aliases a route may
// have.
constexpr std::size_t kClaimNames = 17;

// Whether a host name can stand in a LIKE pattern as itself (no wildcard or escape of either
// dialect in it but "_", which only widens the match).
bool PlainName(std::string_view name) {
  // Upper case is refused too: the query lowers the columns but not the pattern, so a name with
  // capitals could miss its own row. Claimants reads the whole table when a name fails here.
  return std::ranges::all_of(name, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '*' ||
           c == '_';
  });
}

// SELECT of every row whose domain or aliases hold one of `count` names :n0 … (as "%name%").
// Each name is one more pair of matches on every row, so a query has as many as the route has
// names, no more.
std::string ClaimantsSQL(std::size_t count) {
  // With a count of 0 the WHERE would have no condition, so callers must ask for at least one
  // name.
  std::string where;
  // Both halves of a pair use the same parameter, so each name is bound once. A count of 2 gives
  // domain and aliases LIKE :n0, then domain and aliases LIKE :n1, all joined by OR.
  for (std::size_t i = 0; i < count; ++i) {
    if (!where.empty()) where += " OR ";
    where += fmt::format("lower(domain) LIKE :n{0} OR lower(aliases) LIKE :n{0}", i);
  }
  return "SELECT " + record::SelectList<Route>() + " FROM gateway_routes WHERE " + where +
         " ORDER BY domain ASC, path_prefix ASC, id ASC";
}

// The rows ClaimantsSQL finds for the patterns (1 to kClaimNames of them).
std::vector<Route> QueryClaimants(Session& s, std::vector<std::string>& patterns) {
  // One text per possible number of names, built on first use and then shared. Entry i serves i +
  // 1 names, so three patterns use sql[2].
  static const auto sql = [] {
    std::array<std::string, kClaimNames> out;
    for (std::size_t i = 0; i < kClaimNames; ++i) out[i] = ClaimantsSQL(i + 1);
    return out;
  }();
  // The parameter names without the colon, matching :n0, :n1 and so on in the texts above.
  static const auto keys = [] {
    std::array<std::string, kClaimNames> out;
    for (std::size_t i = 0; i < kClaimNames; ++i) out[i] = fmt::format("n{}", i);
    return out;
  }();
  // An empty list would wrap the index around, which is why at least one pattern is required.
  auto query = (s.Sql().prepare << sql[patterns.size() - 1]);
  // The bindings refer to the strings in `patterns`, so the vector must not change until the rows
  // are read.
  for (std::size_t i = 0; i < patterns.size(); ++i) (void)(query, soci::use(patterns[i], keys[i]));
  // Turning the query into a rowset executes it, so every pattern has to be bound by now.
  return ReadRows<Route>(query);
}

// Shared by Upsert and UpsertAll so that both run the very same statement text, with route_id as
// the key that decides between insert and update.
const std::string& UpsertText() {
  static const std::string sql = record::UpsertSQL<Route>(kRoutes, {"route_id"});
  return sql;
}

class SqlRepository final : public Repository {
 public:
  SqlRepository(db::Database& db, const Clock& clock) : db_(db), clock_(clock) {}

  Status DeleteByRouteID(const Context& ctx, std::string_view route_id) override {
    std::string id(route_id);
    return Bound(ctx, db_, [&](Session& s) -> Status {
      s.Sql() << "DELETE FROM gateway_routes WHERE route_id = :id", soci::use(id, "id");
      return Ok();
    });
  }

  Result<Route> GetByRouteID(const Context& ctx, std::string_view route_id) override {
    static const std::string sql = "SELECT " + record::SelectList<Route>() +
                                   " FROM gateway_routes WHERE route_id = :id ORDER BY id";
    std::string id(route_id);
    return Bound(ctx, db_, [&](Session& s) -> Result<Route> {
      auto rows = Query<Route>(s, sql, soci::use(id, "id"));
      // No row is reported as an error rather than as an empty route, so callers can tell an
      // unknown id from a failed read.
      if (rows.empty()) return Fail(db::kErrRecordNotFound);
      return std::move(rows.front());
    });
  }

  Result<std::vector<Route>> List(const Context& ctx) override {
    static const std::string sql = "SELECT " + record::SelectList<Route>() +
                                   " FROM gateway_routes ORDER BY domain ASC, path_prefix ASC, "
                                   "id ASC";
    return Bound(ctx, db_,
                 [&](Session& s) -> Result<std::vector<Route>> { return Query<Route>(s, sql); });
  }

  Status Versions(const Context& ctx, std::vector<RouteVersion>& out) override {
    // Through the statement the connection keeps prepared: a change at thousands of routes
    // reads them all.
    static const std::string sql =
        "SELECT " + record::SelectList<RouteVersion>() + " FROM gateway_routes ORDER BY id";
    // Emptied before the query, so a failed read does not leave the previous versions behind;
    // clear() keeps the capacity for the next call.
    out.clear();
    return Bound(ctx, db_, [&](Session& s) -> Status {
      record::AllKept(s, sql, out);
      return Ok();
    });
  }

  // The last two conditions catch routes whose exposure no longer names NetBird but which still
  // hold a publishing state or a deletion mark. Without them publishing would lose sight of what
  // is left to clean up.
  Result<std::vector<Route>> ListPublishing(const Context& ctx) override {
    static const std::string sql =
        "SELECT " + record::SelectList<Route>() + " FROM gateway_routes WHERE exposure IN ('" +
        std::string(kExposureNetBird) + "', '" + std::string(kExposureBoth) +
        "') OR netbird_state IS NOT NULL OR netbird_deleting ORDER BY domain ASC, "
        "path_prefix ASC, id ASC";
    return Bound(ctx, db_,
                 [&](Session& s) -> Result<std::vector<Route>> { return Query<Route>(s, sql); });
  }

  Result<Route> GetByID(const Context& ctx, std::uint64_t id) override {
    static const std::string sql =
        "SELECT " + record::SelectList<Route>() + " FROM gateway_routes WHERE id = :id";
    // The id is bound as a signed 64-bit number, in a local variable that outlives the query.
    long long key = static_cast<long long>(id);
    return Bound(ctx, db_, [&](Session& s) -> Result<Route> {
      auto rows = Query<Route>(s, sql, soci::use(key, "id"));
      if (rows.empty()) return Fail(db::kErrRecordNotFound);
      return std::move(rows.front());
    });
  }

  Result<std::vector<Route>> Claimants(const Context& ctx, const Route& route) override {
    // A stream route competes for its port and not for host names, so only stream rows on the same
    // port can conflict with it.
    if (route.IsStream()) {
      static const std::string sql = "SELECT " + record::SelectList<Route>() +
                                     " FROM gateway_routes WHERE mode = 'stream' AND "
                                     "listen_port = :port ORDER BY domain ASC, path_prefix ASC, "
                                     "id ASC";
      long long port = route.ListenPort;
      return Bound(ctx, db_, [&](Session& s) -> Result<std::vector<Route>> {
        return Query<Route>(s, sql, soci::use(port, "port"));
      });
    }
    const std::vector<std::string> names = route.Hostnames();
    // A route without host names claims nothing. Returning here also keeps ClaimantsSQL from being
    // asked for zero names.
    if (names.empty()) return std::vector<Route>{};
    // Too many names, or one that LIKE would misread, falls back to every row. That is slower but
    // still correct, since the result may hold more rows than needed but must not miss one.
    if (names.size() > kClaimNames || !std::ranges::all_of(names, PlainName)) return List(ctx);
    std::vector<std::string> patterns;
    // The wildcards find a name anywhere in the alias text. "%a.example%" also matches
    // "ba.example"; such extra rows are allowed and left to the conflict check.
    for (const std::string& name : names) patterns.push_back("%" + name + "%");
    return Bound(ctx, db_, [&](Session& s) -> Result<std::vector<Route>> {
      return QueryClaimants(s, patterns);
    });
  }

  Result<std::int64_t> Count(const Context& ctx) override {
    return Bound(ctx, db_, [&](Session& s) -> Result<std::int64_t> {
      long long n = 0;
      s.Sql() << "SELECT count(*) FROM gateway_routes", soci::into(n);
      return n;
    });
  }

  Result<std::vector<Route>> ListPage(const Context& ctx, std::int64_t offset,
                                      std::int64_t limit) override {
    static const std::string sql = "SELECT " + record::SelectList<Route>() +
                                   " FROM gateway_routes ORDER BY domain ASC, path_prefix ASC, "
                                   "id ASC LIMIT :limit OFFSET :offset";
    // Negative values become 0: offset -5 with limit 20 gives the first 20 rows, and a negative
    // limit gives an empty page.
    long long from = std::max<std::int64_t>(offset, 0), count = std::max<std::int64_t>(limit, 0);
    return Bound(ctx, db_, [&](Session& s) -> Result<std::vector<Route>> {
      return Query<Route>(s, sql, soci::use(count, "limit"), soci::use(from, "offset"));
    });
  }

  Result<std::string> ChangeMark(const Context& ctx) override {
    // The times of change are summed modulo a prime so that the sum never overflows; a write
    // that keeps the count and the highest id still moves it.
    static const std::string sql =
        "SELECT count(*), coalesce(max(id), 0), CAST(coalesce(sum(updated_at % 1000000007), 0) "
        "AS BIGINT) FROM gateway_routes";
    return Bound(ctx, db_, [&](Session& s) -> Result<std::string> {
      // Every pass asks, so the statement is the one the connection keeps prepared.
      TableMark m = record::FirstKept<TableMark>(s, sql, {}).value_or(TableMark{});
      // Two rows with ids 4 and 9 and stored times 1000000010 and 2000000020 leave remainders 3
      // and 6, giving "2/9/9". An empty table gives "0/0/0", which differs from the empty string
      // that means the store cannot tell. Marks are to be compared for equality only; they do not
      // grow steadily, since a removal can lower every part.
      return fmt::format("{}/{}/{}", m.Count, m.Top, m.Times);
    });
  }

  Status SetNetBirdState(const Context& ctx, std::string_view route_id,
                         const std::optional<NetBirdState>& state) override {
    std::string id(route_id);
    std::string text = detail::JsonTextColumn<NetBirdState>::Store(state);
    // The indicator decides what is stored: with i_null the column becomes NULL whatever the text
    // holds.
    soci::indicator ind = state ? soci::i_ok : soci::i_null;
    // The time of change moves with the state, so ChangeMark and Versions show this write as they
    // do an upsert.
    long long now = db::StoredTime(clock_.Now());
    return Bound(ctx, db_, [&](Session& s) -> Status {
      s.Sql() << "UPDATE gateway_routes SET netbird_state = :state, updated_at = :now WHERE "
                 "route_id = :id",
          soci::use(text, ind, "state"), soci::use(now, "now"), soci::use(id, "id");
      return Ok();
    });
  }

  Status Upsert(const Context& ctx, const Route& route) override {
    Route row = Stamped(route, clock_.Now());
    return Bound(ctx, db_, [&](Session& s) -> Status {
      // Replayed on every node for every block: the statement stays prepared.
      record::WriteKept(s, UpsertText(), row, record::kAutoIncrement);
      return Ok();
    });
  }

  Status UpsertAll(const Context& ctx, const std::vector<Route>& routes) override {
    // The transaction is not given `ctx`, so it is checked once before any work and once after the
    // last row. A stop in the middle of the loop takes effect only at that second check.
    if (auto st = ctx.Err(); !st) return st;
    // Read once, so all routes of the batch carry the same time of change.
    const TimePoint now = clock_.Now();
    return db_.InTransaction([&](Session& s) -> Status {
      for (const Route& route : routes) {
        record::WriteKept(s, UpsertText(), Stamped(route, now), record::kAutoIncrement);
      }
      // Rolled back: a stop that came while the rows were written leaves none of them.
      return ctx.Err();
    });
  }

 private:
  db::Database& db_;
  const Clock& clock_;
};

class SqlBlockRepository final : public BlockRepository {
 public:
  SqlBlockRepository(db::Database& db, const Clock& clock) : db_(db), clock_(clock) {}

  Status DeleteBlockByBlockID(const Context& ctx, std::string_view block_id) override {
    // Replayed on every node for every removal: the statement stays prepared.
    static const std::string sql = "DELETE FROM gateway_blocks WHERE block_id = :id";
    return Bound(ctx, db_, [&](Session& s) -> Status {
      // The parameter name includes its colon here, unlike the names given to soci::use.
      s.RunKept(sql, {{":id", block_id}});
      return Ok();
    });
  }

  Result<std::vector<Block>> ListBlocks(const Context& ctx) override {
    static const std::string sql = "SELECT " + record::SelectList<Block>() +
                                   " FROM gateway_blocks ORDER BY created_at DESC, id DESC";
    return Bound(ctx, db_,
                 [&](Session& s) -> Result<std::vector<Block>> { return Query<Block>(s, sql); });
  }

  Status UpsertBlock(const Context& ctx, const Block& block) override {
    Block row = Stamped(block, clock_.Now());
    static const std::string sql = record::UpsertSQL<Block>(kBlocks, {"block_id"});
    return Bound(ctx, db_, [&](Session& s) -> Status {
      // Replayed on every node for every block: the statement stays prepared.
      record::WriteKept(s, sql, row, record::kAutoIncrement);
      return Ok();
    });
  }
  Result<bool> RoomFor(const Context& ctx, std::string_view block_id, long long cap) override {
    return Bound(ctx, db_, [&](Session& s) -> Result<bool> {
      long long rows = 0, same = 0;
      const std::string id(block_id);
      // One pass yields both the size of the table and whether this id is in it. The sum over an
      // empty table would be NULL, which cannot be read into a plain number, hence the coalesce.
      s.Sql() << "SELECT count(*), coalesce(sum(CASE WHEN block_id = :id THEN 1 ELSE 0 END), 0) "
                 "FROM gateway_blocks",
          soci::use(id, "id"), soci::into(rows), soci::into(same);
      // With a cap of 1024 and 1024 rows, a known id passes because it replaces its own row, while
      // a new one is refused; at 1023 rows a new one still fits. Nothing is reserved, so the
      // answer holds only until the next write.
      return same > 0 || rows < cap;
    });
  }

  void TrimImportedBlocks(const Context& ctx, long long keep) override {
    (void)Bound(ctx, db_, [&](Session& s) -> Status {
      long long count = 0;
      s.Sql() << "SELECT count(*) FROM gateway_blocks", soci::into(count);
      if (count <= keep) return Ok();
      // The count covers all blocks, but only imported ones may go. With 1030 rows and keep at
      // 1024 the excess is 6; if just 4 rows are imported, those 4 are deleted and 1026 remain.
      long long excess = count - keep;
      std::vector<std::string> ids;
      soci::rowset<soci::row> rows =
          (s.Sql().prepare << "SELECT block_id FROM gateway_blocks WHERE origin_site <> '' "
                              "ORDER BY created_at ASC, id ASC LIMIT :n",
           soci::use(excess, "n"));
      // The ids are read out completely before the first delete, so no row is removed while the
      // query over the same table is still being fetched.
      for (const soci::row& r : rows) ids.push_back(r.get<std::string>(0));
      for (std::string& id : ids) {
        s.Sql() << "DELETE FROM gateway_blocks WHERE block_id = :id", soci::use(id, "id");
      }
      return Ok();
    });
  }

 private:
  db::Database& db_;
  const Clock& clock_;
};

}  // namespace

// Over List, for stores that have nothing quicker.
Status Repository::Versions(const Context& ctx, std::vector<RouteVersion>& out) {
  auto rows = List(ctx);
  if (!rows) return Fail(rows.error());
  // Unlike the SQL version, this clears `out` only after List has succeeded, so a failure leaves
  // the caller's versions in place.
  out.clear();
  for (const Route& r : *rows) out.push_back({.ID = r.ID, .UpdatedAt = r.UpdatedAt});
  // List orders by domain, while callers of Versions expect the order of ids.
  std::ranges::sort(out, {}, &RouteVersion::ID);
  return Ok();
}

// Returning every row is allowed, since the result may hold routes that publishing has no interest
// in.
Result<std::vector<Route>> Repository::ListPublishing(const Context& ctx) { return List(ctx); }

Status Repository::UpsertAll(const Context& ctx, const std::vector<Route>& routes) {
  for (const Route& route : routes) {
    if (auto st = Upsert(ctx, route); !st) return st;
  }
  return Ok();
}

Result<Route> Repository::GetByID(const Context& ctx, std::uint64_t id) {
  auto rows = List(ctx);
  if (!rows) return Fail(rows.error());
  for (Route& r : *rows) {
    // The row is moved out of the local list, which is discarded on return.
    if (r.ID == id) return std::move(r);
  }
  return Fail(db::kErrRecordNotFound);
}

Result<std::vector<Route>> Repository::Claimants(const Context& ctx, const Route&) {
  // The route is not looked at: all rows are a valid superset of its claimants.
  return List(ctx);
}

Result<std::int64_t> Repository::Count(const Context& ctx) {
  auto rows = List(ctx);
  if (!rows) return Fail(rows.error());
  return static_cast<std::int64_t>(rows->size());
}

Result<std::vector<Route>> Repository::ListPage(const Context& ctx, std::int64_t offset,
                                                std::int64_t limit) {
  auto rows = List(ctx);
  if (!rows) return Fail(rows.error());
  const auto total = static_cast<std::int64_t>(rows->size());
  const std::int64_t from = std::clamp<std::int64_t>(offset, 0, total);
  // The limit is cut to the rows that are left before it is added, so a huge limit cannot
  // overflow. Of 10 rows, offset 8 with limit 5 gives rows 8 and 9; offset 15 is cut to 10 and
  // gives an empty page.
  const std::int64_t to = from + std::clamp<std::int64_t>(limit, 0, total - from);
  return std::vector<Route>(std::make_move_iterator(rows->begin() + from),
                            std::make_move_iterator(rows->begin() + to));
}

// The repository keeps references to both arguments, so the database and the clock must outlive
// it.
std::unique_ptr<Repository> NewRepository(db::Database& db, const Clock& clock) {
  return std::make_unique<SqlRepository>(db, clock);
}

std::unique_ptr<BlockRepository> NewBlockRepository(db::Database& db, const Clock& clock) {
  return std::make_unique<SqlBlockRepository>(db, clock);
}
// The number comes from kBlockListCap, so the message follows when the cap changes.
std::string BlockListFullReason() {
  return fmt::format("block list is full ({} entries) — remove stale entries first", kBlockListCap);
}

}  // namespace keldra::gateway

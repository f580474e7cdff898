#pragma once

#include <soci/soci.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "lib/base/clock.h"
#include "lib/base/result.h"
#include "lib/db/database.h"

// The time window of the metric history queries, in one place so that every kind's history
// means the same "last N hours".
namespace keldra::metrics::dbutil {

// A WHERE condition and the values it binds by name (":since", and ":host_id" when the window is
// for one host). Times are stored as integer microseconds (db::StoredTime), so the bound is an
// integer too: the comparison is exact and the same in both dialects, whatever the zone or text
// format of either side.
struct TimeWindow {
  std::string condition;
  long long since = 0;               // db::StoredTime of the window's start
  std::optional<long long> host_id;  // set for TimeOffsetQueryWithHost

  // Binds the window's values to a statement that contains `condition`.
  void Bind(soci::statement& st) const;
  void Bind(db::SQLiteQuery& q) const;
  void Bind(db::PostgresQuery& q) const;
};

// Rows of the last `hours` hours before clock.Now(): "timestamp >= :since". The clock must be
// the one that stamps the rows. Hours are taken as given (the request side bounds them); a
// fraction of an hour works, a negative value makes an empty window, and a value beyond the time
// range stored in the database takes every row.
TimeWindow TimeOffsetQuery(const Clock& clock, double hours);

// The same window for one host: "host_id = :host_id AND timestamp >= :since".
TimeWindow TimeOffsetQueryWithHost(const Clock& clock, std::uint64_t host_id, double hours);

// Runs `sql` (which holds the window's condition) on a leased session and hands every row to
// `visit`: where `visit` takes the dialect's own row (db::SQLiteRow, db::PostgresRow), that row,
// read through a statement kept prepared on the connection, else a soci::row. Returns how many
// rows it visited.
template <typename Visit>
std::size_t VisitRows(db::Session& s, const std::string& sql, const TimeWindow& window,
                      Visit&& visit) {
  std::size_t visited = 0;
  auto kept = [&](auto q) {
    window.Bind(q);
    for (; q.Next(); ++visited) visit(q.Row());
    return visited;
  };
  if constexpr (std::is_invocable_v<Visit&, const db::SQLiteRow&>) {
    if (s.GetDialect() == db::Dialect::kSQLite) return kept(s.Query(sql));
  }
  if constexpr (std::is_invocable_v<Visit&, const db::PostgresRow&>) {
    if (s.GetDialect() == db::Dialect::kPostgres) return kept(s.PgQuery(sql));
  }
  soci::row r;
  soci::statement st(s.Sql());
  window.Bind(st);
  st.exchange(soci::into(r));
  st.alloc();
  st.prepare(sql);
  st.define_and_bind();
  if (st.execute(true)) {
    do {
      visit(r);
      ++visited;
    } while (st.fetch());
  }
  return visited;
}

// Runs `select` (a SELECT ... FROM ... without WHERE) restricted to the window, oldest row first,
// and maps every row through `read` (soci::row -> H). A `read` that also takes a db::SQLiteRow or
// a db::PostgresRow reads the dialect's rows directly, through a statement kept prepared on the
// reading connection.
template <typename H, typename Read>
Result<std::vector<H>> SelectWindow(db::Database& db, std::string_view select,
                                    const TimeWindow& window, Read&& read) {
  const std::string sql =
      std::string(select) + " WHERE " + window.condition + " ORDER BY timestamp ASC";
  return db.Read([&](db::Session& s) -> Result<std::vector<H>> {
    // A day of rows is half a megabyte or more. Growing one vector to it step by step touches
    // about twice that in fresh memory on every request, which costs more than the read itself;
    // small blocks come from memory the allocator keeps, and the answer is then allocated once.
    std::deque<H> rows;
    auto keep = [&](const auto& r) -> decltype(read(r), void()) { rows.push_back(read(r)); };
    VisitRows(s, sql, window, keep);
    return std::vector<H>(std::make_move_iterator(rows.begin()),
                          std::make_move_iterator(rows.end()));
  });
}

// Runs `select` restricted to the window, oldest row first, for at most `limit` rows, and hands
// each row to `visit` (a soci::row, or the dialect's own row where `visit` takes one). Returns
// how many rows it visited. A long window is read page by page this way, on the connection
// `held` keeps, which its holder gives back whenever it stops reading for a while, so that
// nobody who reads slowly holds one.
//
// With `next` (called once the page is full, it gives the window of the page after it), the next
// page is sent ahead on PostgreSQL: the database reads it while the caller works on this one, and
// the next call takes its rows without another wait for a round trip.
template <typename Visit, typename Next = std::nullptr_t>
Result<std::size_t> VisitWindowPage(db::Database& db, db::HeldSession& held,
                                    std::string_view select, const TimeWindow& window,
                                    std::size_t limit, Visit&& visit, Next&& next = nullptr) {
  const std::string sql = std::string(select) + " WHERE " + window.condition +
                          " ORDER BY timestamp ASC LIMIT " + std::to_string(limit);
  return db.Read(held, [&](db::Session& s) -> Result<std::size_t> {
    std::size_t visited = VisitRows(s, sql, window, visit);
    if constexpr (!std::is_same_v<std::decay_t<Next>, std::nullptr_t> &&
                  std::is_invocable_v<Visit&, const db::PostgresRow&>) {
      if (visited == limit && s.IsPostgres()) {
        db::PostgresQuery ahead = s.PgQuery(sql);
        next().Bind(ahead);
        ahead.SendAhead();
      }
    }
    return visited;
  });
}

}  // namespace keldra::metrics::dbutil

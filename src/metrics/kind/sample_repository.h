#pragma once

#include <soci/soci.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "lib/base/clock.h"
#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/db/database.h"
#include "lib/db/time.h"
#include "lib/record/row.h"
#include "metrics/dbutil/timewindow.h"
#include "metrics/kind/service.h"

// The storage every metric kind shares: a table keyed by host_id and timestamp with the kind's
// value columns after them, all following from the field table of the kind's row record. The
// latest/history/save queries mean the same thing for every kind.
namespace keldra::metrics::kind {

// The repository interface of a kind whose samples are stored per host and time: samples of
// other hosts (nodes, connectors) arrive with the time they were taken.
template <typename T, typename H>
class StampedRepository : public Repository<T, H> {
 public:
  // Stores a sample with a given time.
  virtual Status SaveCurrentMetricAt(const Context& ctx, const T& sample, std::uint64_t host_id,
                                     db::TimePoint at) = 0;
};

// The statements of one kind's sample table, whose rows are records Row (fields starting with
// SampleKey<Row>()). The column names are the code's own, never outside input. Any number of
// threads may use it; the database and the clock must outlive it.
template <typename Row>
class SampleRows {
 public:
  // The clock must be the one that stamps the rows, since it also ends the history windows.
  SampleRows(db::Database& db, const Clock& clock, std::string_view table)
      : db_(db),
        clock_(clock),
        select_("SELECT " + record::SelectList<Row>() + " FROM " + std::string(table)),
        newest_(select_ + " ORDER BY timestamp DESC LIMIT 1"),
        newest_of_host_(select_ + " WHERE host_id = :host_id ORDER BY timestamp DESC LIMIT 1"),
        upsert_(record::UpsertSQL<Row>(table, {"host_id", "timestamp"}, /*update=*/false)) {}

  const Clock& GetClock() const { return clock_; }

  // Rows of all hosts within the last `hours` hours, oldest first, each mapped through `read`.
  template <typename H, typename Read>
  Result<std::vector<H>> History(const Context& ctx, double hours, Read&& read) const {
    if (auto err = ctx.Err(); !err) return Fail(err.error());
    return dbutil::SelectWindow<H>(db_, select_, dbutil::TimeOffsetQuery(clock_, hours),
                                   std::forward<Read>(read));
  }

  // Rows of one host within the last `hours` hours, oldest first.
  template <typename H, typename Read>
  Result<std::vector<H>> HistoryByHost(const Context& ctx, std::uint64_t host_id, double hours,
                                       Read&& read) const {
    if (auto err = ctx.Err(); !err) return Fail(err.error());
    return dbutil::SelectWindow<H>(db_, select_,
                                   dbutil::TimeOffsetQueryWithHost(clock_, host_id, hours),
                                   std::forward<Read>(read));
  }

  // The next page of one host's window as `cursor` says, at most `limit` rows, each handed to
  // `visit` as a result row; moves the cursor past the rows read.
  template <typename Visit>
  Status HistoryPageByHost(const Context& ctx, std::uint64_t host_id, HistoryCursor& cursor,
                           std::size_t limit, Visit&& visit) const {
    if (auto err = ctx.Err(); !err) return Fail(err.error());
    auto window = dbutil::TimeOffsetQueryWithHost(clock_, host_id, cursor.hours);
    // The first page is followed by a pause (the answer's head goes out, the connection is given
    // back), so only later pages send the next one ahead.
    const bool later = cursor.since.has_value();
    if (later) window.since = *cursor.since;
    auto read = [&](const auto& r) {
      Row row = record::ReadRow<Row>(r);
      // Times are whole microseconds, so the next row of this host is at least one later.
      cursor.since = db::StoredTime(row.Timestamp) + 1;
      visit(std::move(row));
    };
    auto next = [&] {
      dbutil::TimeWindow after = window;
      after.since = cursor.since.value_or(window.since);
      return after;
    };
    auto visited =
        later ? dbutil::VisitWindowPage(db_, cursor.connection, select_, window, limit, read, next)
              : dbutil::VisitWindowPage(db_, cursor.connection, select_, window, limit, read);
    if (!visited) return Fail(visited.error());
    cursor.since = cursor.since.value_or(window.since);
    cursor.done = *visited < limit;
    return Ok();
  }

  // The newest row of one host, or of any host, mapped through `read`; none when there is none.
  // The caller checks its context: some kinds read other stores first under the same check.
  template <typename Read, typename R = std::invoke_result_t<Read&, const soci::row&>>
  Result<std::optional<R>> Newest(std::optional<std::uint64_t> host_id, Read&& read) const {
    return db_.Read([&](db::Session& s) -> Result<std::optional<R>> {
      soci::row r;
      long long host = host_id ? static_cast<long long>(*host_id) : 0;
      if (host_id) {
        s.Sql() << newest_of_host_, soci::use(host, "host_id"), soci::into(r);
      } else {
        s.Sql() << newest_, soci::into(r);
      }
      if (!s.Sql().got_data()) return std::optional<R>();
      return std::optional<R>(read(r));
    });
  }

  // The newest row of any host, mapped through `read`; db::kErrRecordNotFound when the table
  // has none. Kinds that add stored detail do so after this returns, on a connection of their
  // own.
  template <typename Read, typename R = std::invoke_result_t<Read&, const soci::row&>>
  Result<R> Latest(const Context& ctx, Read&& read) const {
    if (auto err = ctx.Err(); !err) return Fail(err.error());
    auto row = Newest(std::nullopt, std::forward<Read>(read));
    if (!row) return Fail(row.error());
    if (!*row) return Fail(db::kErrRecordNotFound);
    return std::move(**row);
  }

  // Writes one row; a row that exists for its host and time already is kept and no error is
  // reported.
  Status Save(const Row& row) const {
    return SaveFrom([&]() -> const Row& { return row; });
  }

  // Save of the row made by `make` once a connection is leased, so that whatever making it
  // throws is answered as a failed write, like the database's own errors.
  template <typename Make>
  Status SaveFrom(Make&& make) const {
    return db_.With([&](db::Session& s) -> Status {
      Write(s, make());
      return Ok();
    });
  }

  // Save on the caller's connection, inside its transaction; SOCI failures throw.
  void Write(db::Session& s, const Row& row) const { record::Write(s, upsert_, row); }

 private:
  db::Database& db_;
  const Clock& clock_;
  std::string select_;
  std::string newest_;
  std::string newest_of_host_;
  std::string upsert_;
};

// The part of a kind's repository that is the same for every kind: the history windows and
// saving "now". A kind derives from it and adds how its latest sample is read back and how a
// sample is written (SaveCurrentMetricAt), through Rows().
template <typename T, typename H, typename Row = H>
class SampleRepository : public StampedRepository<T, H> {
 public:
  // Makes a history row of a stored row.
  using ToHistory = H (*)(Row&&);

  Result<std::vector<H>> GetHistoricalMetrics(const Context& ctx, double hours) override {
    return rows_.template History<H>(ctx, hours, Reader());
  }

  Result<std::vector<H>> GetHistoricalMetricsByHost(const Context& ctx, std::uint64_t host_id,
                                                    double hours) override {
    return rows_.template HistoryByHost<H>(ctx, host_id, hours, Reader());
  }

  Status VisitHistoryPage(const Context& ctx, std::uint64_t host_id, HistoryCursor& cursor,
                          std::size_t limit, const VisitRow<H>& visit) override {
    return rows_.HistoryPageByHost(ctx, host_id, cursor, limit,
                                   [&](Row&& row) { visit(HistoryOf(std::move(row))); });
  }

  // Stamped with the repository's clock.
  Status SaveCurrentMetric(const Context& ctx, const T& sample, std::uint64_t host_id) override {
    return this->SaveCurrentMetricAt(ctx, sample, host_id, rows_.GetClock().Now());
  }

 protected:
  // `to_history` maps a stored row to a history row: by default (null) the stored row is the
  // history row.
  SampleRepository(db::Database& db, const Clock& clock, std::string_view table,
                   ToHistory to_history = nullptr)
      : rows_(db, clock, table), to_history_(to_history) {}

  const SampleRows<Row>& Rows() const { return rows_; }

 private:
  // The history row of a stored row.
  H HistoryOf(Row&& row) const {
    if constexpr (std::is_same_v<H, Row>) {
      if (to_history_ == nullptr) return std::move(row);
    }
    return to_history_(std::move(row));
  }

  // Reads a history row from either kind of result row.
  auto Reader() const {
    return [this](const auto& r) -> H { return HistoryOf(record::ReadRow<Row>(r)); };
  }

  SampleRows<Row> rows_;
  ToHistory to_history_;
};

}  // namespace keldra::metrics::kind

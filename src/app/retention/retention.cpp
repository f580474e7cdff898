/*
 * Deletes old or ownerless rows in bounded batches, each kind of clean-up on its own minimum
 * interval. RunDue drives everything in the caller's thread; a clean-up first claims its time
 * slot, then either deletes rows here or calls the function supplied by the tables' owner. A
 * failure is logged and the work goes on with the next table, host or clean-up, while an ended
 * context stops the loops between deletes.
 */
#include "app/retention/retention.h"

#include <fmt/format.h>

#include <set>

#include "lib/db/row.h"
#include "lib/db/schema.h"
#include "lib/db/sql.h"
#include "lib/db/time.h"

namespace keldra::app::retention {

namespace {

// Applies only to direct calls of CleanupBatch with no usable limit; RunDue passes kMetricBatch.
constexpr int kDefaultBatch = 500;

// Runs a delete with values bound in order and answers the rows it removed.
Result<long long> Run(db::Session& s, const std::string& sql, std::vector<long long> values) {
  soci::statement st(s.Sql());
  // Each value is bound by reference, so the loop must not copy it, and the vector has to stay
  // alive and unchanged until execute has run.
  for (long long& v : values) st.exchange(soci::use(v));
  st.alloc();
  st.prepare(sql);
  st.define_and_bind();
  st.execute(true);
  return st.get_affected_rows();
}

// Deletes up to :lim rows of `table` that match `where` (db::BatchDeleteSQL), with the values
// of `where` and then the bound bound in order.
Result<long long> DeleteBatch(db::Database& db, const std::string& table, std::string_view where,
                              std::vector<long long> values) {
  return db.With([&](db::Session& s) -> Result<long long> {
    auto sql = db::BatchDeleteSQL(s, table, where, ":lim");
    if (!sql) return Fail(sql.error());
    return Run(s, *sql, std::move(values));
  });
}

}  // namespace

// The database and the clock are kept as references and must outlive the service.
Service::Service(db::Database& db, log::Logger logger, int retention_days, Owners owners,
                 Tables tables, const Clock& clock)
    : db_(db),
      logger_(std::move(logger)),
      retention_days_(retention_days > 0 ? retention_days : kDefaultRetentionDays),
      owners_(std::move(owners)),
      tables_(std::move(tables)),
      clock_(clock) {}

// The check and the update happen under one lock, so of two concurrent callers only one gets the
// run. With an interval of 120 seconds, a claim at second 1000 makes one at 1119 fail and one at
// 1120 succeed.
bool Service::Claim(Slot& slot, std::chrono::seconds interval) {
  std::lock_guard lock(slot.mu);
  const Clock::TimePoint now = clock_.Now();
  if (slot.last != Clock::TimePoint{} && now - slot.last < interval) return false;
  slot.last = now;
  return true;
}

void Service::RunDue(const Context& ctx) {
  // The batch's only error is the end of the context, which is no news.
  if (Claim(metric_, kMetricInterval)) (void)CleanupBatch(ctx, kMetricBatch);
  // These three claim their own slots. CleanupBatch does not, which is why its claim is made above
  // and a direct call to it runs regardless of the interval.
  CleanupExpiredTokens(ctx);
  CleanupExpiredIcons(ctx);
  CleanupOrphanMetrics(ctx);
}

Result<long long> Service::CleanupBatch(const Context& ctx, int limit) {
  if (limit <= 0) limit = kDefaultBatch;
  // Samples carry their time as stored microseconds, so the cutoff is bound the same way.
  const long long cutoff = db::StoredTime(clock_.Now() - std::chrono::days(retention_days_));
  const long long bound = limit;
  long long total = 0;
  // The limit holds per table: three tables and a limit of 2000 can lose up to 6000 rows in one
  // call.
  for (const std::string& table : tables_.metric) {
    if (auto st = ctx.Err(); !st) return Fail(st.error());
    auto deleted = DeleteBatch(db_, table, "timestamp < :cutoff", {cutoff, bound});
    if (!deleted) {
      logger_.Error("Retention batch failed", {{"table", table}, {"error", deleted.error()}});
      continue;
    }
    if (*deleted > 0) {
      logger_.Debug("Retention batch", {{"table", table}, {"deleted", *deleted}});
      total += *deleted;
    }
  }
  return total;
}

void Service::CleanupExpiredTokens(const Context& ctx) {
  // Tested before the claim, so a clean-up that is turned off never touches its slot.
  if (!owners_.tokens) return;
  if (!Claim(token_, kTokenInterval)) return;
  // An error after the context has ended is taken as a result of the shutdown and not logged.
  if (auto st = owners_.tokens(ctx); !st && !ctx.Done()) {
    logger_.Warn("refresh-token retention cleanup failed", {{"error", st.error()}});
  }
}

void Service::CleanupExpiredIcons(const Context& ctx) {
  if (!owners_.expired_icons) return;
  if (!Claim(icon_, kIconInterval)) return;
  if (ctx.Done()) return;
  auto deleted = owners_.expired_icons(clock_.Now());
  if (!deleted) {
    if (!ctx.Done()) logger_.Warn("app-icon cache cleanup failed", {{"error", deleted.error()}});
    return;
  }
  if (*deleted > 0) logger_.Debug("app-icon cache cleanup", {{"deleted", *deleted}});
}

void Service::CleanupOrphanMetrics(const Context& ctx) {
  if (!owners_.host_ids) return;
  if (!Claim(orphan_, kOrphanInterval)) return;
  auto hosts = owners_.host_ids();
  if (!hosts) {
    if (!ctx.Done()) {
      logger_.Warn("orphan metric sweep: list hosts failed", {{"error", hosts.error()}});
    }
    return;
  }
  // No hosts at all is a database still being set up, not one whose every host was removed.
  if (hosts->empty()) return;

  // Caps each delete for one host in one table. An orphan with 12000 rows in a table goes in three
  // sweeps, of 5000, 5000 and 2000 rows.
  const long long batch = kOrphanBatch;
  for (const std::string& table : tables_.host_owned) {
    if (ctx.Done()) return;
    // There are three outcomes: an error, which is logged; no value, when the table does not
    // exist, which is skipped silently; and the distinct host ids found. The ids are collected in
    // full, so the scan is over before the deletes below ask for a session.
    auto owners = db_.With([&](db::Session& s) -> Result<std::optional<std::vector<long long>>> {
      auto exists = db::TableExists(s, table);
      if (!exists) return Fail(exists.error());
      if (!*exists) return std::nullopt;
      std::vector<long long> ids;
      // A table name cannot be a bound value, so it is joined into the text; it comes from the
      // list given at construction.
      soci::rowset<soci::row> rows = s.Sql().prepare << "SELECT DISTINCT host_id FROM " + table;
      for (const soci::row& r : rows) {
        if (auto id = db::OptInt(r, "host_id")) ids.push_back(*id);
      }
      return ids;
    });
    if (!owners) {
      if (!ctx.Done()) {
        logger_.Warn("orphan metric sweep: scan failed",
                     {{"table", table}, {"error", owners.error()}});
      }
      continue;
    }
    if (!owners->has_value()) continue;
    for (long long host_id : **owners) {
      // The sign is tested before the cast, since -1 would turn into 18446744073709551615. A
      // negative id therefore always counts as an orphan.
      if (host_id >= 0 && hosts->contains(static_cast<std::uint64_t>(host_id))) continue;
      if (ctx.Done()) return;
      auto deleted = DeleteBatch(db_, table, "host_id = :host_id", {host_id, batch});
      if (!deleted) {
        if (!ctx.Done()) {
          logger_.Warn("orphan metric sweep failed",
                       {{"table", table}, {"host_id", host_id}, {"error", deleted.error()}});
        }
        // One host's failure does not hold up the others; its rows are tried again in a later
        // sweep.
        continue;
      }
      if (*deleted > 0) {
        logger_.Info("orphan metric sweep",
                     {{"table", table}, {"host_id", host_id}, {"deleted", *deleted}});
      }
    }
  }
}

std::unique_ptr<Service> NewService(db::Database& db, log::Logger logger, int retention_days,
                                    Owners owners, Tables tables, const Clock& clock) {
  return std::make_unique<Service>(db, std::move(logger), retention_days, std::move(owners),
                                   std::move(tables), clock);
}

}  // namespace keldra::app::retention

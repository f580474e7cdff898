#include "app/retention/retention.h"

#include <fmt/format.h>

#include <set>

#include "lib/db/row.h"
#include "lib/db/schema.h"
#include "lib/db/sql.h"
#include "lib/db/time.h"

namespace keldra::app::retention {

namespace {

constexpr int kDefaultBatch = 500;

// Runs a delete with values bound in order and answers the rows it removed.
Result<long long> Run(db::Session& s, const std::string& sql, std::vector<long long> values) {
  soci::statement st(s.Sql());
  for (long long& v : values) st.exchange(soci::use(v));
  st.alloc();
  st.prepare(sql);
  st.define_and_bind();
  st.execute(true);
  return st.get_affected_rows();
}

Result<long long> Delete(db::Database& db, const std::string& sql, std::vector<long long> values) {
  return db.With([&](db::Session& s) { return Run(s, sql, std::move(values)); });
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

Service::Service(db::Database& db, log::Logger logger, int retention_days,
                 TokenCleanup token_cleanup, Tables tables, const Clock& clock)
    : db_(db),
      logger_(std::move(logger)),
      retention_days_(retention_days > 0 ? retention_days : kDefaultRetentionDays),
      token_cleanup_(std::move(token_cleanup)),
      tables_(std::move(tables)),
      clock_(clock) {}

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
  if (!token_cleanup_) return;
  if (!Claim(token_, kTokenInterval)) return;
  if (auto st = token_cleanup_(ctx); !st && !ctx.Done()) {
    logger_.Warn("refresh-token retention cleanup failed", {{"error", st.error()}});
  }
}

void Service::CleanupExpiredIcons(const Context& ctx) {
  if (!Claim(icon_, kIconInterval)) return;
  auto exists = db_.With([](db::Session& s) { return db::TableExists(s, "app_icon_cache"); });
  if (!exists) {
    if (!ctx.Done()) logger_.Warn("app-icon cache cleanup failed", {{"error", exists.error()}});
    return;
  }
  if (!*exists || ctx.Done()) return;
  const long long now = db::StoredTime(clock_.Now());
  auto deleted = Delete(db_, "DELETE FROM app_icon_cache WHERE expires_at < :now", {now});
  if (!deleted) {
    if (!ctx.Done()) logger_.Warn("app-icon cache cleanup failed", {{"error", deleted.error()}});
    return;
  }
  if (*deleted > 0) logger_.Debug("app-icon cache cleanup", {{"deleted", *deleted}});
}

void Service::CleanupOrphanMetrics(const Context& ctx) {
  if (!Claim(orphan_, kOrphanInterval)) return;
  auto hosts = db_.With([](db::Session& s) -> Result<std::set<long long>> {
    std::set<long long> ids;
    soci::rowset<soci::row> rows = s.Sql().prepare << "SELECT id FROM hosts";
    for (const soci::row& r : rows) ids.insert(db::Int(r, "id"));
    return ids;
  });
  if (!hosts) {
    if (!ctx.Done()) {
      logger_.Warn("orphan metric sweep: list hosts failed", {{"error", hosts.error()}});
    }
    return;
  }
  // No hosts at all is a database still being set up, not one whose every host was removed.
  if (hosts->empty()) return;

  const long long batch = kOrphanBatch;
  for (const std::string& table : tables_.host_owned) {
    if (ctx.Done()) return;
    auto owners = db_.With([&](db::Session& s) -> Result<std::optional<std::vector<long long>>> {
      auto exists = db::TableExists(s, table);
      if (!exists) return Fail(exists.error());
      if (!*exists) return std::nullopt;
      std::vector<long long> ids;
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
      if (hosts->contains(host_id)) continue;
      if (ctx.Done()) return;
      auto deleted = DeleteBatch(db_, table, "host_id = :host_id", {host_id, batch});
      if (!deleted) {
        if (!ctx.Done()) {
          logger_.Warn("orphan metric sweep failed",
                       {{"table", table}, {"host_id", host_id}, {"error", deleted.error()}});
        }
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
                                    TokenCleanup token_cleanup, Tables tables, const Clock& clock) {
  return std::make_unique<Service>(db, std::move(logger), retention_days, std::move(token_cleanup),
                                   std::move(tables), clock);
}

}  // namespace keldra::app::retention

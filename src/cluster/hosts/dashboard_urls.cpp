#include "cluster/hosts/dashboard_urls.h"

#include "lib/db/time.h"

namespace keldra::cluster::hosts {

Result<bool> SeenAtDashboardURL(const Context& ctx, db::Database& db, const std::string& url,
                                const std::string& browser,
                                std::chrono::system_clock::time_point since) {
  long long after = db::StoredTime(since);
  return db.With([&](db::Session& s) -> Result<bool> {
    if (auto st = ctx.Err(); !st) return Fail(st.error());
    std::string a = url, b = browser;
    long long count = 0;
    s.Sql() << "SELECT count(*) FROM hosts WHERE (dashboard_url = :a OR dashboard_url = :b) AND "
               "last_seen > :since",
        soci::into(count), soci::use(a, "a"), soci::use(b, "b"), soci::use(after, "since");
    return count > 0;
  });
}

Result<std::vector<std::uint64_t>> IDsAtDashboardURL(const Context& ctx, db::Database& db,
                                                     const std::string& url,
                                                     const std::string& browser) {
  return db.With([&](db::Session& s) -> Result<std::vector<std::uint64_t>> {
    if (auto st = ctx.Err(); !st) return Fail(st.error());
    std::string a = url, b = browser;
    std::vector<long long> rows(2);
    soci::statement st = (s.Sql().prepare << "SELECT id FROM hosts WHERE dashboard_url = :a OR "
                                             "dashboard_url = :b ORDER BY id LIMIT 2",
                          soci::into(rows), soci::use(a, "a"), soci::use(b, "b"));
    st.execute(true);
    std::vector<std::uint64_t> ids;
    for (long long id : rows) ids.push_back(static_cast<std::uint64_t>(id));
    return ids;
  });
}

}  // namespace keldra::cluster::hosts

/*
 * Finds host rows by either form of a dashboard URL, with one query per call inside a database
 * session, once the context is known not to have ended.
 */
#include "cluster/hosts/dashboard_urls.h"

#include "lib/db/time.h"

namespace keldra::cluster::hosts {

Result<std::optional<std::chrono::system_clock::time_point>> LastSeenAtDashboardURL(
    const Context& ctx, db::Database& db, const std::string& url, const std::string& browser) {
  using Seen = std::optional<std::chrono::system_clock::time_point>;
  return db.With([&](db::Session& s) -> Result<Seen> {
    if (auto st = ctx.Err(); !st) return Fail(st.error());
    // soci binds by reference, so these copies have to live until the statement has run.
    std::string a = url, b = browser;
    soci::indicator ind = soci::i_null;
    long long at = 0;
    s.Sql() << "SELECT max(last_seen) FROM hosts WHERE dashboard_url = :a OR dashboard_url = :b",
        soci::into(at, ind), soci::use(a, "a"), soci::use(b, "b");
    // max over no rows still returns one row, holding null, so the indicator tells that nothing
    // matched.
    if (ind != soci::i_ok) return Seen{};
    return Seen{db::FromStoredTime(at)};
  });
}

Result<std::vector<std::uint64_t>> IDsAtDashboardURL(const Context& ctx, db::Database& db,
                                                     const std::string& url,
                                                     const std::string& browser) {
  return db.With([&](db::Session& s) -> Result<std::vector<std::uint64_t>> {
    if (auto st = ctx.Err(); !st) return Fail(st.error());
    std::string a = url, b = browser;
    // The size is the most rows soci fetches at once; execute shrinks the vector to those found,
    // so 0, 1 or 2 ids come out.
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

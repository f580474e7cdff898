#include "metrics/dbutil/timewindow.h"

#include <cmath>
#include <limits>

#include "lib/db/time.h"

namespace keldra::metrics::dbutil {
namespace {

// The window's start. Hours come from a query string, so NaN and infinities are possible before
// the request side bounds them; they must not reach a chrono conversion, whose overflow is
// undefined.
long long Since(const Clock& clock, double hours) {
  const long long now = db::StoredTime(clock.Now());
  constexpr double kMicrosPerHour = 3'600'000'000.0;
  if (std::isnan(hours)) return now;
  const double span = hours * kMicrosPerHour;
  const double lowest = static_cast<double>(std::numeric_limits<long long>::min());
  const double highest = static_cast<double>(std::numeric_limits<long long>::max());
  const double since = static_cast<double>(now) - span;
  if (since <= lowest) return std::numeric_limits<long long>::min();
  if (since >= highest) return std::numeric_limits<long long>::max();
  return now - std::llround(span);
}

}  // namespace

void TimeWindow::Bind(soci::statement& st) const {
  // soci::use keeps references: bind the members themselves, which outlive the statement's run.
  if (host_id) st.exchange(soci::use(*host_id, "host_id"));
  st.exchange(soci::use(since, "since"));
}

namespace {

template <typename Query>
void BindKept(const TimeWindow& w, Query& q) {
  if (w.host_id) q.Bind(":host_id", *w.host_id);
  q.Bind(":since", w.since);
}

}  // namespace

void TimeWindow::Bind(db::SQLiteQuery& q) const { BindKept(*this, q); }

void TimeWindow::Bind(db::PostgresQuery& q) const { BindKept(*this, q); }

TimeWindow TimeOffsetQuery(const Clock& clock, double hours) {
  return TimeWindow{.condition = "timestamp >= :since", .since = Since(clock, hours)};
}

TimeWindow TimeOffsetQueryWithHost(const Clock& clock, std::uint64_t host_id, double hours) {
  return TimeWindow{.condition = "host_id = :host_id AND timestamp >= :since",
                    .since = Since(clock, hours),
                    .host_id = static_cast<long long>(host_id)};
}

}  // namespace keldra::metrics::dbutil

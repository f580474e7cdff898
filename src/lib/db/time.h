#pragma once

#include <chrono>

namespace keldra::db {

using TimePoint = std::chrono::system_clock::time_point;

// The one stored form of a time, in both dialects: whole microseconds since the Unix epoch (UTC)
// in a 64-bit integer column. Integers compare exactly, carry no separator or zone to disagree
// about, and keep the metric tables small; a window query compares StoredTime values only.
long long StoredTime(TimePoint t);
TimePoint FromStoredTime(long long micros);
// A time as it comes back from the database: cut to the microsecond.
TimePoint TruncateTime(TimePoint t);

}  // namespace keldra::db

/*
 * Converts time points to whole microseconds since the epoch and back; TruncateTime is simply that
 * round trip.
 */
#include "lib/db/time.h"

namespace keldra::db {

long long StoredTime(TimePoint t) {
  // Floor rather than a cast, so times before 1970 round down too: -1.5 µs is stored as -2.
  return std::chrono::floor<std::chrono::microseconds>(t.time_since_epoch()).count();
}

TimePoint FromStoredTime(long long micros) {
  return TimePoint(
      std::chrono::duration_cast<TimePoint::duration>(std::chrono::microseconds(micros)));
}

TimePoint TruncateTime(TimePoint t) { return FromStoredTime(StoredTime(t)); }

}  // namespace keldra::db

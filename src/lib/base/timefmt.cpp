/*
 * Turns time points into RFC 3339 text and back. Formatting splits a time into whole seconds and a
 * nanosecond remainder. Parsing reads date and time from fixed columns, walks the optional
 * fraction and the zone, and checks the ranges last; malformed input comes back as an error that
 * quotes the text.
 */
#include "lib/base/timefmt.h"

#include <date/date.h>

namespace keldra {

std::string FormatRFC3339(std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::floor<std::chrono::nanoseconds>(t);
  // Floor keeps the remainder non-negative before 1970 too: -0.25 s splits into second -1 and
  // 750,000,000 ns.
  auto secs = std::chrono::floor<std::chrono::seconds>(ns);
  std::string out = date::format("%Y-%m-%dT%H:%M:%S", secs);
  auto frac = (ns - secs).count();
  if (frac > 0) {
    // Padding to nine digits keeps leading zeros: 5,000,000 ns gives "005000000", written as
    // ".005".
    std::string digits = fmt::format("{:09d}", frac);
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  out += "Z";
  return out;
}

Result<std::chrono::system_clock::time_point> ParseRFC3339(std::string_view s) {
  auto bad = [&] { return Failf("invalid RFC 3339 time \"{}\"", s); };
  auto digits = [&](std::size_t pos, std::size_t n, int& out) {
    if (pos + n > s.size()) return false;
    int v = 0;
    for (std::size_t i = pos; i < pos + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      v = v * 10 + (s[i] - '0');
    }
    out = v;
    return true;
  };
  int y, mo, d, h, mi, sec;
  // The size test precedes every single-character index; 20 is nineteen date and time characters
  // plus one, so s[19] below exists.
  if (!digits(0, 4, y) || s.size() < 20 || s[4] != '-' || !digits(5, 2, mo) || s[7] != '-' ||
      !digits(8, 2, d) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !digits(11, 2, h) ||
      s[13] != ':' || !digits(14, 2, mi) || s[16] != ':' || !digits(17, 2, sec)) {
    return bad();
  }
  std::size_t pos = 19;
  long long nanos = 0;
  if (s[pos] == '.') {
    ++pos;
    long long scale = 100'000'000;
    std::size_t start = pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits after the ninth are accepted but dropped; ".5" adds 5 * 100,000,000.
      if (pos - start < 9) nanos += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return bad();
  }
  int offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!digits(pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !digits(pos + 4, 2, om)) {
      return bad();
    }
    // "+02:00" gives 120, subtracted at the end, so 13:45+02:00 becomes 11:45 UTC.
    offset = (s[pos] == '-' ? -1 : 1) * (oh * 60 + om);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  date::year_month_day ymd{date::year{y}, date::month{static_cast<unsigned>(mo)},
                           date::day{static_cast<unsigned>(d)}};
  // Second 60 passes, for leap seconds, and lands on the start of the next minute.
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 60) return bad();
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          date::sys_days{ymd}.time_since_epoch() + std::chrono::hours(h) +
          std::chrono::minutes(mi) + std::chrono::seconds(sec) + std::chrono::nanoseconds(nanos) -
          std::chrono::minutes(offset)));
}

}  // namespace keldra

/*
 * Turns sample rows into JSON in two ways: SampleRowJson builds an ordered tree, while the append
 * functions write text straight onto the end of the caller's string. OpenSampleRow starts such a
 * text row through AppendValue and AppendTime and leaves its object open, so the caller must add
 * further members, each with a leading comma, and the closing brace.
 */
#include "metrics/kind/json_fields.h"

#include <date/date.h>

#include <charconv>
#include <cmath>

#include "lib/base/timefmt.h"

namespace keldra::metrics::kind {

nlohmann::ordered_json SampleRowJson(std::optional<std::uint64_t> host_id,
                                     db::TimePoint timestamp) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["host_id"] = OrNull(host_id);
  j["timestamp"] = FormatRFC3339(timestamp);
  return j;
}

namespace {

// Fills the buffer from the right, so short values get leading zeros: 7 at width 2 gives "07". The
// width must not exceed the 10 bytes of buf, and digits beyond the width are dropped.
void AppendDigits(std::string& out, unsigned value, int width) {
  char buf[10];
  for (int i = width - 1; i >= 0; --i) {
    buf[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  out.append(buf, static_cast<std::size_t>(width));
}

}  // namespace

void AppendValue(std::string& out, double value) {
  // JSON has no literal for NaN or infinity, and the conversion below requires a finite value.
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  // nlohmann's own shortest round-trip form, so that the text is the one dump() writes.
  char buf[64];
  char* end = nlohmann::detail::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, end);
}

void AppendValue(std::string& out, std::uint64_t value) {
  // The largest 64-bit value has 20 digits, so the conversion cannot run out of room.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, end);
}

void AppendValue(std::string& out, std::string_view text) {
  // Invalid UTF-8 becomes the replacement character; the default handler would throw. dump() also
  // adds the quotes and escapes.
  out += nlohmann::ordered_json(text).dump(-1, ' ', false,
                                           nlohmann::ordered_json::error_handler_t::replace);
}

void AppendTime(std::string& out, db::TimePoint t) {
  // Rounding down, not toward zero, keeps the time of day non-negative before 1970.
  const auto ns = std::chrono::floor<std::chrono::nanoseconds>(t);
  const auto day = std::chrono::floor<date::days>(ns);
  const date::year_month_day ymd{day};
  const int year = static_cast<int>(ymd.year());
  // Four-digit years are all that stored samples carry; anything else takes the general path.
  if (year < 1000 || year > 9999) {
    out += '"';
    out += FormatRFC3339(t);
    out += '"';
    return;
  }
  const date::hh_mm_ss<std::chrono::nanoseconds> tod{ns - day};
  out += '"';
  AppendDigits(out, static_cast<unsigned>(year), 4);
  out += '-';
  AppendDigits(out, static_cast<unsigned>(ymd.month()), 2);
  out += '-';
  AppendDigits(out, static_cast<unsigned>(ymd.day()), 2);
  out += 'T';
  AppendDigits(out, static_cast<unsigned>(tod.hours().count()), 2);
  out += ':';
  AppendDigits(out, static_cast<unsigned>(tod.minutes().count()), 2);
  out += ':';
  AppendDigits(out, static_cast<unsigned>(tod.seconds().count()), 2);
  // Trailing zeros go, leading ones stay: 5000000 ns shrinks to 5 at width 3, giving ".005". The
  // check for zero also keeps the loop from running forever.
  if (auto frac = static_cast<unsigned>(tod.subseconds().count()); frac > 0) {
    int width = 9;
    while (frac % 10 == 0) {
      frac /= 10;
      --width;
    }
    out += '.';
    AppendDigits(out, frac, width);
  }
  out += "Z\"";
}

void OpenSampleRow(std::string& out, std::optional<std::uint64_t> host_id,
                   db::TimePoint timestamp) {
  out += "{\"host_id\":";
  if (host_id) {
    AppendValue(out, *host_id);
  } else {
    out += "null";
  }
  out += ",\"timestamp\":";
  AppendTime(out, timestamp);
}

}  // namespace keldra::metrics::kind

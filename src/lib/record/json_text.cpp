#include "lib/record/json_text.h"

#include <date/date.h>

#include <charconv>
#include <cmath>

#include <nlohmann/json.hpp>

#include "lib/base/timefmt.h"

namespace keldra::record {

namespace {

void AppendDigits(std::string& out, unsigned value, int width) {
  char buf[10];
  for (int i = width - 1; i >= 0; --i) {
    buf[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  out.append(buf, static_cast<std::size_t>(width));
}

// Text that dump() copies as it is: printable ASCII without quote or backslash.
bool IsPlain(std::string_view text) {
  for (char c : text) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b > 0x7f || b == '"' || b == '\\') return false;
  }
  return true;
}

}  // namespace

void AppendNumber(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  // nlohmann's own shortest round-trip form, so that the text is the one dump() writes.
  char buf[64];
  char* end = nlohmann::detail::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, end);
}

void AppendInteger(std::string& out, long long value) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, end);
}

void AppendUnsigned(std::string& out, unsigned long long value) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, end);
}

void AppendString(std::string& out, std::string_view text) {
  if (IsPlain(text)) {
    out += '"';
    out += text;
    out += '"';
    return;
  }
  out += DumpLenient(nlohmann::ordered_json(text));
}

void AppendTime(std::string& out, std::chrono::system_clock::time_point t) {
  const auto ns = std::chrono::floor<std::chrono::nanoseconds>(t);
  const auto day = std::chrono::floor<date::days>(ns);
  // A long answer's times fall on a day or two: the date part is worked out once per day seen.
  struct DatePart {
    date::sys_days day{date::days::min()};
    char text[11];  // "YYYY-MM-DDT"
    bool general = false;
  };
  thread_local DatePart date_part;
  if (date_part.day != day) {
    const date::year_month_day ymd{day};
    const int year = static_cast<int>(ymd.year());
    date_part.day = day;
    // Four-digit years are all that stored times carry; anything else takes the general path.
    date_part.general = year < 1000 || year > 9999;
    if (!date_part.general) {
      std::string text;
      AppendDigits(text, static_cast<unsigned>(year), 4);
      text += '-';
      AppendDigits(text, static_cast<unsigned>(ymd.month()), 2);
      text += '-';
      AppendDigits(text, static_cast<unsigned>(ymd.day()), 2);
      text += 'T';
      text.copy(date_part.text, sizeof date_part.text);
    }
  }
  if (date_part.general) {
    out += '"';
    out += FormatRFC3339(t);
    out += '"';
    return;
  }
  const date::hh_mm_ss<std::chrono::nanoseconds> tod{ns - day};
  out += '"';
  out.append(date_part.text, sizeof date_part.text);
  AppendDigits(out, static_cast<unsigned>(tod.hours().count()), 2);
  out += ':';
  AppendDigits(out, static_cast<unsigned>(tod.minutes().count()), 2);
  out += ':';
  AppendDigits(out, static_cast<unsigned>(tod.seconds().count()), 2);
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

std::string DumpLenient(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string DumpLenient(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace keldra::record

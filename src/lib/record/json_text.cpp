#include "lib/record/json_text.h"

#include <date/date.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include <nlohmann/json.hpp>

#include "lib/base/timefmt.h"

namespace keldra::record {

namespace {

// Writes `value` as exactly `width` digits at `at`; returns the end.
char* PutDigits(char* at, unsigned value, int width) {
  for (int i = width - 1; i >= 0; --i) {
    at[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  return at + width;
}

// Text that dump() copies as it is: printable ASCII without quote or backslash.
bool IsPlain(std::string_view text) {
  for (char c : text) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b > 0x7f || b == '"' || b == '\\') return false;
  }
  return true;
}

// The text of `value` (positive and finite) at `at`, when it is a decimal of at most four places
// and fifteen digits, such as load averages, temperatures and rounded rates are: then its digits
// are exactly those the shortest round-trip search finds, and the search (a fifth of a long
// answer's time) can be skipped. Null for any other value, which takes the search.
char* PutShortDecimal(char* at, double value) {
  constexpr double kScale = 1e4;
  constexpr int kPlaces = 4;
  // Below 1e11 the scaled value has at most fifteen digits.
  if (!(value < 1e11)) return nullptr;
  const auto n = static_cast<long long>(value * kScale + 0.5);
  if (n == 0) return nullptr;
  // The decimal n / 10^4 reads back as this value (the division rounds correctly)...
  if (static_cast<double>(n) / kScale != value) return nullptr;
  // ...and lies inside its rounding interval by more than the search's own imprecision: the
  // search works on 64-bit products, off by less than two parts in 2^62 of the value, which is
  // at most a sixty-fourth of the gap to the next lower double (the smaller of the two gaps);
  // half the gap less a thirty-second of it leaves twice that. Both products are exact in long
  // double (53 bits times the 10 bits of 625, 10^4 being 2^4 * 625, fit in 64), and so is the
  // difference of two numbers this close.
  const double below = std::bit_cast<double>(std::bit_cast<std::uint64_t>(value) - 1);
  const long double gap = static_cast<long double>(value - below) * 1e4L;
  const long double off = std::fabs(static_cast<long double>(value) * 1e4L - n);
  if (off * 32 > gap * 15) return nullptr;
  // At most fifteen digits: no other decimal as short lies within the same interval, so the
  // search could only have found this one.
  char digits[20];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, n);
  int len = static_cast<int>(end - digits);
  int point = len - kPlaces;  // digits before the decimal point
  while (len > 1 && digits[len - 1] == '0' && len > point) --len;
  // dump()'s layout of those digits: fixed notation (1e-4 <= value < 1e11 always is), and a
  // whole number with ".0". Copied byte by byte: a few bytes each, where a call to copy them
  // costs more than the copy.
  auto copy = [&](int from, int to) {
    for (int i = from; i < to; ++i) *at++ = digits[i];
  };
  if (point <= 0) {
    *at++ = '0';
    *at++ = '.';
    for (int i = point; i < 0; ++i) *at++ = '0';
    copy(0, len);
    return at;
  }
  copy(0, point);
  *at++ = '.';
  if (len == point) {
    *at++ = '0';
  } else {
    copy(point, len);
  }
  return at;
}

}  // namespace

void AppendNumber(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  // nlohmann's own shortest round-trip form, so that the text is the one dump() writes.
  char buf[64];
  char* end = nullptr;
  if (value != 0) {
    char* first = buf;
    if (value < 0) *first++ = '-';
    end = PutShortDecimal(first, std::fabs(value));
  }
  if (end == nullptr) end = nlohmann::detail::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, static_cast<std::size_t>(end - buf));
}

void AppendInteger(std::string& out, long long value) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, static_cast<std::size_t>(end - buf));
}

void AppendUnsigned(std::string& out, unsigned long long value) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, static_cast<std::size_t>(end - buf));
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
      char* at = PutDigits(date_part.text, static_cast<unsigned>(year), 4);
      *at++ = '-';
      at = PutDigits(at, static_cast<unsigned>(ymd.month()), 2);
      *at++ = '-';
      at = PutDigits(at, static_cast<unsigned>(ymd.day()), 2);
      *at = 'T';
    }
  }
  if (date_part.general) {
    out += '"';
    out += FormatRFC3339(t);
    out += '"';
    return;
  }
  // Written whole and appended once: "YYYY-MM-DDThh:mm:ss[.fraction]Z", quoted.
  const date::hh_mm_ss<std::chrono::nanoseconds> tod{ns - day};
  char buf[40];
  char* at = buf;
  *at++ = '"';
  std::memcpy(at, date_part.text, sizeof date_part.text);
  at += sizeof date_part.text;
  at = PutDigits(at, static_cast<unsigned>(tod.hours().count()), 2);
  *at++ = ':';
  at = PutDigits(at, static_cast<unsigned>(tod.minutes().count()), 2);
  *at++ = ':';
  at = PutDigits(at, static_cast<unsigned>(tod.seconds().count()), 2);
  if (auto frac = static_cast<unsigned>(tod.subseconds().count()); frac > 0) {
    int width = 9;
    while (frac % 10 == 0) {
      frac /= 10;
      --width;
    }
    *at++ = '.';
    at = PutDigits(at, frac, width);
  }
  *at++ = 'Z';
  *at++ = '"';
  out.append(buf, static_cast<std::size_t>(at - buf));
}

std::string DumpLenient(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string DumpLenient(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace keldra::record

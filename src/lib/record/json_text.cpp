#include "lib/record/json_text.h"

#include <date/date.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>

#include <nlohmann/json.hpp>

#include "lib/base/timefmt.h"

namespace keldra::record {

namespace {

// Numbers from 1e-4 on are written in fixed notation by dump(), as by its to_chars.
constexpr int kMinFixedExponent = -4;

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

// The digits (into buf, without trailing zeros) and the decimal exponent of `value` (positive
// and finite) when it is a decimal of at most four places and fifteen digits, such as load
// averages, temperatures and rounded rates are: then those digits are exactly what the shortest
// round-trip search finds, and the search (a fifth of a long answer's time) can be skipped. False
// for any other value, which takes the search.
bool ShortDecimal(double value, char* buf, int& len, int& decimal_exponent) {
  constexpr double kScale = 1e4;
  constexpr int kPlaces = 4;
  // Below 1e11 the scaled value has at most fifteen digits.
  if (!(value < 1e11)) return false;
  const auto n = static_cast<long long>(value * kScale + 0.5);
  if (n == 0) return false;
  // The decimal n / 10^4 reads back as this value (the division rounds correctly)...
  if (static_cast<double>(n) / kScale != value) return false;
  // ...and lies inside its rounding interval by more than the search's own imprecision: the
  // search works on 64-bit products, off by less than two parts in 2^62 of the value, which is
  // at most a sixty-fourth of the gap to the next lower double (the smaller of the two gaps);
  // half the gap less a thirty-second of it leaves twice that. Both products are exact in long
  // double (53 bits times the 10 bits of 625, 10^4 being 2^4 * 625, fit in 64), and so is the
  // difference of two numbers this close.
  const double below = std::bit_cast<double>(std::bit_cast<std::uint64_t>(value) - 1);
  const long double gap = static_cast<long double>(value - below) * 1e4L;
  const long double off = std::fabs(static_cast<long double>(value) * 1e4L - n);
  if (off * 32 > gap * 15) return false;
  // At most fifteen digits: no other decimal as short lies within the same interval, so the
  // search could only have found this one.
  auto [end, ec] = std::to_chars(buf, buf + 20, n);
  len = static_cast<int>(end - buf);
  decimal_exponent = -kPlaces;
  while (buf[len - 1] == '0') {
    --len;
    ++decimal_exponent;
  }
  return true;
}

}  // namespace

void AppendNumber(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  // nlohmann's own shortest round-trip form, so that the text is the one dump() writes: its
  // sign and zero handling, its search for the digits, and its layout of them.
  char buf[64];
  char* first = buf;
  double magnitude = value;
  if (std::signbit(value)) {
    magnitude = -value;
    *first++ = '-';
  }
  int len = 0;
  int decimal_exponent = 0;
  if (magnitude != 0 && ShortDecimal(magnitude, first, len, decimal_exponent)) {
    char* end = nlohmann::detail::dtoa_impl::format_buffer(
        first, len, decimal_exponent, kMinFixedExponent, std::numeric_limits<double>::digits10);
    out.append(buf, end);
    return;
  }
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

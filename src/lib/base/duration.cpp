/*
 * Converts between duration text and nanoseconds. ParseDuration consumes the text from the front,
 * one number and unit at a time, and sums them as unsigned nanoseconds, applying the sign last.
 * FormatDuration goes the other way, choosing the unit by magnitude and leaving the decimals to
 * Fixed. Parsing rejects a sum beyond the signed 64-bit range rather than letting it wrap.
 */
#include "lib/base/duration.h"

#include <cstdint>
#include <limits>

namespace keldra {

namespace {

struct Unit {
  std::string_view name;
  std::uint64_t nanos;
};

constexpr Unit kUnits[] = {
    {"ns", 1},
    {"us", 1'000},
    {"\xC2\xB5s", 1'000},  // U+00B5 micro sign
    {"\xCE\xBCs", 1'000},  // U+03BC Greek small letter mu
    {"ms", 1'000'000},
    {"s", 1'000'000'000},
    {"m", 60ULL * 1'000'000'000},
    {"h", 3600ULL * 1'000'000'000},
};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  const std::string_view original = text;
  // Quotes the original text, because text itself shrinks as it is parsed.
  auto invalid = [&] { return Failf("time: invalid duration \"{}\"", original); };
  constexpr std::uint64_t kMax =
      static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

  bool negative = false;
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // Runs after the sign is removed, so "-0" and "+0" also pass without a unit.
  if (text == "0") return std::chrono::nanoseconds(0);
  if (text.empty()) return invalid();

  std::uint64_t total = 0;
  while (!text.empty()) {
    // Whole part.
    std::uint64_t whole = 0;
    bool any_digits = false;
    bool overflow = false;
    while (!text.empty() && IsDigit(text.front())) {
      any_digits = true;
      // Up to this bound, whole * 10 + 9 still fits in kMax. The loop goes on consuming digits
      // after an overflow, and the flag rejects the number afterwards.
      if (whole > (kMax - 9) / 10) overflow = true;
      whole = whole * 10 + static_cast<std::uint64_t>(text.front() - '0');
      text.remove_prefix(1);
    }
    if (overflow) return invalid();
    // Fraction: keep up to 18 digits; more cannot change a nanosecond result.
    std::uint64_t frac = 0;
    std::uint64_t scale = 1;
    bool any_frac = false;
    if (!text.empty() && text.front() == '.') {
      text.remove_prefix(1);
      while (!text.empty() && IsDigit(text.front())) {
        any_frac = true;
        // Caps scale at 10^18, so both frac and scale fit in 64 bits; further digits are consumed
        // but dropped.
        if (scale < 1'000'000'000'000'000'000ULL) {
          frac = frac * 10 + static_cast<std::uint64_t>(text.front() - '0');
          scale *= 10;
        }
        text.remove_prefix(1);
      }
    }
    // Either side of the dot may be missing, so ".5s" and "5.s" are accepted but "s" and ".s" are
    // not.
    if (!any_digits && !any_frac) return invalid();
    // Unit: the longest run of non-digit, non-dot characters.
    std::size_t n = 0;
    while (n < text.size() && text[n] != '.' && !IsDigit(text[n])) ++n;
    std::string_view unit_name = text.substr(0, n);
    text.remove_prefix(n);
    const Unit* unit = nullptr;
    // The whole run must match a name, so "ms" is not taken for "m". A sign inside the text
    // becomes part of the unit: "1h-5m" fails on unit "h-".
    for (const Unit& u : kUnits) {
      if (u.name == unit_name) unit = &u;
    }
    if (unit == nullptr) {
      return Failf(
          "time: {} in duration \"{}\"",
          unit_name.empty() ? "missing unit" : "unknown unit \"" + std::string(unit_name) + "\"",
          original);
    }
    // Dividing the limit avoids overflowing the product: for hours the limit is 2562047, so
    // "2562048h" is rejected.
    if (whole > kMax / unit->nanos) return invalid();
    std::uint64_t value = whole * unit->nanos;
    if (frac > 0) {
      // For "2.5s", frac is 5 and scale 10, which gives 500000000ns. The cast below drops what is
      // left under a nanosecond, so "1.5ns" becomes 1ns.
      long double part = static_cast<long double>(frac) * static_cast<long double>(unit->nanos) /
                         static_cast<long double>(scale);
      value += static_cast<std::uint64_t>(part);
    }
    if (value > kMax || total > kMax - value) return invalid();
    total += value;
  }
  auto signed_total = static_cast<std::int64_t>(total);
  return std::chrono::nanoseconds(negative ? -signed_total : signed_total);
}

namespace {

// Whole units, then a fraction of `digits` digits with trailing zeros dropped.
std::string Fixed(std::uint64_t v, std::uint64_t unit, int digits) {
  std::string out = std::to_string(v / unit);
  std::string frac = std::to_string(v % unit);
  // Restores the leading zeros that to_string loses: 2050ns in microseconds has the remainder 50,
  // padded to "050" and trimmed to "05", giving "2.05".
  frac.insert(0, static_cast<std::size_t>(digits) - frac.size(), '0');
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  if (!frac.empty()) out += "." + frac;
  return out;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  const bool negative = d.count() < 0;
  // Negating in unsigned arithmetic also handles the smallest 64-bit value, whose magnitude has no
  // signed counterpart.
  const std::uint64_t n =
      negative ? 0 - static_cast<std::uint64_t>(d.count()) : static_cast<std::uint64_t>(d.count());
  std::string out;
  if (n == 0) return "0s";
  if (n < 1'000) {
    out = std::to_string(n) + "ns";
  } else if (n < 1'000'000) {
    out = Fixed(n, 1'000, 3) + "\xC2\xB5s";
  } else if (n < 1'000'000'000) {
    out = Fixed(n, 1'000'000, 6) + "ms";
  } else {
    // Minutes are split off first, so 90s leaves 30s and 1 minute: "1m30s". At 60 minutes the hour
    // is prefixed too and the zero parts stay, giving "1h0m0s".
    const std::uint64_t seconds_ns = n % 60'000'000'000ULL;
    const std::uint64_t minutes = n / 60'000'000'000ULL;
    out = Fixed(seconds_ns, 1'000'000'000, 9) + "s";
    if (minutes > 0) {
      out = std::to_string(minutes % 60) + "m" + out;
      if (minutes >= 60) out = std::to_string(minutes / 60) + "h" + out;
    }
  }
  return negative ? "-" + out : out;
}

}  // namespace keldra

#include "api/httputil/query.h"

#include <charconv>
#include <cmath>
#include <string>

namespace keldra::api::httputil {

namespace {
constexpr double kDefaultHours = 0.0833;
constexpr double kMaxHours = 24;
}  // namespace

double ParseHoursQuery(std::optional<std::string_view> hours) {
  if (!hours) return kDefaultHours;
  std::string_view text = *hours;
  if (text.starts_with('+')) text.remove_prefix(1);
  double v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || std::isnan(v) ||
      !(v > 0)) {
    return kDefaultHours;
  }
  return v > kMaxHours ? kMaxHours : v;
}

std::optional<std::uint32_t> ParseUint32(std::string_view text) {
  std::uint32_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

std::uint32_t ParseHostIdQuery(std::optional<std::string_view> host_id) {
  if (!host_id) return 0;
  return ParseUint32(*host_id).value_or(0);
}

}  // namespace keldra::api::httputil

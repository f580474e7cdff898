#include "platform/settings/row.h"

#include <charconv>
#include <cstdint>
#include <iterator>
#include <limits>

#include <fmt/format.h>

#include "lib/base/duration.h"
#include "lib/base/strings.h"
#include "version/version.h"

namespace keldra::platform::settings {

namespace {

using namespace std::chrono_literals;
using enum Type;

std::string OrDefault(std::string_view value, std::string_view def) {
  return std::string(value.empty() ? def : value);
}

// A whole decimal number with an optional sign and nothing around it.
std::optional<long long> WholeNumber(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  long long v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string RemoveOneTrailingSlash(std::string s) {
  if (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

bool Bool(std::string_view value) {
  std::string lower = strings::ToLower(value);
  return lower == "true" || lower == "1";
}

bool OffWord(std::string_view value) {
  const std::string v = strings::ToLower(strings::Trim(value));
  return v == "0" || v == "no" || v == "off" || v == "false";
}

std::optional<std::chrono::nanoseconds> PositiveDuration(std::string_view value) {
  auto parsed = ParseDuration(strings::Trim(value));
  if (parsed && *parsed > 0ns) return *parsed;
  return std::nullopt;
}

std::chrono::nanoseconds DurationOrSeconds(std::string_view value, std::chrono::nanoseconds def) {
  value = strings::Trim(value);
  if (value.empty()) return def;
  if (auto d = ParseDuration(value); d && *d > 0ns) return *d;
  if (auto n = WholeNumber(value); n && *n > 0) {
    constexpr long long kMaxSeconds = std::numeric_limits<std::int64_t>::max() / 1'000'000'000;
    if (*n <= kMaxSeconds) return std::chrono::seconds(*n);
  }
  return def;
}

std::optional<int> PositiveCount(std::string_view value) {
  auto n = WholeNumber(value);
  if (n && *n > 0 && *n <= std::numeric_limits<int>::max()) return static_cast<int>(*n);
  return std::nullopt;
}

std::vector<std::string> ParseSeeds(std::string_view value) {
  std::vector<std::string> seeds;
  for (std::string_view item : strings::Split(strings::Trim(value), ",")) {
    std::string seed = RemoveOneTrailingSlash(std::string(strings::Trim(item)));
    if (!seed.empty()) seeds.push_back(std::move(seed));
  }
  return seeds;
}

}  // namespace

std::string Mismatch(std::span<const Setting> rows) {
  static constexpr std::string_view kValueNames[] = {"text", "a flag", "a number", "a duration",
                                                     "a list"};
  static_assert(std::size(kValueNames) == std::variant_size_v<Value>);
  for (const Setting& row : rows) {
    if (!row.bind || row.bind.record_name == nullptr) continue;
    // What a read hands the member: the text as set, or the value its type parses to.
    const std::size_t given = row.bind.as_set ? 0 : Parse(row, std::nullopt).index();
    if (row.bind.holds == static_cast<int>(given)) continue;
    const std::string_view member = row.bind.holds < 0
                                        ? std::string_view("a type no setting gives")
                                        : kValueNames[static_cast<std::size_t>(row.bind.holds)];
    return fmt::format("{} is read as {} but fills a member of {} that holds {}", row.name,
                       kValueNames[given], row.bind.record_name(), member);
  }
  return "";
}

std::string_view TypeName(Type type) {
  switch (type) {
    case kText:
      return "text";
    case kTrimmed:
      return "trimmed text";
    case kURL:
      return "URL";
    case kVersion:
      return "release number";
    case kDBType:
      return "database type";
    case kBool:
      return "boolean";
    case kTrueWord:
      return "\"true\"";
    case kYesFlag:
      return "yes/no";
    case kOnFlag:
      return "on/yes";
    case kSwitch:
      return "on/off";
    case kPresence:
      return "set or not";
    case kDuration:
      return "duration";
    case kInterval:
      return "duration or seconds";
    case kCount:
      return "whole number";
    case kCommaList:
      return "comma list";
    case kColonList:
      return "colon list";
    case kPeers:
      return "peer list";
    case kSeeds:
      return "URL list";
    case kBridgeMode:
      return "bridge mode";
  }
  return "";
}

bool Unreadable(const Setting& setting, std::optional<std::string_view> text) {
  if (!text || strings::Trim(*text).empty()) return false;
  switch (setting.type) {
    case kDuration:
      return !PositiveDuration(*text);
    case kInterval:
      return DurationOrSeconds(*text, 0ns) == 0ns;
    case kCount:
      return !PositiveCount(*text);
    default:
      return false;
  }
}

Value Parse(const Setting& setting, std::optional<std::string_view> text) {
  const std::string_view def = setting.default_value;
  const std::string_view raw = text.value_or("");
  const std::string_view given = raw.empty() ? def : raw;
  switch (setting.type) {
    case kText:
    case kDBType:
      return std::string(given);
    case kTrimmed:
      return OrDefault(strings::Trim(raw), def);
    case kURL:
      return RemoveOneTrailingSlash(OrDefault(strings::Trim(raw), def));
    case kVersion:
      return version::Resolve(text ? std::string(*text).c_str() : nullptr);
    case kBool:
      return Bool(given);
    case kTrueWord:
      return strings::ToLower(given) == "true";
    case kYesFlag: {
      const std::string word = strings::ToLower(OrDefault(strings::Trim(raw), def));
      return word == "true" || word == "1" || word == "yes";
    }
    case kOnFlag: {
      const std::string word = strings::ToLower(OrDefault(strings::Trim(raw), def));
      return word == "true" || word == "1" || word == "yes" || word == "on";
    }
    case kSwitch:
      return !OffWord(OrDefault(strings::Trim(raw), def));
    case kPresence:
      return !raw.empty();
    case kDuration:
      return PositiveDuration(raw).value_or(PositiveDuration(def).value_or(0ns));
    case kInterval:
      return DurationOrSeconds(raw, DurationOrSeconds(def, 0ns));
    case kCount:
      return PositiveCount(raw).value_or(PositiveCount(def).value_or(0));
    case kCommaList:
      return strings::SplitList(given, ",");
    case kColonList:
      return strings::SplitList(given, ":");
    case kPeers:
      return std::string(given);
    case kSeeds:
      return ParseSeeds(given);
    case kBridgeMode:
      return std::string(given);
  }
  return std::string(given);
}

std::vector<Setting> Join(std::initializer_list<std::span<const Setting>> tables) {
  std::vector<Setting> rows;
  for (std::span<const Setting> table : tables) rows.insert(rows.end(), table.begin(), table.end());
  return rows;
}

}  // namespace keldra::platform::settings

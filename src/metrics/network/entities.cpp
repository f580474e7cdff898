#include "metrics/network/entities.h"

#include <charconv>
#include <exception>

#include "lib/record/json.h"
#include "metrics/kind/sample_table.h"

namespace keldra::metrics::network {

using nlohmann::ordered_json;

namespace {

// Reads the text this code writes (compact, members in any order, names of plain ASCII) straight
// into rates: a day's history reads one such text per row, and building a json value for each
// cost more than everything else the answer does. False on anything else (escapes, other
// members or types, spaces), which the general parser then reads, so both read every text alike.
class PlainRates {
 public:
  explicit PlainRates(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  bool Read(std::vector<InterfaceRate>& out) {
    if (!Take('[')) return false;
    if (Take(']')) return p_ == end_;
    do {
      InterfaceRate& rate = out.emplace_back();
      if (!Take('{')) return false;
      do {
        std::string_view key;
        if (!String(key) || !Take(':')) return false;
        if (key == "name") {
          std::string_view name;
          if (!String(name)) return false;
          rate.Name.assign(name);
        } else if (key == "speed_kbps_sent") {
          if (!Number(rate.SpeedKbpsSent)) return false;
        } else if (key == "speed_kbps_recv") {
          if (!Number(rate.SpeedKbpsRecv)) return false;
        } else {
          return false;
        }
      } while (Take(','));
      if (!Take('}')) return false;
    } while (Take(','));
    return Take(']') && p_ == end_;
  }

 private:
  bool Take(char c) {
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }

  // A string of printable ASCII without escapes.
  bool String(std::string_view& out) {
    if (!Take('"')) return false;
    const char* start = p_;
    for (; p_ != end_ && *p_ != '"'; ++p_) {
      auto b = static_cast<unsigned char>(*p_);
      if (b < 0x20 || b > 0x7e || b == '\\') return false;
    }
    if (p_ == end_) return false;
    out = std::string_view(start, static_cast<std::size_t>(p_ - start));
    ++p_;
    return true;
  }

  // A JSON number, as the general parser reads it into a double: an integer converts exactly as
  // an integer would (so "-0" is zero), and a value beyond a double's range is left to it.
  bool Number(double& out) {
    const char* start = p_;
    Take('-');
    if (Take('0')) {
    } else if (!Digits()) {
      return false;
    }
    bool integer = true;
    if (Take('.')) {
      integer = false;
      if (!Digits()) return false;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      integer = false;
      ++p_;
      if (!Take('+')) Take('-');
      if (!Digits()) return false;
    }
    auto [end, ec] = std::from_chars(start, p_, out);
    if (ec != std::errc() || end != p_) return false;
    if (integer && out == 0) out = 0;
    return true;
  }

  bool Digits() {
    const char* start = p_;
    while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    return p_ != start;
  }

  const char* p_;
  const char* end_;
};

}  // namespace

std::vector<InterfaceRate> ParseStoredRates(std::string_view text) {
  std::vector<InterfaceRate> rates;
  if (PlainRates(text).Read(rates)) return rates;
  return ParseRatesAsJson(text);
}

std::vector<InterfaceRate> ParseRatesAsJson(std::string_view text) {
  try {
    auto j = nlohmann::json::parse(text);
    if (!j.is_array()) return {};
    return j.get<std::vector<InterfaceRate>>();
  } catch (const std::exception&) {
    return {};
  }
}

db::Table Table() {
  return metrics::kind::SampleTable<HistoricalNetworkMetric>(kTableName, "idx_net_host_ts");
}

void to_json(ordered_json& j, const NetworkInterface& i) { j = record::ToJson(i); }
void to_json(ordered_json& j, const NetworkMetric& m) { j = record::ToJson(m); }
void to_json(ordered_json& j, const InterfaceRate& r) { j = record::ToJson(r); }
void to_json(ordered_json& j, const NetworkHistoryPoint& p) { j = record::ToJson(p); }

void AppendJson(std::string& out, const NetworkHistoryPoint& p) { record::AppendJson(out, p); }

void from_json(const nlohmann::json& j, NetworkInterface& i) { record::FromJson(j, i); }
void from_json(const nlohmann::json& j, NetworkMetric& m) { record::FromJson(j, m); }
void from_json(const nlohmann::json& j, InterfaceRate& r) { record::FromJson(j, r); }

}  // namespace keldra::metrics::network

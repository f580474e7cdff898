#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/db/schema.h"
#include "lib/db/time.h"
#include "lib/record/field.h"
#include "metrics/kind/sample_table.h"

namespace keldra::metrics::network {

inline constexpr std::string_view kTableName = "network_metrics";
inline constexpr std::string_view kMetricType = "network";

// One interface of one sample: its IPv4 addresses, counters since it came up, and the send and
// receive rates in kilobits per second (1 kbit = 1000 bits; 0 until a rate is known).
struct NetworkInterface {
  std::string Name;
  std::vector<std::string> IPs;  // dotted IPv4; never empty in a collected sample
  std::string Mac;               // empty when unknown
  std::uint64_t BytesSent = 0;
  std::uint64_t BytesRecv = 0;
  std::uint64_t PacketsSent = 0;
  std::uint64_t PacketsRecv = 0;
  double SpeedKbpsSent = 0;
  double SpeedKbpsRecv = 0;
  bool IsPrimary = false;
  std::uint64_t Errin = 0;
  std::uint64_t Errout = 0;
  std::uint64_t Dropin = 0;
  std::uint64_t Dropout = 0;

  friend bool operator==(const NetworkInterface&, const NetworkInterface&) = default;
};

constexpr auto Fields(record::Of<NetworkInterface>) {
  using I = NetworkInterface;
  using record::F;
  return std::tuple{F("name", &I::Name),
                    F("ips", &I::IPs),
                    F("mac", &I::Mac),
                    F("bytes_sent", &I::BytesSent),
                    F("bytes_recv", &I::BytesRecv),
                    F("packets_sent", &I::PacketsSent),
                    F("packets_recv", &I::PacketsRecv),
                    F("speed_kbps_sent", &I::SpeedKbpsSent),
                    F("speed_kbps_recv", &I::SpeedKbpsRecv),
                    F("is_primary", &I::IsPrimary),
                    F("errin", &I::Errin),
                    F("errout", &I::Errout),
                    F("dropin", &I::Dropin),
                    F("dropout", &I::Dropout)};
}

// One network sample, interfaces in the order of the counter source.
struct NetworkMetric {
  std::vector<NetworkInterface> Interfaces;

  std::string_view GetType() const { return kMetricType; }

  friend bool operator==(const NetworkMetric&, const NetworkMetric&) = default;
};

constexpr auto Fields(record::Of<NetworkMetric>) {
  return std::tuple{record::F("interfaces", &NetworkMetric::Interfaces)};
}

// The stored part of one interface: its rates.
struct InterfaceRate {
  std::string Name;
  double SpeedKbpsSent = 0;
  double SpeedKbpsRecv = 0;

  friend bool operator==(const InterfaceRate&, const InterfaceRate&) = default;
};

constexpr auto Fields(record::Of<InterfaceRate>) {
  using R = InterfaceRate;
  using record::F;
  return std::tuple{F("name", &R::Name), F("speed_kbps_sent", &R::SpeedKbpsSent),
                    F("speed_kbps_recv", &R::SpeedKbpsRecv)};
}

// One history record as answered.
struct NetworkHistoryPoint {
  db::TimePoint Timestamp;
  std::vector<InterfaceRate> Interfaces;

  friend bool operator==(const NetworkHistoryPoint&, const NetworkHistoryPoint&) = default;
};

constexpr auto Fields(record::Of<NetworkHistoryPoint>) {
  using P = NetworkHistoryPoint;
  using record::F;
  return std::tuple{F("timestamp", &P::Timestamp), F("interfaces", &P::Interfaces)};
}

// One row of a host's network history: the send and receive rates of the interfaces that had
// traffic or carry the primary route. Addresses and counters are stored once per host in the
// metric detail store, so a row holds no more than a name and two rates per active interface.
// The column names are the JSON keys.
struct HistoricalNetworkMetric {
  // Nullable because rows of older databases carried no host; the key migration gives them to
  // host 1.
  std::optional<std::uint64_t> HostID;
  db::TimePoint Timestamp;  // UTC
  // JSON array of {"name", "speed_kbps_sent", "speed_kbps_recv"} objects; "[]" when no
  // interface qualified.
  std::string Interfaces;

  static std::string_view TableName() { return kTableName; }
  std::string_view GetMetricType() const { return kMetricType; }
  db::TimePoint GetTimestamp() const { return Timestamp; }
};

constexpr auto Fields(record::Of<HistoricalNetworkMetric>) {
  using H = HistoricalNetworkMetric;
  return std::tuple_cat(metrics::kind::SampleKey<H>(),
                        std::tuple{record::F("interfaces", &H::Interfaces)});
}

// The rates of a stored row's interfaces text. A text this code did not write may not parse, or
// hold something else than a list of rates: it reads as no rates then, rather than failing a
// whole history.
std::vector<InterfaceRate> ParseStoredRates(std::string_view text);
// The same through a json value, for any text.
std::vector<InterfaceRate> ParseRatesAsJson(std::string_view text);

// The table of HistoricalNetworkMetric, keyed by (host_id, timestamp).
db::Table Table();

void to_json(nlohmann::ordered_json& j, const NetworkInterface& i);
void to_json(nlohmann::ordered_json& j, const NetworkMetric& m);
void to_json(nlohmann::ordered_json& j, const InterfaceRate& r);
void to_json(nlohmann::ordered_json& j, const NetworkHistoryPoint& p);
// The point's json text, appended to `out` without building the json value.
void AppendJson(std::string& out, const NetworkHistoryPoint& p);
// Missing members keep their zero value; samples of other nodes may lack some.
void from_json(const nlohmann::json& j, NetworkInterface& i);
void from_json(const nlohmann::json& j, NetworkMetric& m);
void from_json(const nlohmann::json& j, InterfaceRate& r);

}  // namespace keldra::metrics::network

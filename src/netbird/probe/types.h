#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/base/result.h"
#include "lib/record/field.h"
#include "lib/record/json.h"

// Reachability checks of NetBird's infrastructure and of the services the account publishes, the
// store of their latest results per node, and the loop that runs them.
namespace keldra::netbird::probe {

using Time = std::chrono::system_clock::time_point;

// What one check saw. The store adds the failure streak and the uptime.
struct Result {
  bool OK = false;
  std::optional<std::int64_t> LatencyMs;
  std::optional<int> Status;
  std::string Error;  // at most kMaxErrorBytes; empty when OK
  std::optional<Time> TLSExpiresAt;
  Time CheckedAt{};
  std::optional<double> Uptime24h;
  std::int64_t Failures = 0;  // left out of the JSON when 0

  // A failure seen at least twice in a row: one lost packet is not an outage.
  bool Confirmed() const { return !OK && Failures >= 2; }
};

// Absent values are null; the failure streak is left out while 0.
constexpr auto Fields(record::Of<Result>) {
  return std::tuple{
      record::F("ok", &Result::OK),
      record::F("latency_ms", &Result::LatencyMs),
      record::F("status", &Result::Status),
      record::F("error", &Result::Error),
      record::F("tls_expires_at", &Result::TLSExpiresAt),
      record::F("checked_at", &Result::CheckedAt),
      record::F("uptime_24h", &Result::Uptime24h),
      record::F("failures", &Result::Failures, record::kOmitEmpty),
  };
}

inline constexpr std::size_t kMaxErrorBytes = 200;

// The first n bytes of a text, never splitting a UTF-8 sequence.
std::string CutBytes(std::string_view text, std::size_t n);

nlohmann::ordered_json ToJSON(const Result& r);
std::string Encode(const Result& r);
keldra::Result<Result> DecodeResult(std::string_view text);

// Reads a record of this package from JSON through its field table: a member of the wrong type,
// or a time that is not one, fails the read.
template <typename R>
keldra::Result<R> ReadJSON(const nlohmann::json& j, std::string_view what) {
  if (!j.is_object()) return Failf("netbird probe: {} is not an object", what);
  try {
    R r{};
    record::FromJson(j, r);
    return r;
  } catch (const std::exception& e) {
    return Failf("netbird probe: {}: {}", what, e.what());
  }
}

}  // namespace keldra::netbird::probe

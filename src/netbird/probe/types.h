#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/base/result.h"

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

inline constexpr std::size_t kMaxErrorBytes = 200;

// The first n bytes of a text, never splitting a UTF-8 sequence.
std::string CutBytes(std::string_view text, std::size_t n);

nlohmann::ordered_json ToJSON(const Result& r);
keldra::Result<Result> ResultFromJSON(const nlohmann::json& j);
std::string Encode(const Result& r);
keldra::Result<Result> DecodeResult(std::string_view text);

// Times as the wire and the rows carry them; null for the zero time.
nlohmann::ordered_json TimeJSON(Time t);
keldra::Result<Time> TimeFromJSON(const nlohmann::json& j);

}  // namespace keldra::netbird::probe

#pragma once

#include <map>
#include <string>
#include <string_view>
#include <tuple>

#include <nlohmann/json.hpp>

#include "lib/record/codec.h"
#include "lib/record/field.h"

// The controller status: how far the deployment controller got with the desired state, for the
// whole stack and per unit. Only the controller writes it ("controller-status.json"); the server
// side reads it to show progress and to wait for its own requests.
namespace keldra::deploy {

// The units, always in this order.
inline constexpr std::string_view kUnitCompose = "compose";
inline constexpr std::string_view kUnitDB = "db";
inline constexpr std::string_view kUnitApp = "app";
inline constexpr std::string_view kUnitTraefik = "traefik";
inline constexpr std::string_view kUnitNetBird = "netbird";
inline constexpr std::string_view kUnits[] = {kUnitCompose, kUnitDB, kUnitApp, kUnitTraefik,
                                              kUnitNetBird};

inline constexpr std::string_view kPhaseIdle = "idle";
inline constexpr std::string_view kPhaseApplying = "applying";
inline constexpr std::string_view kPhaseApplied = "applied";
inline constexpr std::string_view kPhaseError = "error";
inline constexpr std::string_view kPhaseDisabled = "disabled";

struct ServiceStatus {
  std::string phase;
  std::string message;
  std::string error;
  std::string updated_at;
  std::string next_retry;
  long long attempts = 0;
  long long applied_generation = 0;
  long long failed_generation = 0;

  bool operator==(const ServiceStatus&) const = default;
};

using ServiceMap = std::map<std::string, ServiceStatus>;

struct ControllerStatus {
  long long generation = 0;
  std::string phase;
  std::string message;
  std::string error;
  std::string updated_at;
  ServiceMap services;
  long long pull_applied_generation = 0;

  // The status narrowed to one unit: its phase, message and error under the whole status's
  // generation, with the attempt count in the message while it retries. A status without that
  // unit comes back unchanged.
  ControllerStatus UnitView(std::string_view unit) const;
};

// How a request that produced `generation` stands in one unit of the status.
enum class RequestOutcome { kPending, kApplied, kFailed };
RequestOutcome OutcomeOf(const ControllerStatus& status, std::string_view unit,
                         long long generation);

constexpr auto Fields(record::Of<ServiceStatus>) {
  using record::F;
  using record::kOmitEmpty;
  using S = ServiceStatus;
  return std::tuple{F("phase", &S::phase),
                    F("message", &S::message, kOmitEmpty),
                    F("error", &S::error, kOmitEmpty),
                    F("updated_at", &S::updated_at, kOmitEmpty),
                    F("next_retry", &S::next_retry, kOmitEmpty),
                    F("attempts", &S::attempts, kOmitEmpty),
                    F("applied_generation", &S::applied_generation, kOmitEmpty),
                    F("failed_generation", &S::failed_generation, kOmitEmpty)};
}

// The unit map as a JSON object in ascending key order.
struct ServiceMapCodec : record::Base {
  static bool Empty(const ServiceMap& m) { return m.empty(); }
  static nlohmann::ordered_json Json(const ServiceMap& m);
  static void Append(std::string& out, const ServiceMap& m);
  static void Get(const nlohmann::ordered_json& j, ServiceMap& out, std::string_view key);
  static void Get(const nlohmann::json& j, ServiceMap& out, std::string_view key);
};

constexpr auto Fields(record::Of<ControllerStatus>) {
  using record::F;
  using record::kOmitEmpty;
  using C = ControllerStatus;
  return std::tuple{F("generation", &C::generation),
                    F("phase", &C::phase),
                    F("message", &C::message, kOmitEmpty),
                    F("error", &C::error, kOmitEmpty),
                    F("updated_at", &C::updated_at, kOmitEmpty),
                    F<ServiceMapCodec>("services", &C::services, kOmitEmpty),
                    F("pull_applied_generation", &C::pull_applied_generation, kOmitEmpty)};
}

}  // namespace keldra::deploy

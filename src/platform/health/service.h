#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/base/clock.h"
#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/log/logger.h"

namespace keldra::platform::health {

// One thing wrong with this server while it answers. The summary is for anyone who asks (a load
// balancer, a signed-out page): it names the cause and no path, address or database text; the
// detail, in whoever's words met it, may name them and is shown only with DEBUG.
struct Problem {
  std::string Summary;
  std::string Detail;

  bool operator==(const Problem&) const = default;
};

struct HealthResponse {
  // "ok", "degraded" while Problems names something wrong; a host's "online" or "offline".
  std::string Status;
  std::chrono::system_clock::time_point Timestamp{};
  std::string Uptime;
  std::uint64_t HostID = 0;
  double Latency = 0;
  std::int64_t HostUptime = 0;
  std::optional<std::chrono::system_clock::time_point> LastSeen;
  // What is wrong with this server while it answers.
  std::vector<Problem> Problems;
};

// What a subsystem knows to be wrong with this server while it still answers: above all whatever
// keeps it from taking writes, so that a load balancer stops sending users to it.
class Problems {
 public:
  virtual ~Problems() = default;
  virtual std::vector<Problem> HealthProblems() const = 0;
};

// `problems` lists each problem's summary; with `details`, followed by its detail.
nlohmann::ordered_json ToJson(const HealthResponse& r, bool details = false);

// Short running time: "59s", "1m30s", "2h5m", "3d5h" (seconds rounded, coarser parts dropped).
std::string FormatSessionUptime(std::chrono::nanoseconds d);

class Service {
 public:
  virtual ~Service() = default;
  // About this server without a host id, else about that host.
  virtual Result<HealthResponse> GetHealth(const Context& ctx,
                                           std::optional<std::uint32_t> host_id) = 0;
};

// The host lookup's answer for an id the registry does not know.
inline const Sentinel kErrUnknownHost{"host not found"};

// What the health answer needs of a registered host.
struct HostLiveness {
  std::uint64_t ID = 0;
  std::chrono::system_clock::time_point LastSeen{};
  std::int64_t BootTime = 0;  // Unix seconds, 0 when unknown
};

// Looks a host up in the registry: kErrUnknownHost for an id it does not know; other errors
// reach the caller as they are.
using HostLookup = std::function<Result<HostLiveness>(const Context&, std::uint32_t host_id)>;

class HealthService final : public Service {
 public:
  // `problems` gives the subsystem that reports problems, when there is one by then.
  HealthService(log::Logger logger, HostLookup hosts, std::chrono::steady_clock::time_point start,
                const Clock* clock = nullptr, std::function<const Problems*()> problems = {});

  Result<HealthResponse> GetHealth(const Context& ctx,
                                   std::optional<std::uint32_t> host_id) override;

 private:
  log::Logger logger_;
  HostLookup hosts_;
  std::chrono::steady_clock::time_point start_;
  const Clock& clock_;
  std::function<const Problems*()> problems_;
};

}  // namespace keldra::platform::health

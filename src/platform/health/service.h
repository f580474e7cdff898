#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "cluster/hosts/repository.h"
#include "lib/base/clock.h"
#include "lib/base/context.h"
#include "lib/log/logger.h"

namespace keldra::platform::health {

struct HealthResponse {
  std::string Status;
  std::chrono::system_clock::time_point Timestamp{};
  std::string Uptime;
  std::uint64_t HostID = 0;
  double Latency = 0;
  std::int64_t HostUptime = 0;
  std::optional<std::chrono::system_clock::time_point> LastSeen;
};

nlohmann::ordered_json ToJson(const HealthResponse& r);

// Short running time: "59s", "1m30s", "2h5m", "3d5h" (seconds rounded, coarser parts dropped).
std::string FormatSessionUptime(std::chrono::nanoseconds d);

class Service {
 public:
  virtual ~Service() = default;
  // About this server without a host id, else about that host.
  virtual Result<HealthResponse> GetHealth(const Context& ctx,
                                           std::optional<std::uint32_t> host_id) = 0;
};

class HealthService final : public Service {
 public:
  HealthService(log::Logger logger, cluster::hosts::Repository& hosts,
                std::chrono::steady_clock::time_point start, const Clock* clock = nullptr);

  Result<HealthResponse> GetHealth(const Context& ctx,
                                   std::optional<std::uint32_t> host_id) override;

 private:
  log::Logger logger_;
  cluster::hosts::Repository& hosts_;
  std::chrono::steady_clock::time_point start_;
  const Clock& clock_;
};

}  // namespace keldra::platform::health

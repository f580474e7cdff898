#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "lib/base/clock.h"

namespace keldra::metrics::network {

// One rate computation: kilobits per second each way (1 kbit = 1000 bits), their sum in
// megabits per second, and the byte counters' sum as they stand (a total, not a rate).
struct NetworkSpeed {
  double SpeedMbps = 0;
  double Throughput = 0;
  double SpeedKbpsSent = 0;
  double SpeedKbpsRecv = 0;

  friend bool operator==(const NetworkSpeed&, const NetworkSpeed&) = default;
};

// The counters of one interface at the last computing batch.
struct NetworkInterfaceData {
  Clock::TimePoint Timestamp;
  std::uint64_t BytesSent = 0;
  std::uint64_t BytesRecv = 0;
  std::uint64_t PacketsSent = 0;
  std::uint64_t PacketsRecv = 0;
};

// Turns the byte counters of successive samples of one machine into rates. A batch is one
// BeginCalculationBatch, one CalculateSpeed per interface and one EndCalculationBatch; the
// elapsed time is that between computing batches. A batch less than 3 s after the last one
// repeats the last rates; one more than 60 s after it starts over with new baselines (rates 0).
// A counter that went down (wrapped, or the machine restarted) and a clock that went back give
// rates 0 and a new baseline, never a negative rate. Each machine needs its own calculator: the
// counters of two machines mean nothing to each other.
class NetworkSpeedCalculator {
 public:
  static constexpr std::chrono::seconds kReuseWithin{3};
  static constexpr std::chrono::seconds kBaselineMaxAge{60};

  explicit NetworkSpeedCalculator(const Clock& clock = SystemClock()) : clock_(clock) {}

  void BeginCalculationBatch();
  NetworkSpeed CalculateSpeed(std::string_view name, std::uint64_t bytes_sent,
                              std::uint64_t bytes_recv, std::uint64_t packets_sent,
                              std::uint64_t packets_recv);
  void EndCalculationBatch();

 private:
  const Clock& clock_;
  std::mutex mu_;
  Clock::TimePoint lastTimestamp_{};
  std::map<std::string, NetworkInterfaceData, std::less<>> interfaceData_;
  Clock::TimePoint pendingTimestamp_{};
  std::map<std::string, NetworkSpeed, std::less<>> lastSpeed_;
  bool reuse_ = false;
};

}  // namespace keldra::metrics::network

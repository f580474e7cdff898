/*
 * Turns cumulative interface counters into rates by comparing them with an earlier batch. A caller
 * runs BeginCalculationBatch, CalculateSpeed for each interface and then EndCalculationBatch: the
 * first picks the batch's time or decides to repeat old rates, the second compares and renews
 * baselines, the third makes that time the next reference. The interfaces share one reference
 * time. The mutex is held per call, not across a batch.
 */
#include "metrics/network/speed.h"

namespace keldra::metrics::network {

void NetworkSpeedCalculator::BeginCalculationBatch() {
  std::lock_guard lock(mu_);
  Clock::TimePoint now = clock_.Now();
  auto since = now - lastTimestamp_;
  // A clock that went back is not a batch "just after" the last one: repeating the old rates
  // until the clock caught up again could last hours.
  if (lastTimestamp_ != Clock::TimePoint{} && since >= Clock::TimePoint::duration::zero() &&
      since < kReuseWithin) {
    // Neither timestamp moves in a repeated batch, so a run of quick batches cannot keep extending
    // the window.
    reuse_ = true;
    return;
  }
  reuse_ = false;
  pendingTimestamp_ = now;
}

NetworkSpeed NetworkSpeedCalculator::CalculateSpeed(std::string_view name, std::uint64_t bytes_sent,
                                                    std::uint64_t bytes_recv,
                                                    std::uint64_t packets_sent,
                                                    std::uint64_t packets_recv) {
  std::lock_guard lock(mu_);
  const double throughput = static_cast<double>(bytes_sent + bytes_recv);
  const NetworkSpeed zero{.Throughput = throughput};
  if (reuse_) {
    // An interface without a remembered rate answers zeros, and no baseline is stored for it in
    // this branch.
    auto it = lastSpeed_.find(name);
    return it != lastSpeed_.end() ? it->second : NetworkSpeed{};
  }
  Clock::TimePoint t = pendingTimestamp_ != Clock::TimePoint{} ? pendingTimestamp_ : clock_.Now();
  NetworkInterfaceData baseline{.Timestamp = t,
                                .BytesSent = bytes_sent,
                                .BytesRecv = bytes_recv,
                                .PacketsSent = packets_sent,
                                .PacketsRecv = packets_recv};
  auto store_baseline = [&] { interfaceData_.insert_or_assign(std::string(name), baseline); };

  // On the first batch there is nothing to compare with; after a long gap the result would be an
  // average over the whole gap, so measuring starts afresh.
  if (lastTimestamp_ == Clock::TimePoint{} || t - lastTimestamp_ > kBaselineMaxAge) {
    store_baseline();
    return zero;
  }
  auto it = interfaceData_.find(name);
  if (it == interfaceData_.end()) {
    store_baseline();
    return zero;
  }
  const double elapsed = std::chrono::duration<double>(t - lastTimestamp_).count();
  // Avoids a division by zero and leaves the old baseline for the next batch.
  if (elapsed == 0) return zero;
  if (elapsed < 0) {
    // The clock went back: the old baseline's time is meaningless now.
    store_baseline();
    return zero;
  }
  const NetworkInterfaceData& prev = it->second;
  // The subtraction is unsigned, so a lower counter would wrap to a huge value. One falling
  // counter zeroes both directions.
  if (bytes_sent >= prev.BytesSent && bytes_recv >= prev.BytesRecv) {
    const double sent_rate = static_cast<double>(bytes_sent - prev.BytesSent) / elapsed;
    const double recv_rate = static_cast<double>(bytes_recv - prev.BytesRecv) / elapsed;
    // With 500,000 bytes sent and 250,000 received in 2 s, the rates are 2000 and 1000 kbps and
    // SpeedMbps, which covers both, is 3.
    NetworkSpeed s{.SpeedMbps = (sent_rate + recv_rate) * 8 / 1'000'000,
                   .Throughput = throughput,
                   .SpeedKbpsSent = sent_rate * 8 / 1000,
                   .SpeedKbpsRecv = recv_rate * 8 / 1000};
    // This overwrites the entry prev refers to, so the differences must be taken before it.
    store_baseline();
    lastSpeed_.insert_or_assign(std::string(name), s);
    return s;
  }
  // A counter went down: wrapped, or the interface or machine restarted.
  store_baseline();
  // Remembering the zero keeps a quick repeat from answering the rate from before the reset.
  lastSpeed_.insert_or_assign(std::string(name), zero);
  return zero;
}

void NetworkSpeedCalculator::EndCalculationBatch() {
  std::lock_guard lock(mu_);
  if (!reuse_) lastTimestamp_ = pendingTimestamp_;
}

}  // namespace keldra::metrics::network

/*
 * Takes this machine's temperature readings, keeps the newest one for each host and decides when a
 * reading is worth sending to other nodes. Storing and sending both compare fingerprints, a coarse
 * text form that hides small changes. Local and remote readings are stored through the same Save,
 * so the rule against empty readings holds for both.
 */
#include "metrics/sensors/service.h"

#include <fmt/format.h>

#include <cmath>

namespace keldra::metrics::sensors {

std::string fingerprint(const TemperatureMetric& m) {
  std::string out;
  for (const TemperatureStat& s : m.Sensors) {
    // A sensor at 45 adds its key and "|15;". Rounding down rather than towards zero keeps -1
    // (band -1) apart from 1 (band 0). Sensor order counts, and a small step over a band edge,
    // such as 41.9 to 42, is a change.
    fmt::format_to(std::back_inserter(out), "{}|{};", s.SensorKey,
                   static_cast<long long>(std::floor(s.Temperature / 3)));
  }
  return out;
}

Collector::Collector(log::Logger logger, Reader& reader, const Clock& clock)
    : logger_(std::move(logger)), reader_(reader), clock_(clock) {}

TemperatureMetric Collector::Collect(const Context& ctx) {
  logger_.Debug("Collecting temperature sensors");
  TemperatureMetric m;
  auto stats = reader_.Temperatures(ctx);
  if (!stats) {
    // The error ends here: the reading stays empty but still gets its time, and both Save and the
    // send gate pass over it.
    logger_.Debug("No temperature sensors available", {{"error", stats.error()}});
  } else {
    m.Sensors.reserve(stats->size());
    for (Stat& s : *stats) {
      m.Sensors.push_back({.SensorKey = std::move(s.SensorKey),
                           .Temperature = s.Temperature,
                           .High = s.High,
                           .Critical = s.Critical});
    }
    logger_.Debug("Collected sensors", {{"count", m.Sensors.size()}});
  }
  // This is the time of collection, not of the sensor read: a reading served from the cache can be
  // older than its timestamp.
  m.Timestamp = clock_.Now();
  return m;
}

// The logger is copied before it is moved into the collector, which holds only while logger_ is
// declared ahead of collector_.
SensorService::SensorService(log::Logger logger, Reader& reader, metrics::detail::Store& details,
                             const Clock& clock)
    : logger_(logger), collector_(std::move(logger), reader, clock), details_(details) {}

Result<TemperatureMetric> SensorService::Collect(const Context& ctx) {
  return collector_.Collect(ctx);
}

Status SensorService::Save(const Context& ctx, const TemperatureMetric& m, std::uint64_t host_id) {
  // Counts as success and leaves the host's earlier stored reading in place.
  if (m.Sensors.empty()) return Ok();
  return details_.Save(ctx, host_id, kDetailKind, fingerprint(m), m);
}

Result<std::optional<TemperatureMetric>> SensorService::LatestByHost(const Context& ctx,
                                                                     std::uint64_t host_id) {
  TemperatureMetric m;
  auto found = details_.Load(ctx, host_id, kDetailKind, m);
  if (!found) return Fail(found.error());
  // Nothing stored is a normal answer, kept apart from the load error above.
  if (!*found) return std::optional<TemperatureMetric>();
  return std::optional<TemperatureMetric>(std::move(m));
}

void SensorService::IngestRemote(const Context& ctx, std::uint64_t host_id, std::string_view raw) {
  TemperatureMetric m;
  try {
    // Malformed JSON and a missing or invalid timestamp both throw, so one handler covers them and
    // nothing half decoded is saved.
    m = nlohmann::json::parse(raw).get<TemperatureMetric>();
  } catch (const std::exception& e) {
    logger_.Debug("sensors: decode remote readings", {{"host_id", host_id}, {"error", e.what()}});
    return;
  }
  if (auto st = Save(ctx, m, host_id); !st) {
    logger_.Debug("sensors: store remote readings", {{"host_id", host_id}, {"error", st.error()}});
  }
}

std::unique_ptr<Service> NewService(log::Logger logger, Reader& reader,
                                    metrics::detail::Store& details, const Clock& clock) {
  return std::make_unique<SensorService>(std::move(logger), reader, details, clock);
}

bool WireGate::ShouldSend(const TemperatureMetric* reading, Clock::TimePoint now) {
  if (reading == nullptr || reading->Sensors.empty()) return false;
  std::string fp = fingerprint(*reading);
  std::lock_guard lock(mu);
  // With a reading let through at 0 s, the same fingerprint is held back at 59 s and passes at 60
  // s; a changed one passes at once. Held readings leave `last` and `at` alone, so they neither
  // delay the resend nor hide a slow drift.
  if (fp == last && now - at < kResendAfter) return false;
  last = std::move(fp);
  at = now;
  return true;
}

}  // namespace keldra::metrics::sensors

/*
 * Plugs temperature readings into the metric kinds through one instance that owns the store, the
 * service, the snapshot part and the send gate. Local readings are collected and saved through the
 * snapshot part. Outgoing ones pass the gate and leave as JSON, and arriving ones are decoded and
 * saved under the host id that comes with them. The callbacks and the handler refer back into the
 * instance, so it must outlive their use.
 */
#include "metrics/sensors/kind.h"

#include "lib/http/router.h"
#include "metrics/detail/store.h"
#include "metrics/sensors/cpu_temperatures.h"
#include "metrics/sensors/handler.h"
#include "metrics/sensors/hwsensors.h"

namespace keldra::metrics::sensors {

namespace {

// The snapshot part's test for storing a reading; Save makes the same check again for readings
// that come another way.
bool HasSensors(const TemperatureMetric& reading) { return !reading.Sensors.empty(); }

class SensorsKind final : public kind::Instance {
 public:
  explicit SensorsKind(const kind::Deps& deps)
      : details_(&deps.db),
        service_(NewService(deps.logger, DefaultReader(deps.roots.sys), details_)),
        part_(NewSnapshotPart(*service_)) {}

  kind::SnapshotPart* Part() override { return part_.get(); }

  // Readings travel when they changed, or a minute after they last did, and each one that
  // arrives is kept.
  std::optional<kind::Relay> RemoteSamples() override {
    return kind::Relay{.every_batch = true,
                       .store = [this](const Context& ctx, cluster::hosts::HostID host_id,
                                       std::string_view json, Clock::TimePoint) -> Status {
                         auto reading = kind::DecodeSample<TemperatureMetric>(json);
                         // A sample that cannot be decoded is returned to the caller as an error,
                         // unlike in IngestRemote, which logs and drops it.
                         if (!reading) return Fail(reading.error());
                         return service_->Save(ctx, *reading, host_id);
                       },
                       .outgoing = [this](const kind::Samples& samples,
                                          Clock::TimePoint now) -> std::optional<std::string> {
                         const auto* reading = kind::Find<TemperatureMetric>(samples);
                         // A missing sample is refused here, so `reading` is not null below. A yes
                         // also records the reading as sent, so ask only when it will really go
                         // out.
                         if (!wire_gate_.ShouldSend(reading, now)) return std::nullopt;
                         return nlohmann::ordered_json(*reading).dump();
                       }};
  }

  std::vector<kind::Route> Routes(const log::Logger& logger,
                                  cluster::hosts::Service& hosts) override {
    return {{"/sensors", http::Bind(std::shared_ptr<Handler>(NewHandler(logger, *service_, hosts)),
                                    &Handler::HandleSensors)}};
  }

 private:
  // The order matters: service_ refers to details_, and part_ refers to the service. Members are
  // built in this order and destroyed in reverse, so each one outlives its user.
  detail::Store details_;
  std::unique_ptr<Service> service_;
  std::unique_ptr<kind::SnapshotPart> part_;
  WireGate wire_gate_;
};

}  // namespace

kind::Descriptor Kind() {
  // Readings travel between nodes, but a relayed batch's live-stream message leaves them out.
  return {.name = "sensors",
          .batch = kind::BatchMember{.key = "sensors"},
          .build = [](const kind::Deps& deps) { return std::make_unique<SensorsKind>(deps); }};
}

std::unique_ptr<cpu::TemperatureReader> NewCPUTemperatures(const kind::Deps& deps) {
  // DefaultReader's object is never destroyed, so the reference kept by the result stays valid
  // however long the CPU collector holds it.
  return std::make_unique<CPUTemperatures>(DefaultReader(deps.roots.sys));
}

std::unique_ptr<kind::SnapshotPart> NewSnapshotPart(Service& service) {
  return kind::NewPart<TemperatureMetric>(
      "sensors",
      {.collect = [&service](const Context& ctx) { return service.Collect(ctx); },
       .save = [&service](const Context& ctx, const TemperatureMetric& reading,
                          std::uint64_t host_id) { return service.Save(ctx, reading, host_id); },
       .worth_storing = HasSensors});
}

std::shared_ptr<const kind::Sample> SnapshotSample(TemperatureMetric reading) {
  return kind::Sample::Of<TemperatureMetric>(std::move(reading), nullptr);
}

}  // namespace keldra::metrics::sensors

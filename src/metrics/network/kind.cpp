/*
 * Describes the network metric to the generic metrics code: its table, its exported counters, its
 * place in the snapshot and how its collector, repository, service and route are built. The logger
 * and the database come in only when `build` runs with its Deps. AddTo writes the "network" member
 * both for the part over a service and for a ready-made sample, so the two have the same form.
 */
#include "metrics/network/kind.h"

#include "metrics/history/history.h"
#include "metrics/kind/service_kind.h"
#include "metrics/network/collector.h"
#include "metrics/network/handler.h"

namespace keldra::metrics::network {

namespace {

using Built = kind::ServiceKind<NetworkMetric, NetworkHistoryPoint, Handler>;

void AddTo(const NetworkMetric& sample, nlohmann::ordered_json& payload) {
  payload["network"] = metrics::history::RecordJson(sample);
}

// Totals since each interface came up, not rates: counters, in the snapshot's interface order.
std::vector<kind::ExportedFamily> Families() {
  using M = NetworkMetric;
  using kind::Series;
  // The one label name, interface, pairs with the one label value i.Name that each series carries.
  return {
      kind::Family<M>("system_network_bytes_sent_total", "Total bytes sent per network interface.",
                      kind::FamilyType::kCounter, {"interface"},
                      [](const M& s, std::vector<Series>& out) {
                        for (const auto& i : s.Interfaces) {
                          // The cast to double is exact up to 2^53 bytes, about 9 PB; larger
                          // counters are rounded.
                          out.push_back({{i.Name}, static_cast<double>(i.BytesSent)});
                        }
                      }),
      kind::Family<M>("system_network_bytes_recv_total",
                      "Total bytes received per network interface.", kind::FamilyType::kCounter,
                      {"interface"},
                      [](const M& s, std::vector<Series>& out) {
                        for (const auto& i : s.Interfaces) {
                          out.push_back({{i.Name}, static_cast<double>(i.BytesRecv)});
                        }
                      }),
  };
}

}  // namespace

kind::Descriptor Kind() {
  return {
      .name = "network",
      .tables = {kind::SampleHistory(Table())},
      .families = Families(),
      .batch = kind::BatchMember{.key = "network", .live = true},
      .build = [](const kind::Deps& deps) {
        // NewService is wrapped in a lambda because its clock parameter has a default argument,
        // which would be lost if the function were passed by pointer.
        return std::make_unique<Built>(
            deps.logger,
            Built::Pieces{
                .collector = std::make_unique<Collector>(
                    deps.logger, CollectorOptions{.roots = deps.roots, .view = deps.network}),
                .repo = NewRepository(deps.db),
                .new_service =
                    [](log::Logger logger, kind::Collector<NetworkMetric>& collector,
                       Repository& repo) { return NewService(std::move(logger), collector, repo); },
                .new_part = NewSnapshotPart,
                .endpoint = {"/network", &Handler::HandleNetworkStats}});
      }};
}

std::unique_ptr<kind::SnapshotPart> NewSnapshotPart(Service& service) {
  return kind::NewServicePart<NetworkMetric>("network", service, AddTo);
}

// Needs no service: the sample is moved in, so a caller who still wants it has to pass a copy.
std::shared_ptr<const kind::Sample> SnapshotSample(NetworkMetric sample) {
  return kind::Sample::Of<NetworkMetric>(std::move(sample), AddTo);
}

}  // namespace keldra::metrics::network

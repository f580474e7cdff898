/*
 * Connects the connectors to the cluster's metric batches through two member sets. One hands a
 * backup server's raw snapshot to its poller on arrival; the other puts this node's connector
 * statuses into outgoing batches and applies those that arrive. ReadStatuses serves both the check
 * and the take, so the two agree on what is readable.
 */
#include "app/integrations/batch_members.h"

#include <exception>
#include <string>

#include <nlohmann/json.hpp>

#include "app/integrations/internal.h"
#include "connectors/pbs/poller.h"
#include "connectors/registry/entities.h"
#include "lib/record/json.h"

namespace keldra::app::integrations {

namespace {

namespace metricstream = cluster::metricstream;
namespace registry = connectors::registry;

constexpr std::string_view kStatusMember = "connector_status";

// Reads the statuses another node sent; the batch was refused unless each reads.
Result<std::vector<registry::StatusReport>> ReadStatuses(const nlohmann::json& value) {
  if (!value.is_array()) return Failf("json member \"connector_status\" is not a list");
  std::vector<registry::StatusReport> out;
  // An exception while reading an item becomes a failed result, and the items read before it are
  // dropped too.
  try {
    for (const auto& item : value) {
      if (!item.is_object()) return Failf("json member \"connector_status\" holds a non-object");
      registry::StatusReport r;
      record::FromJson(item, r);
      out.push_back(std::move(r));
    }
  } catch (const std::exception& e) {
    return Failf("{}", e.what());
  }
  return out;
}

std::string WriteStatuses(const std::vector<registry::StatusReport>& reports) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& r : reports) list.push_back(record::ToJson(r));
  return list.dump();
}

metricstream::MemberSet BackupServerMember(connectors::pbs::Poller& pbs) {
  return {.name = "pbs",
          .members = {{.key = std::string(connectors::pbs::kBatchMember), .place = 100}},
          .take = [&pbs](const Context& ctx, const metricstream::Arrival& arrival) {
            const std::string_view raw = arrival.batch.Member(connectors::pbs::kBatchMember);
            // The snapshot is ingested under arrival.host, so an arrival with host 0 or without
            // this member is skipped.
            if (arrival.host != 0 && !raw.empty()) pbs.IngestRemoteSnapshot(ctx, arrival.host, raw);
          }};
}

metricstream::MemberSet StatusMember(Module& m) {
  return {
      .name = "connector status",
      .members = {{.key = std::string(kStatusMember),
                   .place = 500,
                   .check = [](const nlohmann::json& value) -> Status {
                     auto read = ReadStatuses(value);
                     return read ? Ok() : Fail(read.error());
                   }}},
      // The nodes that do not poll a connector show its status from the one that does.
      .fill =
          [&m](const Context& ctx, Clock::TimePoint now, metricstream::MetricBatchPayload& batch) {
            // An empty answer from the gate leaves the member out of the batch altogether, rather
            // than sending an empty list.
            auto reports = m.StatusGate().Next(m.ConnectorStatusReports(ctx), now);
            if (!reports.empty()) batch.SetMember(kStatusMember, WriteStatuses(reports));
          },
      // Connector statuses are this cluster's own business.
      .take =
          [&m](const Context& ctx, const metricstream::Arrival& arrival) {
            const std::string_view raw = arrival.batch.Member(kStatusMember);
            if (!arrival.own_cluster || arrival.host == 0 || raw.empty()) return;
            // Parsing with exceptions off turns malformed text into a discarded value, which is
            // not an array, so ReadStatuses fails and nothing is applied.
            auto reports = ReadStatuses(nlohmann::json::parse(raw, nullptr, false));
            if (reports && !reports->empty()) m.ApplyConnectorStatus(ctx, *reports);
          }};
}

}  // namespace

std::vector<metricstream::MemberSet> BatchMembers(Module& connectors) {
  return {BackupServerMember(connectors.PBS()), StatusMember(connectors)};
}

}  // namespace keldra::app::integrations

/*
 * Carries NetBird data between cluster nodes inside the metric batches. On the sending side Fill
 * asks the poller, agent feed and probe runner for what is due and adds a presence stamp when the
 * gate allows it; on the receiving side Take hands the same members to their counterparts.
 * BatchMembers ties both to the list of keys, which all three have to agree on.
 */
#include "app/netbirdwatch/batch_members.h"

#include <chrono>

#include "app/netbirdwatch/internal.h"
#include "lib/base/timefmt.h"
#include "netbird/monitor/agent_feed.h"
#include "netbird/monitor/distribution.h"
#include "netbird/monitor/poller.h"
#include "netbird/monitor/store.h"
#include "netbird/probe/runner.h"

namespace keldra::app::netbirdwatch {

namespace {

namespace metricstream = cluster::metricstream;

// Sender and receiver look members up by these strings, so renaming one cuts off nodes that still
// use the old key.
constexpr std::string_view kSnapshot = "netbird";
constexpr std::string_view kProbes = "netbird_probes";
constexpr std::string_view kAgents = "netbird_agents";
constexpr std::string_view kSnapshotAt = "netbird_snapshot_at";
constexpr std::string_view kNode = "netbird_node";

void Fill(Module& m, const std::function<std::pair<std::string, std::string>()>& identity,
          const Context& ctx, Clock::TimePoint now, metricstream::MetricBatchPayload& batch) {
  if (auto snapshot = m.Poller().Outgoing(ctx, now))
    batch.SetMember(kSnapshot, std::move(*snapshot));
  if (auto agents = m.Agents().Outgoing(ctx, now)) batch.SetMember(kAgents, std::move(*agents));
  if (auto probes = m.Probes().Outgoing(ctx, now)) batch.SetMember(kProbes, std::move(*probes));
  // The presence stamp: with every batch that carries a NetBird member, else every 120 s.
  const bool carries = !batch.Member(kSnapshot).empty() || !batch.Member(kAgents).empty();
  // Asked after the snapshot and agents are set, since carries is read back from the batch; a
  // batch with probes alone does not count as carrying.
  if (!m.PresenceGate().Due(carries, now)) return;
  // Without a stored snapshot time, or when reading it fails, neither stamp member is written, so
  // time and node go out together or not at all.
  if (auto at = m.Store().SnapshotAt(ctx); at && *at != Clock::TimePoint{}) {
    batch.SetMember(kSnapshotAt, FormatRFC3339(*at));
    batch.SetMember(kNode, identity().second);
  }
}

// The snapshot, the probes and the presence stamp are about the sending node, not the host, so
// they are taken from every batch; the agents belong to the host.
void Take(Module& m, const Context& ctx, const metricstream::Arrival& arrival) {
  const metricstream::MetricBatchPayload& batch = arrival.batch;
  const std::string_view snapshot = batch.Member(kSnapshot);
  // No node means the sender added no stamp, and its presence record is left as it was.
  if (const std::string_view node = batch.Member(kNode); !node.empty()) {
    auto at = ParseRFC3339(batch.Member(kSnapshotAt));
    // An unreadable time is recorded as the zero time point instead of dropping the record. The
    // last argument tells whether the snapshot itself came along: a batch with just the stamp
    // records false.
    m.Presence().Record(arrival.cluster, node, arrival.host, at ? *at : Clock::TimePoint{},
                        !snapshot.empty());
  }
  // Host 0 names no host row to file the agents under, so they are skipped while the other members
  // are still taken.
  if (const std::string_view agents = batch.Member(kAgents); arrival.host != 0 && !agents.empty()) {
    m.Agents().IngestRemote(ctx, arrival.host, agents, std::chrono::system_clock::now());
  }
  if (const std::string_view probes = batch.Member(kProbes); !probes.empty()) {
    m.Probes().IngestRemote(ctx, probes);
  }
  if (!snapshot.empty()) m.Poller().IngestRemote(ctx, snapshot);
}

}  // namespace

metricstream::MemberSet BatchMembers(
    Module& netbird, std::function<std::pair<std::string, std::string>()> identity) {
  return {
      .name = "netbird",
      .members = {{.key = std::string(kSnapshot), .place = 200},
                  {.key = std::string(kProbes), .place = 210},
                  {.key = std::string(kAgents), .place = 220},
                  {.key = std::string(kSnapshotAt), .place = 230, .text = true},
                  {.key = std::string(kNode), .place = 240, .text = true}},
      .fill =
          [&netbird, identity = std::move(identity)](const Context& ctx, Clock::TimePoint now,
                                                     metricstream::MetricBatchPayload& batch) {
            Fill(netbird, identity, ctx, now, batch);
          },
      .take = [&netbird](const Context& ctx,
                         const metricstream::Arrival& arrival) { Take(netbird, ctx, arrival); }};
}

}  // namespace keldra::app::netbirdwatch

/*
 * Builds the appliers for entries that pass between a hub and its sites, and records shared
 * commands in the hub's global log. A batch is unpacked entry by entry: another cluster's
 * site-local entries go to its mirror, the rest to the dispatch table and then to the log.
 * Recording follows a successful apply, and index 0 marks a command without a log position of its
 * own, which is not recorded. Each applier copies its dependencies, but the database and logger
 * behind the pointers must outlive it.
 */
#include "cluster/raft/bridge_appliers.h"

#include <string>

#include "cluster/raft/command_types.h"
#include "cluster/raft/config_store.h"
#include "cluster/raft/federation.h"
#include "cluster/raft/payloads.h"

namespace keldra::cluster::raft {

using namespace std::chrono_literals;

namespace {

// Limits one database step, not a batch: each mirrored entry and each append to the global log
// starts a fresh one.
constexpr auto kEntryBudget = 10s;

void Warn(const AppliersDeps& d, std::string_view msg, std::initializer_list<log::Field> fields) {
  if (d.Logger != nullptr) d.Logger->Warn(msg, fields);
}

}  // namespace

void MaybeRecordGlobal(const AppliersDeps& d, std::uint64_t seq, const Command& cmd) {
  // Calling an empty std::function throws, so an absent hub test has to end here.
  if (!d.IsHub) return;
  // Classified first: whether this cluster is a hub may take a read of its configuration.
  if (ClassifyForFederation(d.Commands.get(), cmd.Type, cmd.Payload) != FederationClass::kShared) {
    return;
  }
  if (!d.IsHub()) return;
  // An empty origin means the command was submitted in this cluster, so its own id is filled in
  // and readers of the log find a named origin.
  BridgeGlobalLog row{
      .Seq = seq,
      .OriginClusterID = cmd.OriginClusterID.empty() ? d.ClusterID : cmd.OriginClusterID,
      .OriginNodeID = cmd.OriginNodeID,
      .Type = cmd.Type,
      .Payload = cmd.Payload,
      .Timestamp = cmd.Timestamp};
  auto [ctx, cancel] = WithTimeout(Context::Background(), kEntryBudget);
  if (auto st = AppendGlobalLog(ctx, d.DB, row); !st) {
    Warn(d, "raft: global log append failed", {{"type", cmd.Type}, {"error", st.error()}});
  }
}

CommandApplier RecordGlobal(const AppliersDeps& d, CommandApplier inner) {
  return [d, inner = std::move(inner)](std::uint64_t index, const Command& cmd) -> keldra::Status {
    // The command runs first, so one that fails is returned as an error and leaves no row. Entry
    // 77 is recorded under 77 * 65536 = 5,046,272.
    if (auto st = inner(index, cmd); !st) return st;
    // Index 0: an entry of a bridge batch, which the batch's applier records itself.
    if (index != 0) MaybeRecordGlobal(d, GlobalSeq(index, 0), cmd);
    return Ok();
  };
}

CommandApplier BridgeAckApplier(const AppliersDeps& d) {
  return [db = d.DB](std::uint64_t, const Command& cmd) -> keldra::Status {
    auto p = DecodePayload<BridgeAckPayload>(cmd.Payload);
    if (!p) return Fail(p.error());
    if (auto st = Check(*p); !st) return st;
    // Decoding and checking come first, so a bad payload is refused even without a database.
    if (db == nullptr) return Ok();
    auto [ctx, cancel] = WithTimeout(Context::Background(), kEntryBudget);
    // Each peer has its own row: index 42 from site-s is stored as the text "42" under
    // "bridge_ack:site-s". The row takes the command's time, not the local clock's.
    return UpsertClusterConfig(ctx, *db, "bridge_ack:" + p->PeerClusterID,
                               std::to_string(p->LastOriginIndex), cmd.Timestamp);
  };
}

CommandApplier BridgeBatchApplier(
    const AppliersDeps& d, std::shared_ptr<const std::map<CommandType, CommandApplier>> dispatch) {
  return [d, dispatch](std::uint64_t index, const Command& cmd) -> keldra::Status {
    auto batch = DecodePayload<BridgeEnvelopeBatchPayload>(cmd.Payload);
    if (!batch) return Fail(batch.error());
    std::uint64_t n = 0;
    for (const auto& e : batch->Entries) {
      // Counted before any skip, so an entry keeps its place whatever happens to those before it.
      // Starting at 1 leaves 0 for a command that is a log entry itself.
      ++n;
      Command entry{.Type = e.Type,
                    .OriginClusterID = e.OriginClusterID,
                    .OriginNodeID = e.OriginNodeID,
                    .OriginIndex = e.OriginIndex,
                    .Timestamp = e.Ts,
                    .Payload = e.Payload.is_null() ? "" : e.Payload.dump()};
      // Entries without an origin, or returning to the cluster they came from, count as local and
      // go to the dispatch table.
      bool has_site = !e.OriginClusterID.empty() && e.OriginClusterID != d.ClusterID;
      if (has_site && ClassifyForFederation(d.Commands.get(), entry.Type, entry.Payload) ==
                          FederationClass::kSite) {
        auto [ctx, cancel] = WithTimeout(Context::Background(), kEntryBudget);
        if (auto st = ApplyMirror(ctx, d.DB, d.Commands.get(), e.OriginClusterID, entry.Type,
                                  entry.Payload, e.Ts);
            !st) {
          Warn(d, "raft: mirror update failed",
               {{"site", e.OriginClusterID}, {"type", e.Type}, {"error", st.error()}});
        }
        // Mirrored or failed, the entry ends here: it reaches neither the dispatch table nor the
        // global log.
        continue;
      }
      auto it = dispatch->find(e.Type);
      if (it == dispatch->end()) {
        Warn(d, "raft: bridge batch carries unknown command type", {{"type", e.Type}});
        continue;
      }
      if (auto st = it->second(0, entry); !st) {
        Warn(d, "raft: bridge batch entry failed",
             {{"type", e.Type}, {"origin_index", e.OriginIndex}, {"error", st.error()}});
        continue;
      }
      // The third entry of log index 500 gets 500 * 65536 + 3 = 32,768,003.
      if (index != 0) MaybeRecordGlobal(d, GlobalSeq(index, n), entry);
    }
    // Failures of single entries do not fail the batch; only an unreadable payload does.
    return Ok();
  };
}

CommandApplier MirrorSnapshotApplier(const AppliersDeps& d) {
  return [d](std::uint64_t, const Command& cmd) -> keldra::Status {
    auto snap = DecodePayload<MirrorSnapshotPayload>(cmd.Payload);
    if (!snap) return Fail(snap.error());
    // A snapshot without a site, or of this cluster itself, is accepted and changes nothing.
    if (snap->SiteID.empty() || snap->SiteID == d.ClusterID) return Ok();
    auto [ctx, cancel] = WithTimeout(Context::Background(), kEntryBudget);
    return ReplaceMirror(ctx, d.DB, d.Commands.get(), snap->SiteID, snap->Entries, cmd.Timestamp);
  };
}

}  // namespace keldra::cluster::raft

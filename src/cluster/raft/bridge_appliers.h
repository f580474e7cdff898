#pragma once

#include <cstdint>
#include <map>
#include <memory>

#include "cluster/raft/appliers.h"

// The appliers of the entries that cross between clusters, and the recording of shared entries
// in a hub's global log.
namespace keldra::cluster::raft {

// Appends the command to the global log when this node is a hub and the command is shared by
// the federation; a failure is logged, never returned.
void MaybeRecordGlobal(const AppliersDeps& d, std::uint64_t seq, const Command& cmd);
// Runs `inner` and, when it succeeded for a log entry, records the command as above.
CommandApplier RecordGlobal(const AppliersDeps& d, CommandApplier inner);

CommandApplier BridgeAckApplier(const AppliersDeps& d);
// Applies each entry of a batch through the plain appliers of `dispatch` (site-local entries of
// another cluster go to that site's mirror instead); a failing entry is logged and skipped.
CommandApplier BridgeBatchApplier(
    const AppliersDeps& d, std::shared_ptr<const std::map<CommandType, CommandApplier>> dispatch);
CommandApplier MirrorSnapshotApplier(const AppliersDeps& d);

}  // namespace keldra::cluster::raft

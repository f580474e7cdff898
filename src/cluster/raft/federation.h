#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cluster/raft/command_registry.h"
#include "cluster/raft/payloads.h"
#include "cluster/raft/service.h"
#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/db/database.h"
#include "lib/db/schema.h"

// What a federation of clusters does with each replicated command, and the two tables in which a
// hub keeps what its sites send: the mirror of each site's own records and the global log of
// shared records that the sites pull back. The core reads the payloads of its own commands; for the
// others it asks what their owners declared in the command registry (FederationHooks, and the
// configuration keys each owner declared).
namespace keldra::cluster::raft {

// The owner's declaration when `commands` holds one for the code, else the core's table of codes.
FederationClass ClassifyForFederation(const CommandRegistry* commands, CommandType type,
                                      std::string_view payload);

db::Table BridgeMirrorTable();
db::Table BridgeGlobalLogTable();

// Writes or deletes the mirror row that an entry of the site stands for (as the core's table or
// the owner's declaration in `commands` says); entries without a mirror record (and calls without
// database or site) do nothing.
keldra::Status ApplyMirror(const Context& ctx, db::Database* db, const CommandRegistry* commands,
                           const std::string& site_id, CommandType type, std::string_view payload,
                           TimePoint at);
// Replaces every mirror row of the site by the records of a full snapshot, in one transaction.
keldra::Status ReplaceMirror(const Context& ctx, db::Database* db, const CommandRegistry* commands,
                             const std::string& site_id,
                             const std::vector<MirrorSnapshotEntry>& entries, TimePoint at);
// Forgets one record in every site's mirror; nothing to do when the hub never made its mirror.
keldra::Status DropMirrorRecord(const Context& ctx, db::Database* db, const std::string& kind,
                                const std::string& record_id);

struct BridgeMirror {
  std::string SiteID, Kind, RecordID, Payload;
  TimePoint UpdatedAt{};
};
// By site, kind and record id; every kind when `kind` is empty.
Result<std::vector<BridgeMirror>> ListMirror(const Context& ctx, db::Database& db,
                                             const std::string& kind);
// The sites this node keeps a mirror of, each once.
Result<std::vector<std::string>> MirroredSites(const Context& ctx, db::Database& db);
// The row as the mirror view shows it (payload as JSON, null when it is not valid JSON).
nlohmann::ordered_json MirrorRecordJSON(const BridgeMirror& row);

// Upper 48 bits the hub's log index, lower 16 the entry number within that log entry.
constexpr std::uint64_t GlobalSeq(std::uint64_t log_index, std::uint64_t entry) {
  return (log_index << 16) | (entry & 0xFFFF);
}

struct BridgeGlobalLog {
  std::uint64_t Seq = 0;
  std::string OriginClusterID, OriginNodeID;
  CommandType Type = 0;
  std::string Payload;
  TimePoint Timestamp{};
};

// Records one entry; a sequence number recorded before stays as it was. Keeps the newest 20,000
// rows, pruning when the entry's log index is a multiple of 200.
keldra::Status AppendGlobalLog(const Context& ctx, db::Database* db, const BridgeGlobalLog& entry);

struct GlobalLogPage {
  std::vector<BridgeGlobalLog> Entries;
  std::uint64_t Next = 0;
  // Entries after the cursor may have been pruned: the reader needs the full state.
  bool TooOld = false;
};
// At most `limit` entries after the cursor, minus those of `exclude_cluster` (whose cursor still
// moves past them).
Result<GlobalLogPage> GlobalLogSince(const Context& ctx, db::Database& db, std::uint64_t cursor,
                                     const std::string& exclude_cluster, int limit);
// The highest sequence number; 0 when the log is empty or cannot be read.
std::uint64_t GlobalLogHead(const Context& ctx, db::Database& db);

}  // namespace keldra::cluster::raft

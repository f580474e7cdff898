#pragma once

#include <string>
#include <vector>

#include "cluster/bridge/codec.h"
#include "cluster/bridge/envelope.h"
#include "cluster/raft/payloads.h"
#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/db/database.h"

// A cluster's picture for a newcomer, assembled from its tables as bridge entries: the records
// every cluster of the federation shares, and a site's own records for the hub's mirror.
namespace keldra::cluster::bridge {

// Accounts (upsert, then password), passkeys, shared connectors (secrets in transit form),
// public gateway blocks and the shared configuration keys, numbered from 0 in that order.
Result<std::vector<Envelope>> GlobalState(const Context& ctx, db::Database* db,
                                          const SecretCodec& codec, const std::string& cluster_id,
                                          const std::string& node_id);

struct MirrorState {
  std::string SiteID;
  std::vector<raft::MirrorSnapshotEntry> Entries;
};
// Site-local connectors (no secret), gateway routes (no credentials), pending host changes, the
// site's own peer catalog rows and its gateway configuration keys.
Result<MirrorState> BuildMirrorState(const Context& ctx, db::Database* db,
                                     const std::string& site_id);
// The mirror state as one entry that replaces the hub's whole mirror of the site.
Result<Envelope> MirrorSnapshotEnvelope(const Context& ctx, db::Database* db,
                                        const std::string& site_id);

// Whether the error says a table is missing (in either database's words).
bool IsNoSuchTable(const Error& err);

}  // namespace keldra::cluster::bridge

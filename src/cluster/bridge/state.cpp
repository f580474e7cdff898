/*
 * Turns rows of the local database back into commands that can be sent to another cluster.
 * GlobalState returns accounts, passkeys, shared connectors, gateway blocks and two configuration
 * keys as separate envelopes. BuildMirrorState gathers what describes this site, without connector
 * secrets, and filters it by federation class and PrepareOutbound; MirrorSnapshotEnvelope packs
 * that result into a single envelope. Both collect candidates first and finish them in one pass at
 * the end. They differ in how strict they are: GlobalState gives up on most read errors, while the
 * mirror leaves out the sections it cannot read.
 */
#include "cluster/bridge/state.h"

#include <optional>

#include "auth/users/commands.h"
#include "auth/users/entities.h"
#include "auth/users/federation.h"
#include "auth/users/repository.h"
#include "cluster/bridge/codec.h"
#include "cluster/hosts/commands.h"
#include "cluster/hosts/federation.h"
#include "cluster/raft/cluster_tables.h"
#include "cluster/raft/command_types.h"
#include "cluster/raft/config_store.h"
#include "connectors/registry/commands.h"
#include "connectors/registry/entities.h"
#include "connectors/registry/repository.h"
#include "gateway/model/federation.h"
#include "gateway/model/payloads.h"
#include "lib/base/strings.h"

namespace keldra::cluster::bridge {

namespace {

using namespace raft::command;
using namespace auth::users::command;
using namespace connectors::registry::command;
using namespace gateway::command;
using namespace hosts::command;
using connectors::registry::ConnectorUpsertPayload;

// A command before it has an origin, index or time. GlobalState adds those to all records at once,
// so they share one timestamp.
struct Candidate {
  raft::CommandType Type;
  std::string Payload;
};

template <typename P>
Candidate Make(raft::CommandType type, const P& p) {
  return {type, raft::EncodePayload(p)};
}

// The connectors as their upserts, in id order; which node polls each is every cluster's own
// choice and stays behind.
Result<std::vector<ConnectorUpsertPayload>> ReadConnectors(const Context& ctx, db::Database& db) {
  auto rows = connectors::registry::NewRepository(db)->List(ctx);
  if (!rows) return Fail(rows.error());
  std::vector<ConnectorUpsertPayload> out;
  for (const connectors::registry::Connector& c : *rows) {
    out.push_back(connectors::registry::UpsertPayload(c));
    out.back().PollerNode.clear();
  }
  return out;
}

// The value of a configuration key; none when empty or unreadable.
std::optional<std::string> ConfigValue(const Context& ctx, db::Database& db,
                                       const std::string& key) {
  auto v = raft::LookupClusterConfig(ctx, db, key);
  // A failed lookup looks the same as an unset key, so callers leave the key out and never send an
  // empty value.
  if (!v || v->empty()) return std::nullopt;
  return *v;
}

}  // namespace

bool IsNoSuchTable(const Error& err) {
  const std::string& m = err.Message();
  // Judged by message text: SQLite says "no such table", PostgreSQL says that a relation "does not
  // exist".
  return strings::Contains(m, "no such table") || strings::Contains(m, "does not exist");
}

Result<std::vector<Envelope>> GlobalState(const Context& ctx, db::Database* db,
                                          const SecretCodec& codec, const std::string& cluster_id,
                                          const std::string& node_id) {
  if (db == nullptr) return Failf("no database");
  std::vector<Candidate> records;

  // Every live account, in id order.
  auto users = auth::users::NewUserRepository(*db)->List(ctx, 0, -1);
  if (!users) return Fail(users.error());
  for (const auth::users::User& u : *users) {
    // Each account yields two records, so 3 accounts give 6. The upsert comes first, so a receiver
    // working in order has the account before its password change.
    records.push_back(
        Make(kUserUpsert, auth::users::UserUpsertPayload{
                              .Email = u.Email, .PasswordHash = u.PasswordHash, .Role = u.Role}));
    records.push_back(
        Make(kUserPasswordChange, auth::users::UserPasswordChangePayload{u.Email, u.PasswordHash}));
  }

  auto passkeys = auth::users::AllPasskeys(ctx, *db);
  if (passkeys) {
    for (const auth::users::Passkey& p : *passkeys) {
      records.push_back(Make(kPasskeyUpsert, auth::users::PasskeyUpsertPayload{p}));
    }
  } else if (!IsNoSuchTable(passkeys.error())) {
    return Fail(passkeys.error());
  }

  auto connectors = ReadConnectors(ctx, *db);
  if (!connectors) return Fail(connectors.error());
  for (auto& c : *connectors) {
    if (!connectors::registry::IsSharedConnectorType(c.Type)) continue;
    auto transit = codec.ConnectorOut(c.SecretEnc.bytes);
    if (!transit) continue;  // a secret this cluster cannot open is not shared
    // The stored form of the secret is replaced by what the codec returned, so the record carries
    // the transit form only.
    c.SecretEnc.bytes = std::move(*transit);
    records.push_back(Make(kConnectorUpsert, c));
  }

  auto blocks = gateway::SharedBlocks(*db);
  if (blocks) {
    // Blocks follow the rule of the passkeys: a missing table means none, any other error ends the
    // call.
    for (const auto& b : *blocks) records.push_back(Make(kGatewayBlockUpsert, b));
  } else if (!IsNoSuchTable(blocks.error())) {
    return Fail(blocks.error());
  }

  for (const char* key : {"gateway_autoblock_exempt", "app_moves"}) {
    if (auto v = ConfigValue(ctx, *db, key)) {
      records.push_back(Make(kConfigSet, raft::ConfigSetPayload{key, *v}));
    }
  }

  std::vector<Envelope> out;
  auto now = std::chrono::system_clock::now();
  for (std::size_t i = 0; i < records.size(); ++i) {
    // These records come from tables and have no log index, so one is made from their position and
    // the common time. The position tells apart records of the same call.
    out.push_back(Envelope{.OriginIndex = SynthIndex(i, now),
                           .OriginClusterID = cluster_id,
                           .OriginNodeID = node_id,
                           .Timestamp = now,
                           .Type = records[i].Type,
                           .Payload = std::move(records[i].Payload)});
  }
  return out;
}

Result<MirrorState> BuildMirrorState(const Context& ctx, db::Database* db,
                                     const std::string& site_id) {
  if (db == nullptr) return Failf("no database");
  std::vector<Candidate> candidates;
  auto connectors = ReadConnectors(ctx, *db);
  if (!connectors) return Fail(connectors.error());
  for (auto& c : *connectors) {
    // The mirror drops the secret altogether where GlobalState recodes it. Nor is there a check
    // for shared types here: every connector becomes a candidate.
    c.SecretEnc.bytes.clear();
    candidates.push_back(Make(kConnectorUpsert, c));
  }
  // From here on a failed read only leaves its section out. Past the null check, the connectors
  // are the one source whose error fails the build.
  if (auto routes = gateway::MirroredRoutes(*db)) {
    for (const auto& r : *routes) candidates.push_back({kGatewayRouteUpsert, r.dump()});
  }
  if (auto pending = hosts::MirroredPendingChanges(*db)) {
    for (const auto& r : *pending) candidates.push_back({kHostPendingUpsert, r.dump()});
  }
  if (auto peers = raft::ListPeerAdvertises(ctx, *db)) {
    for (const auto& p : *peers) {
      // Only the site's own nodes are described; advertisements stored for other clusters are
      // passed over.
      if (p.ClusterID != site_id) continue;
      candidates.push_back(
          Make(kPeerNodeAdvertise, raft::PeerNodeAdvertisePayload{.ClusterID = p.ClusterID,
                                                                  .NodeID = p.NodeID,
                                                                  .URL = p.URL,
                                                                  .Capabilities = p.Capabilities}));
    }
  }
  for (const char* key : {"gateway_config", "gateway_autoblock"}) {
    if (auto v = ConfigValue(ctx, *db, key)) {
      candidates.push_back(Make(kConfigSet, raft::ConfigSetPayload{key, *v}));
    }
  }

  MirrorState state{.SiteID = site_id};
  for (auto& c : candidates) {
    // Everything gathered above is only a candidate. The class is judged on payload as well as
    // type, and whatever is not site state is left out here.
    if (FederationClassOf(c.Type, c.Payload) != raft::FederationClass::kSite) continue;
    auto [kept, ok] =
        PrepareOutbound(SecretCodec{}, Envelope{.Type = c.Type, .Payload = c.Payload});
    if (!ok) continue;
    raft::MirrorSnapshotEntry e{.Type = kept.Type};
    try {
      // The snapshot nests payloads as JSON values, not as strings, so each is parsed back. Text
      // that does not parse costs only its own entry.
      e.Payload = nlohmann::ordered_json::parse(kept.Payload);
    } catch (const std::exception&) {
      continue;
    }
    state.Entries.push_back(std::move(e));
  }
  return state;
}

Result<Envelope> MirrorSnapshotEnvelope(const Context& ctx, db::Database* db,
                                        const std::string& site_id) {
  auto state = BuildMirrorState(ctx, db, site_id);
  if (!state) return Fail(state.error());
  raft::MirrorSnapshotPayload p{.SiteID = site_id, .Entries = std::move(state->Entries)};
  auto now = std::chrono::system_clock::now();
  // A snapshot is one envelope at position 0, so only the time can set its index apart from the
  // next one's. OriginNodeID stays empty. A site with nothing to mirror still yields an envelope,
  // with no entries.
  return Envelope{.OriginIndex = SynthIndex(0, now),
                  .OriginClusterID = site_id,
                  .Timestamp = now,
                  .Type = kMirrorSnapshot,
                  .Payload = raft::EncodePayload(p)};
}

}  // namespace keldra::cluster::bridge

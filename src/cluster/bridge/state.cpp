#include "cluster/bridge/state.h"

#include <algorithm>
#include <optional>

#include "auth/users/commands.h"
#include "cluster/bridge/codec.h"
#include "cluster/raft/cluster_tables.h"
#include "cluster/raft/command_types.h"
#include "cluster/raft/config_store.h"
#include "cluster/raft/federation.h"
#include "connectors/registry/commands.h"
#include "lib/base/strings.h"
#include "lib/crypto/base64.h"
#include "lib/db/row.h"

namespace keldra::cluster::bridge {

namespace {

using namespace raft::command;
using connectors::registry::ConnectorUpsertPayload;

struct Candidate {
  raft::CommandType Type;
  std::string Payload;
};

template <typename P>
Candidate Make(raft::CommandType type, const P& p) {
  return {type, raft::EncodePayload(p)};
}

// A value of a row as JSON, whatever type the driver reports.
nlohmann::ordered_json CellJSON(const soci::row& r, std::size_t i) {
  if (r.get_indicator(i) != soci::i_ok) return nullptr;
  switch (r.get_properties(i).get_data_type()) {
    case soci::dt_integer:
      return r.get<int>(i);
    case soci::dt_long_long:
      return r.get<long long>(i);
    case soci::dt_unsigned_long_long:
      return r.get<unsigned long long>(i);
    case soci::dt_double:
      return r.get<double>(i);
    default:
      return db::OptText(r, i, r.get_properties(i).get_name()).value_or("");
  }
}

// Every row of a table as an object keyed by column name, minus the dropped columns.
Result<std::vector<nlohmann::ordered_json>> GenericRows(db::Database& db, const std::string& table,
                                                        const std::vector<std::string>& drop) {
  return db.Read([&](db::Session& s) -> Result<std::vector<nlohmann::ordered_json>> {
    std::vector<nlohmann::ordered_json> out;
    // The table name is one of this file's constants, never outside input.
    soci::rowset<soci::row> rows = (s.Sql().prepare << "SELECT * FROM " + table);
    for (const auto& r : rows) {
      nlohmann::ordered_json j = nlohmann::ordered_json::object();
      for (std::size_t i = 0; i < r.size(); ++i) {
        std::string name = r.get_properties(i).get_name();
        if (std::find(drop.begin(), drop.end(), name) != drop.end()) continue;
        j[name] = CellJSON(r, i);
      }
      out.push_back(std::move(j));
    }
    return out;
  });
}

Result<std::vector<ConnectorUpsertPayload>> ReadConnectors(db::Database& db) {
  return db.Read([&](db::Session& s) -> Result<std::vector<ConnectorUpsertPayload>> {
    std::vector<ConnectorUpsertPayload> out;
    soci::rowset<soci::row> rows =
        (s.Sql().prepare << "SELECT type, endpoint, token_id, secret_enc, skip_tls_verify, "
                            "fingerprint, config, enabled FROM connectors ORDER BY id");
    for (const auto& r : rows) {
      ConnectorUpsertPayload p;
      p.Type = db::OptText(r, 0, "type").value_or("");
      p.Endpoint = db::OptText(r, 1, "endpoint").value_or("");
      p.TokenID = db::OptText(r, 2, "token_id").value_or("");
      if (auto sealed = db::OptText(r, 3, "secret_enc"); sealed && !sealed->empty()) {
        auto raw = crypto::Base64Decode(*sealed);
        if (raw) p.SecretEnc.bytes = std::move(*raw);
      }
      p.SkipTLSVerify = db::Bool(r, "skip_tls_verify");
      p.Fingerprint = db::OptText(r, 5, "fingerprint").value_or("");
      p.Config = db::OptText(r, 6, "config").value_or("");
      p.Enabled = db::Bool(r, "enabled");
      out.push_back(std::move(p));
    }
    return out;
  });
}

// The value of a configuration key; none when empty or unreadable.
std::optional<std::string> ConfigValue(const Context& ctx, db::Database& db,
                                       const std::string& key) {
  auto v = raft::LookupClusterConfig(ctx, db, key);
  if (!v || v->empty()) return std::nullopt;
  return *v;
}

}  // namespace

bool IsNoSuchTable(const Error& err) {
  const std::string& m = err.Message();
  return strings::Contains(m, "no such table") || strings::Contains(m, "does not exist");
}

Result<std::vector<Envelope>> GlobalState(const Context& ctx, db::Database* db,
                                          const SecretCodec& codec, const std::string& cluster_id,
                                          const std::string& node_id) {
  if (db == nullptr) return Failf("no database");
  std::vector<Candidate> records;

  auto users = db->Read([&](db::Session& s) -> Result<std::vector<Candidate>> {
    std::vector<Candidate> out;
    soci::rowset<soci::row> rows =
        (s.Sql().prepare << "SELECT email, password_hash, role FROM user_accounts WHERE "
                            "deleted_at IS NULL ORDER BY id");
    for (const auto& r : rows) {
      auth::users::UserUpsertPayload u{
          .Email = db::OptText(r, 0, "email").value_or(""),
          .PasswordHash = db::OptText(r, 1, "password_hash").value_or(""),
          .Role = db::OptText(r, 2, "role").value_or("")};
      out.push_back(Make(kUserUpsert, u));
      out.push_back(Make(kUserPasswordChange,
                         auth::users::UserPasswordChangePayload{u.Email, u.PasswordHash}));
    }
    return out;
  });
  if (!users) return Fail(users.error());
  records.insert(records.end(), users->begin(), users->end());

  auto passkeys = db->Read([&](db::Session& s) -> Result<std::vector<Candidate>> {
    std::vector<Candidate> out;
    soci::rowset<soci::row> rows =
        (s.Sql().prepare << "SELECT credential_id, user_email, user_handle, credential, name, "
                            "rp_id, created_at, last_used_at FROM user_passkeys ORDER BY id");
    for (const auto& r : rows) {
      auth::users::PasskeyUpsertPayload p{
          auth::users::Passkey{.CredentialID = db::OptText(r, 0, "credential_id").value_or(""),
                               .UserEmail = db::OptText(r, 1, "user_email").value_or(""),
                               .UserHandle = db::OptText(r, 2, "user_handle").value_or(""),
                               .Credential = db::OptText(r, 3, "credential").value_or(""),
                               .Name = db::OptText(r, 4, "name").value_or(""),
                               .RPID = db::OptText(r, 5, "rp_id").value_or(""),
                               .CreatedAt = db::Time(r, "created_at"),
                               .LastUsedAt = db::Time(r, "last_used_at")}};
      out.push_back(Make(kPasskeyUpsert, p));
    }
    return out;
  });
  if (passkeys) {
    records.insert(records.end(), passkeys->begin(), passkeys->end());
  } else if (!IsNoSuchTable(passkeys.error())) {
    return Fail(passkeys.error());
  }

  auto connectors = ReadConnectors(*db);
  if (!connectors) return Fail(connectors.error());
  for (auto& c : *connectors) {
    if (!connectors::registry::IsSharedConnectorType(c.Type)) continue;
    auto transit = codec.ConnectorOut(c.SecretEnc.bytes);
    if (!transit) continue;  // a secret this cluster cannot open is not shared
    c.SecretEnc.bytes = std::move(*transit);
    records.push_back(Make(kConnectorUpsert, c));
  }

  auto blocks = db->Read([&](db::Session& s) -> Result<std::vector<Candidate>> {
    std::vector<Candidate> out;
    soci::rowset<soci::row> rows =
        (s.Sql().prepare << "SELECT block_id, cidr, reason, source, created_by, expires_at "
                            "FROM gateway_blocks");
    for (const auto& r : rows) {
      raft::GatewayBlockUpsertPayload b{.BlockID = db::OptText(r, 0, "block_id").value_or(""),
                                        .CIDR = db::OptText(r, 1, "cidr").value_or(""),
                                        .Reason = db::OptText(r, 2, "reason").value_or(""),
                                        .Source = db::OptText(r, 3, "source").value_or(""),
                                        .CreatedBy = db::OptText(r, 4, "created_by").value_or(""),
                                        .ExpiresAt = db::OptTime(r, "expires_at")};
      if (raft::CIDRIsPublic(b.CIDR)) out.push_back(Make(kGatewayBlockUpsert, b));
    }
    return out;
  });
  if (blocks) {
    records.insert(records.end(), blocks->begin(), blocks->end());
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
  auto connectors = ReadConnectors(*db);
  if (!connectors) return Fail(connectors.error());
  for (auto& c : *connectors) {
    c.SecretEnc.bytes.clear();
    candidates.push_back(Make(kConnectorUpsert, c));
  }
  if (auto routes = GenericRows(*db, "gateway_routes", {"id", "created_at", "updated_at"})) {
    for (const auto& r : *routes) candidates.push_back({kGatewayRouteUpsert, r.dump()});
  }
  if (auto pending = GenericRows(*db, "host_pending_changes", {"id"})) {
    for (const auto& r : *pending) candidates.push_back({kHostPendingUpsert, r.dump()});
  }
  if (auto peers = raft::ListPeerAdvertises(ctx, *db)) {
    for (const auto& p : *peers) {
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
    if (FederationClassOf(c.Type, c.Payload) != raft::FederationClass::kSite) continue;
    auto [kept, ok] =
        PrepareOutbound(SecretCodec{}, Envelope{.Type = c.Type, .Payload = c.Payload});
    if (!ok) continue;
    raft::MirrorSnapshotEntry e{.Type = kept.Type};
    try {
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
  return Envelope{.OriginIndex = SynthIndex(0, now),
                  .OriginClusterID = site_id,
                  .Timestamp = now,
                  .Type = kMirrorSnapshot,
                  .Payload = raft::EncodePayload(p)};
}

}  // namespace keldra::cluster::bridge

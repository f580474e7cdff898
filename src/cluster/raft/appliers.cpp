#include "cluster/raft/appliers.h"

#include "cluster/raft/bridge_appliers.h"
#include "cluster/raft/command_types.h"
#include "cluster/raft/config_store.h"
#include "cluster/raft/federation.h"
#include "cluster/raft/payloads.h"
#include "lib/base/strings.h"
#include "lib/db/sql.h"
#include "lib/db/time.h"
#include "platform/secretbox/secretbox.h"

namespace keldra::cluster::raft {

using namespace std::chrono_literals;

namespace {

// Appliers bound their own database work, not the submitter's; a host removal may purge long
// metric histories.
constexpr auto kApplyBudget = 10s;
constexpr auto kHostDeleteBudget = 120s;

constexpr std::string_view kJWTSecretKey = "jwt_secret";
constexpr std::string_view kRefreshSecretKey = "refresh_secret";

using ApplyFn = std::function<keldra::Status(const Context& ctx, const Command& cmd)>;

// The common first steps: decode the record (an empty payload is refused), check what it
// requires, and work under a budget of the applier's own.
template <typename P, typename Fn>
CommandApplier Typed(const AppliersDeps& deps, Fn fn,
                     std::chrono::nanoseconds budget = kApplyBudget) {
  return [clock = deps.Clock, fn = std::move(fn), budget](std::uint64_t,
                                                          const Command& cmd) -> keldra::Status {
    auto p = DecodePayload<P>(cmd.Payload);
    if (!p) return Fail(p.error());
    if constexpr (requires { Check(*p); }) {
      if (auto st = Check(*p); !st) return st;
    }
    if (clock != nullptr) clock->Set(cmd.Timestamp);
    auto [ctx, cancel] = WithTimeout(Context::Background(), budget);
    return fn(ctx, cmd, *p);
  };
}

// The cluster a command came from when that is another one; empty for this cluster's own.
std::string RemoteOrigin(const AppliersDeps& deps, const Command& cmd) {
  if (cmd.OriginClusterID.empty() || cmd.OriginClusterID == deps.ClusterID) return "";
  return cmd.OriginClusterID;
}

hosts::HostInfo ToHostInfo(const struct HostUpsertPayload& p, std::string origin) {
  hosts::HostInfo info;
  info.OriginCluster = std::move(origin);
  info.Name = p.Name;
  info.MacAddress = p.MacAddress;
  info.IPv4 = p.IPv4;
  info.OS = p.OS;
  info.Platform = p.Platform;
  info.PlatformFamily = p.PlatformFamily;
  info.PlatformVersion = p.PlatformVersion;
  info.KernelVersion = p.KernelVersion;
  info.VirtualizationSystem = p.VirtualizationSystem;
  info.VirtualizationRole = p.VirtualizationRole;
  info.HostID = p.HostID;
  info.HardwareUUID = p.HardwareUUID;
  info.BootTime = p.BootTime;
  return info;
}

void RegisterHostAppliers(std::map<CommandType, CommandApplier>& table, const AppliersDeps& d) {
  auto* repo = d.HostRepo;
  table[command::kHostUpsert] = Typed<struct HostUpsertPayload>(
      d,
      [d, repo](const Context& ctx, const Command& cmd,
                const struct HostUpsertPayload& p) -> keldra::Status {
        std::string origin = RemoteOrigin(d, cmd);
        if (!origin.empty()) {
          // Another cluster never takes over this node's own machine.
          auto found = repo->GetHostByMacAddress(ctx, p.MacAddress);
          if (found && found->ID == 1) return Ok();
        }
        auto st = repo->UpsertHost(ctx, ToHostInfo(p, origin));
        return st ? Ok() : Fail(st.error());
      });
  table[command::kConnectorHostUpsert] = Typed<ConnectorHostUpsertPayload>(
      d,
      [d, repo](const Context& ctx, const Command& cmd,
                const ConnectorHostUpsertPayload& p) -> keldra::Status {
        hosts::ConnectorHostInfo info;
        static_cast<hosts::HostInfo&>(info) = ToHostInfo(p.Host, RemoteOrigin(d, cmd));
        info.HostType = p.HostType;
        info.ParentMAC = p.ParentMAC;
        info.ExternalID = p.ExternalID;
        info.GuestStatus = p.GuestStatus;
        auto st = repo->UpsertConnectorHost(ctx, info);
        return st ? Ok() : Fail(st.error());
      });
  table[command::kHostDelete] = Typed<HostDeletePayload>(
      d,
      [repo](const Context& ctx, const Command&, const HostDeletePayload& p) -> keldra::Status {
        if (p.HostMAC.empty()) return Ok();
        auto host = repo->GetHostByMacAddress(ctx, p.HostMAC);
        if (!host) {
          if (host.error().Is(db::kErrRecordNotFound)) return Ok();
          return Fail(host.error());
        }
        if (host->ID == 1) return Ok();
        return repo->DeleteHostCascade(ctx, host->ID);
      },
      kHostDeleteBudget);
  table[command::kHostLastSeen] = Typed<HostLastSeenPayload>(
      d,
      [repo](const Context& ctx, const Command&, const HostLastSeenPayload& p) -> keldra::Status {
        if (auto st = repo->UpdateLastSeenAndAgentSession(ctx, p.HostID, p.LastSeen,
                                                          p.AgentSessionStartedAt);
            !st) {
          return st;
        }
        if (p.Name.empty() && p.IPv4.empty()) return Ok();
        return repo->UpdateHostLabelsFromAgentPush(ctx, p.HostID, p.Name, p.IPv4);
      });
  table[command::kHostPendingUpsert] = Typed<struct HostPendingUpsertPayload>(
      d,
      [repo](const Context& ctx, const Command&,
             const struct HostPendingUpsertPayload& p) -> keldra::Status {
        hosts::HostPendingChange c;
        c.ChangeID = p.ChangeID;
        c.HostMAC = p.HostMAC;
        c.HostName = p.HostName;
        c.Source = p.Source;
        if (!p.Changes.is_null()) c.Changes = p.Changes.dump();
        c.Fingerprint = p.Fingerprint;
        c.Status = p.Status;
        return repo->UpsertPendingChange(ctx, c);
      });
  table[command::kHostPendingDelete] = Typed<HostPendingDeletePayload>(
      d,
      [repo](const Context& ctx, const Command&,
             const HostPendingDeletePayload& p) -> keldra::Status {
        return p.ChangeID.empty() ? Ok() : repo->DeletePendingChange(ctx, p.ChangeID);
      });
  table[command::kHostPendingApply] = Typed<HostPendingApplyPayload>(
      d,
      [repo](const Context& ctx, const Command&,
             const HostPendingApplyPayload& p) -> keldra::Status {
        return p.ChangeID.empty() ? Ok() : repo->ApplyPendingChange(ctx, p.ChangeID);
      });
}

void RegisterAccountAppliers(std::map<CommandType, CommandApplier>& table, const AppliersDeps& d) {
  auto* users = d.UserRepo;
  auto* tokens = d.RefreshTokenRepo;
  auto* passkeys = d.PasskeyRepo;
  table[command::kUserUpsert] =
      Typed<UserUpsertPayload>(d,
                               [users, d](const Context& ctx, const Command& cmd,
                                          const UserUpsertPayload& p) -> keldra::Status {
                                 auto found = users->FindByEmail(ctx, p.Email);
                                 if (!found) return Fail(found.error());
                                 if (*found) {
                                   // The password and id of an existing account change only through
                                   // their own commands.
                                   if (p.Role.empty() || p.Role == (*found)->Role) return Ok();
                                   return users->UpdateRole(ctx, (*found)->ID, p.Role);
                                 }
                                 if (p.PasswordHash.empty()) return Ok();
                                 auth::users::User u;
                                 // Another cluster's account ids are its own numbering: here
                                 // the id may belong to someone else.
                                 if (RemoteOrigin(d, cmd).empty()) {
                                   u.ID = static_cast<auth::users::AccountID>(p.ID);
                                 }
                                 u.Email = p.Email;
                                 u.PasswordHash = p.PasswordHash;
                                 u.Role = p.Role;
                                 u.CreatedAt = cmd.Timestamp;
                                 u.UpdatedAt = cmd.Timestamp;
                                 return users->Create(ctx, u);
                               });
  table[command::kUserPasswordChange] = Typed<UserPasswordChangePayload>(
      d,
      [users](const Context& ctx, const Command&,
              const UserPasswordChangePayload& p) -> keldra::Status {
        auto found = users->FindByEmail(ctx, p.Email);
        if (!found) return Fail(found.error());
        if (!*found || (*found)->PasswordHash == p.PasswordHash) return Ok();
        return users->UpdatePassword(ctx, (*found)->ID, p.PasswordHash);
      });
  table[command::kUserDelete] = Typed<UserDeletePayload>(
      d,
      [users, d](const Context& ctx, const Command& cmd,
                 const UserDeletePayload& p) -> keldra::Status {
        if (!p.Email.empty()) {
          auto found = users->FindByEmail(ctx, p.Email);
          if (!found) return Fail(found.error());
          if (!*found) return Ok();
          return users->Delete(ctx, (*found)->ID);
        }
        // An id alone names an account only in the cluster that numbered it.
        if (p.UserID != 0 && RemoteOrigin(d, cmd).empty()) {
          return users->Delete(ctx, static_cast<auth::users::AccountID>(p.UserID));
        }
        return Ok();
      });
  table[command::kRefreshTokenIssue] = Typed<RefreshTokenIssuePayload>(
      d,
      [tokens](const Context& ctx, const Command& cmd,
               const RefreshTokenIssuePayload& p) -> keldra::Status {
        auth::users::RefreshToken t;
        t.UserID = static_cast<auth::users::AccountID>(p.UserID);
        t.JTI = p.JTI;
        t.TokenHash = p.TokenHash;
        t.ExpiresAt = p.ExpiresAt;
        t.CreatedAt = p.CreatedAt == TimePoint{} ? cmd.Timestamp : p.CreatedAt;
        return tokens->Create(ctx, t);
      });
  table[command::kRefreshTokenRevoke] = Typed<RefreshTokenRevokePayload>(
      d,
      [tokens](const Context& ctx, const Command&,
               const RefreshTokenRevokePayload& p) -> keldra::Status {
        if (!p.JTI.empty()) return tokens->RevokeByJTI(ctx, p.JTI);
        return tokens->RevokeAllByUserID(ctx, static_cast<auth::users::AccountID>(p.UserID));
      });
  table[command::kPasskeyUpsert] =
      Typed<PasskeyUpsertPayload>(d,
                                  [passkeys](const Context& ctx, const Command&,
                                             const PasskeyUpsertPayload& p) -> keldra::Status {
                                    if (passkeys == nullptr || p.CredentialID.empty()) return Ok();
                                    auth::users::Passkey k;
                                    k.CredentialID = p.CredentialID;
                                    k.UserEmail = p.UserEmail;
                                    k.UserHandle = p.UserHandle;
                                    k.Credential = p.Credential;
                                    k.Name = p.Name;
                                    k.RPID = p.RPID;
                                    k.CreatedAt = p.CreatedAt;
                                    k.LastUsedAt = p.LastUsedAt;
                                    return passkeys->Upsert(ctx, k);
                                  });
  table[command::kPasskeyDelete] =
      Typed<PasskeyDeletePayload>(d,
                                  [passkeys](const Context& ctx, const Command&,
                                             const PasskeyDeletePayload& p) -> keldra::Status {
                                    if (passkeys == nullptr || p.CredentialID.empty()) return Ok();
                                    return passkeys->Delete(ctx, p.CredentialID);
                                  });
}

keldra::Status WritePeerAdvertise(db::Database& db, const Command& cmd,
                                  const PeerNodeAdvertisePayload& p) {
  static const std::string kUpsert = db::UpsertSQL(
      "peer_node_advertise", {"cluster_id", "node_id", "url", "capabilities", "updated_at"},
      {"cluster_id", "node_id"}, {"url", "capabilities", "updated_at"});
  return db.With([&](db::Session& s) -> keldra::Status {
    std::string c = p.ClusterID, n = p.NodeID, u = p.URL;
    std::string caps = strings::Join(p.Capabilities, ",");
    long long at = db::StoredTime(cmd.Timestamp);
    s.Sql() << kUpsert, soci::use(c, "cluster_id"), soci::use(n, "node_id"), soci::use(u, "url"),
        soci::use(caps, "capabilities"), soci::use(at, "updated_at");
    if (!u.empty()) {
      // One row per URL: the node that advertised it last holds it. Failing to drop a stale row
      // costs nothing the next advertisement does not mend.
      try {
        s.Sql() << "DELETE FROM peer_node_advertise WHERE url = :u AND NOT (cluster_id = :c AND "
                   "node_id = :n)",
            soci::use(u, "u"), soci::use(c, "c"), soci::use(n, "n");
      } catch (const std::exception&) {
      }
    }
    return Ok();
  });
}

// The cluster's own tables, written directly.
void RegisterClusterAppliers(std::map<CommandType, CommandApplier>& table, const AppliersDeps& d) {
  auto* db = d.DB;
  table[command::kConfigSet] = Typed<ConfigSetPayload>(
      d, [db](const Context& ctx, const Command& cmd, const ConfigSetPayload& p) -> keldra::Status {
        return UpsertClusterConfig(ctx, *db, p.Key, p.Value, cmd.Timestamp);
      });
  table[command::kAuthSecretSet] = Typed<AuthSecretSetPayload>(
      d,
      [db, secret = d.ClusterSecret](const Context& ctx, const Command& cmd,
                                     const AuthSecretSetPayload& p) -> keldra::Status {
        std::string key = secret ? secret() : "";
        if (key.empty()) {
          return Failf("raft: no cluster secret to seal the token signing secrets with");
        }
        for (const auto& [name, value] : {std::pair{kJWTSecretKey, &p.JWTSecret},
                                          std::pair{kRefreshSecretKey, &p.RefreshSecret}}) {
          auto sealed = platform::secretbox::Seal(kPurposeClusterTokenSecrets, key, *value);
          if (!sealed) return Fail(Wrap("raft: seal token secret", sealed.error()));
          if (auto st = UpsertClusterConfig(ctx, *db, std::string(name), *sealed, cmd.Timestamp);
              !st) {
            return st;
          }
        }
        return Ok();
      });
  table[command::kPeerNodeAdvertise] =
      Typed<PeerNodeAdvertisePayload>(d,
                                      [db](const Context& ctx, const Command& cmd,
                                           const PeerNodeAdvertisePayload& p) -> keldra::Status {
                                        if (auto st = ctx.Err(); !st) return st;
                                        return WritePeerAdvertise(*db, cmd, p);
                                      });
  table[command::kPeerNodeRemove] = Typed<PeerNodeRemovePayload>(
      d,
      [db](const Context& ctx, const Command&, const PeerNodeRemovePayload& p) -> keldra::Status {
        if (auto st = ctx.Err(); !st) return st;
        return db->With([&](db::Session& s) -> keldra::Status {
          std::string c = p.ClusterID, n = p.NodeID;
          s.Sql() << "DELETE FROM peer_node_advertise WHERE cluster_id = :c AND node_id = :n",
              soci::use(c, "c"), soci::use(n, "n");
          return Ok();
        });
      });
  table[command::kJoinTokenIssue] = Typed<JoinTokenIssuePayload>(
      d,
      [db](const Context& ctx, const Command& cmd,
           const JoinTokenIssuePayload& p) -> keldra::Status {
        if (auto st = ctx.Err(); !st) return st;
        static const std::string kInsert = db::InsertSQL(
            "cluster_join_tokens", {"token_hash", "expires_at", "created_by", "created_at"});
        return db->With([&](db::Session& s) -> keldra::Status {
          std::string h = p.TokenHash;
          long long expires = db::StoredTime(p.ExpiresAt), at = db::StoredTime(cmd.Timestamp);
          long long by = static_cast<long long>(p.CreatedBy);
          s.Sql() << kInsert, soci::use(h, "token_hash"), soci::use(expires, "expires_at"),
              soci::use(by, "created_by"), soci::use(at, "created_at");
          return Ok();
        });
      });
  table[command::kJoinTokenConsume] = Typed<JoinTokenConsumePayload>(
      d,
      [db](const Context& ctx, const Command& cmd,
           const JoinTokenConsumePayload& p) -> keldra::Status {
        if (auto st = ctx.Err(); !st) return st;
        return db->With([&](db::Session& s) -> keldra::Status {
          std::string h = p.TokenHash, id = p.ByNodeID, addr = p.ByNodeAddr;
          long long at = db::StoredTime(cmd.Timestamp);
          // The first consumer stays recorded.
          s.Sql() << "UPDATE cluster_join_tokens SET consumed_at = :at, by_node_id = :id, "
                     "by_node_addr = :addr WHERE token_hash = :h AND consumed_at IS NULL",
              soci::use(at, "at"), soci::use(id, "id"), soci::use(addr, "addr"), soci::use(h, "h");
          return Ok();
        });
      });
}

void RegisterConnectorAppliers(std::map<CommandType, CommandApplier>& table,
                               const AppliersDeps& d) {
  auto* connectors = d.ConnectorRepo;
  auto* hosts = d.HostRepo;
  table[command::kConnectorUpsert] = Typed<ConnectorUpsertPayload>(
      d,
      [d, connectors](const Context& ctx, const Command& cmd,
                      const ConnectorUpsertPayload& p) -> keldra::Status {
        if (connectors == nullptr) return Ok();
        ConnectorStore::Connector c{.Type = p.Type,
                                    .Endpoint = p.Endpoint,
                                    .TokenID = p.TokenID,
                                    .SecretEnc = p.SecretEnc.bytes,
                                    .SkipTLSVerify = p.SkipTLSVerify,
                                    .Fingerprint = p.Fingerprint,
                                    .Config = p.Config,
                                    .Enabled = p.Enabled,
                                    .PollerNode = p.PollerNode};
        if (!RemoteOrigin(d, cmd).empty()) {
          // Another cluster's choice of polling node means nothing here.
          auto local = connectors->PollerNode(ctx, p.Fingerprint);
          c.PollerNode = local ? *local : "";
        }
        return connectors->Upsert(ctx, c);
      });
  table[command::kConnectorDelete] = Typed<ConnectorDeletePayload>(
      d,
      [connectors, hosts, d](const Context& ctx, const Command&,
                             const ConnectorDeletePayload& p) -> keldra::Status {
        if (connectors == nullptr) return Ok();
        if (auto st = connectors->DeleteByFingerprint(ctx, p.Fingerprint); !st) return st;
        if (IsSharedConnectorType(p.Type)) {
          // Sites may have shipped it before it became shared; no mirror keeps a stale copy.
          if (auto st = DropSharedConnectorMirror(ctx, d.DB, p.Type, p.Fingerprint);
              !st && d.Logger != nullptr) {
            d.Logger->Warn("raft: mirror update failed", {{"error", st.error()}});
          }
        }
        if (hosts == nullptr) return Ok();
        return hosts->UnlinkConnectorHosts(ctx, p.Type + ":" + p.Fingerprint + "/", p.RemoveHosts);
      });
}

// The gateway's commands are checked like every other and accepted without writing until the
// gateway's tables exist on this release.
template <typename P>
CommandApplier GatewayPending(const AppliersDeps& d) {
  return Typed<P>(d,
                  [](const Context&, const Command&, const P&) -> keldra::Status { return Ok(); });
}

}  // namespace

void RegisterAppliers(FSM* fsm, const AppliersDeps& deps) {
  if (fsm == nullptr) return;
  std::map<CommandType, CommandApplier> table;
  if (deps.HostRepo != nullptr) RegisterHostAppliers(table, deps);
  if (deps.UserRepo != nullptr && deps.RefreshTokenRepo != nullptr) {
    RegisterAccountAppliers(table, deps);
  }
  if (deps.DB != nullptr) RegisterClusterAppliers(table, deps);
  RegisterConnectorAppliers(table, deps);
  if (deps.IngestMetricBatch) {
    table[command::kMetricBatch] = [deps](std::uint64_t, const Command& cmd) -> keldra::Status {
      auto [ctx, cancel] = WithTimeout(Context::Background(), kApplyBudget);
      return deps.IngestMetricBatch(ctx, cmd.Payload, RemoteOrigin(deps, cmd));
    };
  }
  table[command::kGatewayRouteUpsert] = GatewayPending<GatewayRouteUpsertPayload>(deps);
  table[command::kGatewayRouteDelete] = GatewayPending<GatewayRouteDeletePayload>(deps);
  table[command::kGatewayRouteNetBirdState] = GatewayPending<GatewayRouteNetBirdStatePayload>(deps);
  table[command::kGatewayBlockUpsert] = GatewayPending<GatewayBlockUpsertPayload>(deps);
  table[command::kGatewayBlockDelete] = GatewayPending<GatewayBlockDeletePayload>(deps);
  if (deps.DB != nullptr) table[command::kBridgeAck] = BridgeAckApplier(deps);
  auto dispatch = std::make_shared<const std::map<CommandType, CommandApplier>>(table);
  for (const auto& [type, applier] : *dispatch) fsm->Register(type, RecordGlobal(deps, applier));
  fsm->Register(command::kBridgeEnvelopeBatch, BridgeBatchApplier(deps, dispatch));
  fsm->Register(command::kMirrorSnapshot, MirrorSnapshotApplier(deps));
}

Result<std::string> LookupTokenSecret(const Context& ctx, db::Database& db, const std::string& key,
                                      std::string_view cluster_secret) {
  auto stored = LookupClusterConfig(ctx, db, key);
  if (!stored || stored->empty()) return stored;
  auto opened = platform::secretbox::Open(kPurposeClusterTokenSecrets, cluster_secret, *stored);
  if (!opened) return Fail(Wrap("raft: open " + key, opened.error()));
  return opened;
}

}  // namespace keldra::cluster::raft

/*
 * Turns committed log entries into database writes and prepares the token signing secrets for
 * travel in snapshots. RegisterAppliers collects the subsystems' commands, the cluster's own and
 * the bridge's in one registry, then hands them to the state machine. The token secrets are stored
 * sealed with the cluster secret: the applier seals them, LookupTokenSecret opens them, and the
 * two snapshot rewrites move them to a transit key and back. Appliers may see an entry twice after
 * a restart, so their writes are built to be repeated.
 */
#include "cluster/raft/appliers.h"

#include <map>
#include <optional>

#include "cluster/raft/bridge_appliers.h"
#include "cluster/raft/cluster_tables.h"
#include "cluster/raft/command_types.h"
#include "cluster/raft/config_store.h"
#include "cluster/raft/node_key.h"
#include "cluster/raft/payloads.h"
#include "lib/base/strings.h"
#include "lib/db/sql.h"
#include "lib/db/table_copy.h"
#include "lib/db/time.h"
#include "platform/secretbox/secretbox.h"

namespace keldra::cluster::raft {

namespace {

// These names are the row keys in cluster_config. The applier writes under them and the snapshot
// rewrites find the sealed rows by them, so both sides have to use the same constants.
constexpr std::string_view kJWTSecretKey = "jwt_secret";
constexpr std::string_view kRefreshSecretKey = "refresh_secret";

// The stored capabilities have to be read before the upsert replaces them, because
// KeepPinnedNodeKey merges the new list with the old one.
keldra::Status WritePeerAdvertise(db::Database& db, const Command& cmd,
                                  const PeerNodeAdvertisePayload& p) {
  static const std::string kUpsert = db::UpsertSQL(
      "peer_node_advertise", {"cluster_id", "node_id", "url", "capabilities", "updated_at"},
      {"cluster_id", "node_id"}, {"url", "capabilities", "updated_at"});
  return db.With([&](db::Session& s) -> keldra::Status {
    std::string c = p.ClusterID, n = p.NodeID, u = p.URL;
    std::string stored;
    // Starting as null makes a node with no row yet look the same as one with a NULL column: both
    // give an empty stored list.
    soci::indicator stored_ind = soci::i_null;
    s.Sql()
        << "SELECT capabilities FROM peer_node_advertise WHERE cluster_id = :c AND node_id = :n",
        soci::use(c, "c"), soci::use(n, "n"), soci::into(stored, stored_ind);
    if (stored_ind != soci::i_ok) stored.clear();
    std::string caps = strings::Join(KeepPinnedNodeKey(p.Capabilities, SplitCSV(stored)), ",");
    long long at = db::StoredTime(cmd.Timestamp);
    s.Sql() << kUpsert, soci::use(c, "cluster_id"), soci::use(n, "node_id"), soci::use(u, "url"),
        soci::use(caps, "capabilities"), soci::use(at, "updated_at");
    // An empty URL identifies nobody. Without this check, a node n2 advertising an empty URL would
    // delete the row of a node n1 that had also advertised one. With a real URL that is the
    // intent: if n1 holds it and n2 advertises it, n1's row goes.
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
keldra::Status RegisterClusterAppliers(CommandRegistry& r, const AppliersDeps& deps) {
  // The appliers capture this raw pointer, so the database has to outlive the registry and the
  // state machine they end up in.
  auto* db = deps.DB;
  ApplierEnv d = EnvOf(deps);
  return r.Register({
      {command::kConfigSet,
       Typed<ConfigSetPayload>(d,
                               [db](const Context& ctx, const Command& cmd,
                                    const ConfigSetPayload& p) -> keldra::Status {
                                 // The time comes from the command, not from the local clock, so
                                 // each node that applies the entry stores the same one, and so
                                 // does a second application.
                                 return UpsertClusterConfig(ctx, *db, p.Key, p.Value,
                                                            cmd.Timestamp);
                               })},
      {command::kAuthSecretSet,
       Typed<AuthSecretSetPayload>(
           d,
           [db, secret = deps.ClusterSecret](const Context& ctx, const Command& cmd,
                                             const AuthSecretSetPayload& p) -> keldra::Status {
             // Asked for at each entry, not at registration, so the current secret is used. No
             // callback counts as no secret, and the entry fails before either row is written.
             std::string key = secret ? secret() : "";
             if (key.empty()) {
               return Failf("raft: no cluster secret to seal the token signing secrets with");
             }
             for (const auto& [name, value] : {std::pair{kJWTSecretKey, &p.JWTSecret},
                                               std::pair{kRefreshSecretKey, &p.RefreshSecret}}) {
               // The purpose given here has to match the one used by LookupTokenSecret and the
               // snapshot rewrites, or the value will not open again.
               auto sealed = platform::secretbox::Seal(kPurposeClusterTokenSecrets, key, *value);
               if (!sealed) return Fail(Wrap("raft: seal token secret", sealed.error()));
               if (auto st =
                       UpsertClusterConfig(ctx, *db, std::string(name), *sealed, cmd.Timestamp);
                   !st) {
                 return st;
               }
             }
             return Ok();
           })},
      {command::kPeerNodeAdvertise,
       Typed<PeerNodeAdvertisePayload>(d,
                                       [db](const Context& ctx, const Command& cmd,
                                            const PeerNodeAdvertisePayload& p) -> keldra::Status {
                                         if (auto st = ctx.Err(); !st) return st;
                                         return WritePeerAdvertise(*db, cmd, p);
                                       })},
      {command::kPeerNodeRemove,
       Typed<PeerNodeRemovePayload>(
           d,
           [db](const Context& ctx, const Command&,
                const PeerNodeRemovePayload& p) -> keldra::Status {
             if (auto st = ctx.Err(); !st) return st;
             return db->With([&](db::Session& s) -> keldra::Status {
               std::string c = p.ClusterID, n = p.NodeID;
               // Removing a node that has no row deletes nothing and still succeeds, so the entry
               // can be applied again.
               s.Sql() << "DELETE FROM peer_node_advertise WHERE cluster_id = :c AND node_id = :n",
                   soci::use(c, "c"), soci::use(n, "n");
               return Ok();
             });
           })},
      {command::kJoinTokenIssue,
       Typed<JoinTokenIssuePayload>(
           d,
           [db](const Context& ctx, const Command& cmd,
                const JoinTokenIssuePayload& p) -> keldra::Status {
             if (auto st = ctx.Err(); !st) return st;
             // An entry applied again after a restart finds its token there already: the first
             // issue stands, as it does for a consume.
             static const std::string kInsert = db::UpsertSQL(
                 "cluster_join_tokens", {"token_hash", "expires_at", "created_by", "created_at"},
                 {"token_hash"}, {});
             return db->With([&](db::Session& s) -> keldra::Status {
               std::string h = p.TokenHash;
               long long expires = db::StoredTime(p.ExpiresAt), at = db::StoredTime(cmd.Timestamp);
               long long by = static_cast<long long>(p.CreatedBy);
               s.Sql() << kInsert, soci::use(h, "token_hash"), soci::use(expires, "expires_at"),
                   soci::use(by, "created_by"), soci::use(at, "created_at");
               return Ok();
             });
           })},
      {command::kJoinTokenConsume,
       Typed<JoinTokenConsumePayload>(
           d,
           [db](const Context& ctx, const Command& cmd,
                const JoinTokenConsumePayload& p) -> keldra::Status {
             if (auto st = ctx.Err(); !st) return st;
             // An unknown hash or a token consumed earlier matches no row, and the entry still
             // succeeds. The status therefore does not tell whether this node became the consumer;
             // the row does.
             return db->With([&](db::Session& s) -> keldra::Status {
               std::string h = p.TokenHash, id = p.ByNodeID, addr = p.ByNodeAddr;
               long long at = db::StoredTime(cmd.Timestamp);
               // The first consumer stays recorded.
               s.Sql() << "UPDATE cluster_join_tokens SET consumed_at = :at, by_node_id = :id, "
                          "by_node_addr = :addr WHERE token_hash = :h AND consumed_at IS NULL",
                   soci::use(at, "at"), soci::use(id, "id"), soci::use(addr, "addr"),
                   soci::use(h, "h");
               return Ok();
             });
           })},
  });
}

}  // namespace

ApplierEnv EnvOf(const AppliersDeps& deps) {
  return {.ClusterID = deps.ClusterID, .Clock = deps.Clock, .Logger = deps.Logger};
}

// Everything is gathered in a local registry first, so a failed merge or registration returns
// before the state machine has received a single applier. Without a database, the cluster and
// bridge acknowledgement commands are left out, while the batch and mirror snapshot commands are
// still registered. A null state machine is accepted and nothing is done.
keldra::Status RegisterAppliers(FSM* fsm, const AppliersDeps& deps) {
  if (fsm == nullptr) return Ok();
  CommandRegistry all;
  if (deps.Commands) {
    if (auto st = all.Merge(*deps.Commands); !st) return st;
  }
  if (deps.DB != nullptr) {
    if (auto st = RegisterClusterAppliers(all, deps); !st) return st;
    if (auto st = all.Register(command::kBridgeAck, BridgeAckApplier(deps)); !st) return st;
  }
  // A bridge batch applies its entries through the plain appliers of the federated codes.
  auto dispatch = std::make_shared<std::map<CommandType, CommandApplier>>();
  // Filled before the batch and mirror commands join the registry, so a batch cannot dispatch to
  // another batch. A command added to the registry after this loop would be missing from the map.
  for (const auto& [code, entry] : all.Entries()) {
    if ((entry.Flags & kFederated) != 0) (*dispatch)[code] = entry.Apply;
  }
  if (auto st = all.Register({{command::kBridgeEnvelopeBatch, BridgeBatchApplier(deps, dispatch)},
                              {command::kMirrorSnapshot, MirrorSnapshotApplier(deps)}},
                             kPlain);
      !st) {
    return st;
  }
  // A federated code now has two routes: submitted directly, it runs through RecordGlobal;
  // arriving inside a batch, it runs the bare applier from the dispatch map.
  for (const auto& [code, entry] : all.Entries()) {
    fsm->Register(code,
                  (entry.Flags & kFederated) != 0 ? RecordGlobal(deps, entry.Apply) : entry.Apply);
  }
  return Ok();
}

// A failed lookup and an empty value are returned as they are, so a secret that was not set yet is
// an empty result and not an error. Only a value that is present but does not open fails, with the
// row's key in the message.
Result<std::string> LookupTokenSecret(const Context& ctx, db::Database& db, const std::string& key,
                                      std::string_view cluster_secret) {
  auto stored = LookupClusterConfig(ctx, db, key);
  if (!stored || stored->empty()) return stored;
  auto opened = platform::secretbox::Open(kPurposeClusterTokenSecrets, cluster_secret, *stored);
  if (!opened) return Fail(Wrap("raft: open " + key, opened.error()));
  return opened;
}

namespace {

// The token secrets' purpose on their way between nodes.
constexpr std::string_view kPurposeTokenSecretsInTransit = "cluster-token-secrets-transit-v1";

// A missing column, a null and a value of another type all read as empty text. Checking the type
// first matters because the JSON library throws when a string is requested from anything else.
std::string TextOf(const nlohmann::json& row, const char* column) {
  auto it = row.find(column);
  return it != row.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool IsTokenSecretRow(const nlohmann::json& row) {
  const std::string key = TextOf(row, "key");
  return key == kJWTSecretKey || key == kRefreshSecretKey;
}

// Opens a sealed value under one purpose and key and seals it under another; none when it does
// not open.
std::optional<std::string> Reseal(std::string_view from_purpose, const std::string& from_key,
                                  std::string_view to_purpose, const std::string& to_key,
                                  const std::string& sealed) {
  // A failure to seal again also gives none, not only a failure to open, so callers have a single
  // case to handle: leave the value or find another.
  if (from_key.empty() || to_key.empty() || sealed.empty()) return std::nullopt;
  auto plain = platform::secretbox::Open(from_purpose, from_key, sealed);
  if (!plain) return std::nullopt;
  auto again = platform::secretbox::Seal(to_purpose, to_key, *plain);
  if (!again) return std::nullopt;
  return *again;
}

}  // namespace

// Edits the exported rows only; the table keeps its values sealed with the node's own key. The
// keys are fetched when the rewrite runs, not when it is built. A value that cannot be moved to
// the transit key stays in the snapshot as it was, and a receiver with the same cluster secret can
// still open it.
SnapshotRewrite TokenSecretsIntoSnapshot(TokenSecretKeys keys) {
  return [keys = std::move(keys)](nlohmann::json& rows) -> keldra::Status {
    const std::string own = keys.Own ? keys.Own() : "";
    const std::string transit = keys.Transit ? keys.Transit() : "";
    for (auto& row : rows) {
      if (!IsTokenSecretRow(row)) continue;
      if (auto moved = Reseal(kPurposeClusterTokenSecrets, own, kPurposeTokenSecretsInTransit,
                              transit, TextOf(row, "value"))) {
        row["value"] = *moved;
      }
    }
    return Ok();
  };
}

// Runs before the snapshot's rows replace the table, since the node's present secrets are read
// from it as a fallback. The result should be rows this node can open with its own key, tried in a
// fixed order: the value as it came, the value moved over from the transit key, then the node's
// present value.
RestoreRewrite TokenSecretsFromSnapshot(TokenSecretKeys keys) {
  return [keys = std::move(keys)](db::Session& s, nlohmann::json& rows) -> keldra::Status {
    const std::string own = keys.Own ? keys.Own() : "";
    // Without its own key the node can neither open nor seal a value, so the rows go in exactly as
    // the snapshot has them.
    if (own.empty()) return Ok();
    const std::string transit = keys.Transit ? keys.Transit() : "";
    auto opens = [&](const std::string& sealed) {
      return !sealed.empty() &&
             platform::secretbox::Open(kPurposeClusterTokenSecrets, own, sealed).has_value();
    };
    // When no columns are reported there is nothing to read, and the map of local values stays
    // empty.
    auto kinds = db::ColumnKinds(s, "cluster_config");
    if (!kinds) return Fail(kinds.error());
    std::map<std::string, std::string> local;
    if (!kinds->empty()) {
      for (const auto& row : db::ReadRows(s, "cluster_config", *kinds)) {
        if (IsTokenSecretRow(row)) local[TextOf(row, "key")] = TextOf(row, "value");
      }
    }
    for (auto& row : rows) {
      if (!IsTokenSecretRow(row)) continue;
      const std::string value = TextOf(row, "value");
      // Take a jwt_secret row sealed in transit by a node with a different cluster secret. It does
      // not open here, so Reseal opens it with the transit key and seals it with this node's own.
      // Had the sender used the same secret and left the value alone, this check would keep it
      // unchanged.
      if (opens(value)) continue;
      if (auto back = Reseal(kPurposeTokenSecretsInTransit, transit, kPurposeClusterTokenSecrets,
                             own, value)) {
        row["value"] = *back;
      } else if (auto kept = local.find(TextOf(row, "key"));
                 kept != local.end() && opens(kept->second)) {
        // The local value is used only after it was seen to open, so one unreadable value is not
        // swapped for another.
        row["value"] = kept->second;
      }
    }
    // A row that none of the three ways could help keeps the snapshot's value, and the restore
    // goes on.
    return Ok();
  };
}

}  // namespace keldra::cluster::raft

/*
 * Connector changes travel through here as replicated commands: a row becomes a payload, the
 * payload is submitted under its command code, and the applier registered for that code turns it
 * back into a row or a deletion. The connector's type decides how far a command travels. Shared
 * types are classed for the whole federation, while the others stay with their site and yield a
 * mirror record without the secret. The fingerprint ties these steps together, as it names the row
 * to delete, the mirror record and the hosts to unlink. Registration declares the federation rules
 * first and then installs the appliers.
 */
#include "connectors/registry/commands.h"

#include <string>

#include "cluster/raft/federation.h"
#include "cluster/raft/payloads.h"
#include "connectors/registry/appliers.h"
#include "lib/record/json.h"

namespace keldra::connectors::registry {

namespace raft = cluster::raft;
using raft::FederationClass;
using raft::Typed;

namespace {

constexpr std::string_view kMirrorKind = "connector";

// The id of a connector's row in a hub's mirror of its site.
std::string MirrorRecordID(std::string_view type, std::string_view fingerprint) {
  // Upsert and delete must build the same id, or a deletion would leave the mirror's row behind:
  // "pbs" and "p" give "pbs:p" in both.
  return std::string(type) + ":" + std::string(fingerprint);
}

}  // namespace

// The fingerprint is the key by which a later delete finds the row, so a row without one could not
// be removed by command.
Status Check(const ConnectorUpsertPayload& p) {
  if (p.Fingerprint.empty()) return Failf("raft: ConnectorUpsert requires fingerprint");
  return Ok();
}

Status Check(const ConnectorDeletePayload& p) {
  if (p.Fingerprint.empty()) return Failf("raft: ConnectorDelete requires fingerprint");
  return Ok();
}

// The match is exact and case-sensitive. Adding a type here changes its class, stops its mirroring
// and makes its deletion clear old mirror copies, all at once.
bool IsSharedConnectorType(std::string_view type) {
  return type == "pexels" || type == "appbackup" || type == "netbird";
}

Result<std::string> StripConnectorSecret(std::string_view payload) {
  auto p = raft::DecodePayload<ConnectorUpsertPayload>(payload);
  if (!p) return Fail(p.error());
  // An empty polling node is left out of the JSON altogether, so it has to be cleared before the
  // conversion. The secret is overwritten afterwards, and its key stays with a null value.
  p->PollerNode.clear();
  auto j = record::ToJson(*p);
  j["secret_enc"] = nullptr;
  return j.dump();
}

Status DeclareFederation(raft::CommandRegistry& registry) {
  // Both records name their type first; an unreadable one stays with its site.
  auto classify = [](std::string_view payload) {
    // Upserts are decoded as the smaller delete record too, because only the type matters here and
    // the upsert's other fields do not get in the way.
    auto p = raft::DecodePayload<ConnectorDeletePayload>(payload);
    if (!p) return FederationClass::kSite;
    return IsSharedConnectorType(p->Type) ? FederationClass::kShared : FederationClass::kSite;
  };
  if (auto st = registry.Declare(
          command::kConnectorUpsert,
          {.Classify = classify,
           .Mirror = [](std::string_view payload) -> std::optional<raft::MirrorRecord> {
             auto stripped = StripConnectorSecret(payload);
             auto p = raft::DecodePayload<ConnectorUpsertPayload>(payload);
             // Nothing is mirrored for a shared type, whose full record already reaches the other
             // clusters, nor for a payload that cannot be decoded.
             if (!p || !stripped || IsSharedConnectorType(p->Type)) return std::nullopt;
             return raft::MirrorRecord{std::string(kMirrorKind),
                                       MirrorRecordID(p->Type, p->Fingerprint), *stripped, false};
           }});
      !st) {
    return st;
  }
  return registry.Declare(
      command::kConnectorDelete,
      {.Classify = classify,
       .Mirror = [](std::string_view payload) -> std::optional<raft::MirrorRecord> {
         auto p = raft::DecodePayload<ConnectorDeletePayload>(payload);
         if (!p || IsSharedConnectorType(p->Type)) return std::nullopt;
         // A deletion carries an empty body, since the kind and id are enough to find the mirrored
         // row.
         return raft::MirrorRecord{std::string(kMirrorKind),
                                   MirrorRecordID(p->Type, p->Fingerprint), "", true};
       }});
}

Status RegisterCommands(raft::CommandRegistry& registry, const CommandsDeps& deps) {
  // A code can be declared only once, so a second call with the same registry ends here with an
  // error and registers nothing more.
  if (auto st = DeclareFederation(registry); !st) return st;
  if (auto st = registry.ReplicateTable(
          {.Name = ConnectorsTable().name, .NewerColumns = {"poller_node"}});
      !st) {
    return st;
  }
  // The appliers copy env and what they need of deps, so deps itself may go after this call. The
  // repositories, database and other objects it points to must live as long as the appliers can
  // run.
  const raft::ApplierEnv& env = deps.Env;
  return registry.Register({
      {command::kConnectorUpsert,
       Typed<ConnectorUpsertPayload>(
           env,
           [env, repo = deps.Repo](const Context& ctx, const raft::Command& cmd,
                                   const ConnectorUpsertPayload& p) -> Status {
             if (repo == nullptr) return Ok();
             Connector row{.Type = p.Type,
                           .Endpoint = p.Endpoint,
                           .TokenID = p.TokenID,
                           .SecretEnc = p.SecretEnc.bytes,
                           .SkipTLSVerify = p.SkipTLSVerify,
                           .Fingerprint = p.Fingerprint,
                           .PollerNode = p.PollerNode,
                           .Config = p.Config,
                           .Enabled = p.Enabled};
             // Another cluster's choice of polling node means nothing here.
             return ApplyConnectorUpsert(ctx, repo, std::move(row),
                                         !raft::RemoteOrigin(env, cmd).empty());
           })},
      {command::kConnectorDelete,
       Typed<ConnectorDeletePayload>(
           env,
           [env, deps](const Context& ctx, const raft::Command&,
                       const ConnectorDeletePayload& p) -> Status {
             if (deps.Repo == nullptr) return Ok();
             // The row goes by fingerprint alone; the payload's type matters only for the mirror
             // and the hosts below. If this fails, neither of them is touched.
             if (auto st = deps.Repo->DeleteByFingerprint(ctx, p.Fingerprint); !st) return st;
             // A failure to clear the mirror is logged and the command goes on to the hosts,
             // whereas a failure there is returned.
             if (IsSharedConnectorType(p.Type)) {
               // Sites may have shipped it before it became shared; no mirror keeps a stale copy.
               if (auto st = raft::DropMirrorRecord(ctx, deps.DB, std::string(kMirrorKind),
                                                    MirrorRecordID(p.Type, p.Fingerprint));
                   !st && env.Logger != nullptr) {
                 env.Logger->Warn("raft: mirror update failed", {{"error", st.error()}});
               }
             }
             if (deps.Hosts == nullptr) return Ok();
             // The closing slash ends the fingerprint: "pbs:fp/" cannot be the beginning of a key
             // made for "fp2".
             return deps.Hosts->UnlinkConnectorHosts(ctx, p.Type + ":" + p.Fingerprint + "/",
                                                     p.RemoveHosts);
           })},
  });
}

// This is the inverse of the row built in the upsert applier. A new configuration column has to be
// added in both places and in the payload's Fields, or its value is lost on the way.
ConnectorUpsertPayload UpsertPayload(const Connector& c) {
  return {.Type = c.Type,
          .Endpoint = c.Endpoint,
          .TokenID = c.TokenID,
          .SecretEnc = {.bytes = c.SecretEnc},
          .SkipTLSVerify = c.SkipTLSVerify,
          .Fingerprint = c.Fingerprint,
          .Config = c.Config,
          .Enabled = c.Enabled,
          .PollerNode = c.PollerNode};
}

Status SubmitConnectorUpsert(const Context& ctx, raft::Submitter& to, const Connector& c) {
  return raft::Submit(ctx, to, command::kConnectorUpsert, UpsertPayload(c));
}

Status SubmitConnectorDelete(const Context& ctx, raft::Submitter& to, std::string_view type,
                             std::string_view fingerprint, bool remove_hosts) {
  return raft::Submit(ctx, to, command::kConnectorDelete,
                      ConnectorDeletePayload{.Type = std::string(type),
                                             .Fingerprint = std::string(fingerprint),
                                             .RemoveHosts = remove_hosts});
}

Result<int> BackfillLocalConnectors(const Context& ctx, raft::Submitter& to, Repository& repo) {
  if (!to.Enabled()) return 0;
  auto rows = repo.List(ctx);
  if (!rows) return Fail(rows.error());
  int count = 0;
  for (const Connector& c : *rows) {
    // Such a row would be refused by Check, so it is passed over and not counted.
    if (c.Fingerprint.empty()) continue;
    if (auto st = SubmitConnectorUpsert(ctx, to, c); !st) {
      // The first failure ends the run, but rows submitted before it stay submitted: if the third
      // submit fails, the count is 2. Nothing marks a row as done, so another run submits them all
      // again.
      return Fail(raft::AfterRows(st.error(), count));
    }
    count++;
  }
  return count;
}

}  // namespace keldra::connectors::registry

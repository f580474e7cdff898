#include "connectors/registry/commands.h"

#include <string>

#include "cluster/raft/command_types.h"
#include "cluster/raft/federation.h"
#include "cluster/raft/payloads.h"
#include "connectors/registry/appliers.h"

namespace keldra::connectors::registry {

namespace raft = cluster::raft;
namespace command = raft::command;
using raft::Typed;

Status RegisterCommands(raft::CommandRegistry& registry, const CommandsDeps& deps) {
  const raft::ApplierEnv& env = deps.Env;
  return registry.Register({
      {command::kConnectorUpsert,
       Typed<raft::ConnectorUpsertPayload>(
           env,
           [env, repo = deps.Repo](const Context& ctx, const raft::Command& cmd,
                                   const raft::ConnectorUpsertPayload& p) -> Status {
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
       Typed<raft::ConnectorDeletePayload>(
           env,
           [env, deps](const Context& ctx, const raft::Command&,
                       const raft::ConnectorDeletePayload& p) -> Status {
             if (deps.Repo == nullptr) return Ok();
             if (auto st = deps.Repo->DeleteByFingerprint(ctx, p.Fingerprint); !st) return st;
             if (raft::IsSharedConnectorType(p.Type)) {
               // Sites may have shipped it before it became shared; no mirror keeps a stale copy.
               if (auto st = raft::DropSharedConnectorMirror(ctx, deps.DB, p.Type, p.Fingerprint);
                   !st && env.Logger != nullptr) {
                 env.Logger->Warn("raft: mirror update failed", {{"error", st.error()}});
               }
             }
             if (deps.Hosts == nullptr) return Ok();
             return deps.Hosts->UnlinkConnectorHosts(ctx, p.Type + ":" + p.Fingerprint + "/",
                                                     p.RemoveHosts);
           })},
  });
}

raft::ConnectorUpsertPayload UpsertPayload(const Connector& c) {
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
                      raft::ConnectorDeletePayload{.Type = std::string(type),
                                                   .Fingerprint = std::string(fingerprint),
                                                   .RemoveHosts = remove_hosts});
}

Result<int> BackfillLocalConnectors(const Context& ctx, raft::Submitter& to, Repository& repo) {
  if (!to.Enabled()) return 0;
  auto rows = repo.List(ctx);
  if (!rows) return Fail(rows.error());
  int count = 0;
  for (const Connector& c : *rows) {
    if (c.Fingerprint.empty()) continue;
    if (auto st = SubmitConnectorUpsert(ctx, to, c); !st) {
      return Fail(raft::AfterRows(st.error(), count));
    }
    count++;
  }
  return count;
}

}  // namespace keldra::connectors::registry

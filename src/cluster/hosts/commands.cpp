/*
 * Turns writes to the host table into replicated commands, from both ends. The Submit functions
 * wrap a host, a MAC or a change id in a payload and hand it to the submitter; the lambdas passed
 * to the registry take the decoded payload and perform the write through the shared repository
 * pointer. Hosts are matched by MAC address in upsert and delete, and pending changes by change
 * id. The backfills read existing rows, rebuild a report from each and send it through the same
 * Submit functions, so old rows take the path of new ones. Federation declarations and replicated
 * tables are registered before the appliers.
 */
#include "cluster/hosts/commands.h"

#include <algorithm>
#include <set>
#include <utility>
#include <vector>

#include "cluster/raft/cluster_tables.h"
#include "cluster/raft/payloads.h"
#include "lib/record/json.h"

namespace keldra::cluster::hosts {

using namespace std::chrono_literals;
using raft::Typed;

namespace {

// A host removal may purge long metric histories.
constexpr auto kHostDeleteBudget = 120s;

// The facts of a row as the report that would have made it: the members both tables name alike
// carry over; the operating system's host id is stored under a name of its own.
ConnectorHostInfo ReportOf(const Host& h) {
  ConnectorHostInfo info;
  record::FromJson(record::ToJson(h), info);
  // The upsert appliers set the origin from the command itself, so the value stored in the row is
  // not carried over.
  info.OriginCluster.clear();
  info.HostID = h.SystemHostID;
  return info;
}

// Submits the rows one by one and counts those that went through completely. With three rows where
// the second has no MAC and the third fails, the first is counted, the second is skipped, and the
// error is wrapped with a count of 1.
Result<int> Backfill(const Context& ctx, raft::Submitter& to, std::vector<Host> rows) {
  // This machine first, then by id.
  std::ranges::sort(rows, [](const Host& a, const Host& b) { return a.ID < b.ID; });
  int count = 0;
  for (const auto& h : rows) {
    // The MAC is what the host appliers look a machine up by, so a row without one is passed over;
    // it is neither counted nor an error.
    if (h.MacAddress.empty()) continue;
    ConnectorHostInfo info = ReportOf(h);
    Status st = Ok();
    if (h.Source == kSourceConnector) {
      st = SubmitConnectorHostUpsert(ctx, to, info);
    } else {
      st = SubmitHostUpsert(ctx, to, info);
      // A row that did not come from a connector but has an external id needs both commands: the
      // plain upsert carries only the HostInfo part, and the second one adds the connector's
      // members. The pair counts as one row, and if the second submit fails the row is not counted
      // although its first command has gone out.
      if (st && !h.ExternalID.empty()) st = SubmitConnectorHostUpsert(ctx, to, info);
    }
    if (!st) return Fail(raft::AfterRows(st.error(), count));
    count++;
  }
  return count;
}

}  // namespace

// The change id is the key under which delete and apply later find the change, and the key of the
// hub's mirror, so an upsert without one is refused. Delete and apply treat an empty id as nothing
// to do instead.
Status Check(const HostPendingUpsertPayload& p) {
  if (p.ChangeID.empty()) return Failf("raft: HostPendingUpsert requires change_id");
  return Ok();
}

Status DeclareFederation(raft::CommandRegistry& registry) {
  using raft::FederationClass;
  // A machine's own record is applied on the hub as well; a pending change stays with its site,
  // whose hub keeps a copy in its mirror.
  auto host = [](std::string_view) { return FederationClass::kHost; };
  // Both classifiers ignore their argument: the class depends on the command code alone, not on
  // the payload.
  auto site = [](std::string_view) { return FederationClass::kSite; };
  // The three pending commands share one mirror name and the same key, so an upsert and a later
  // delete or apply of a change address the same entry. The pair is copied in each round, because
  // the elements of an initializer list are const and the hooks could not be moved out of them.
  for (auto [code, hooks] : {
           std::pair{command::kHostUpsert, raft::FederationHooks{.Classify = host}},
           std::pair{command::kHostDelete, raft::FederationHooks{.Classify = host}},
           std::pair{command::kHostLastSeen, raft::FederationHooks{.Classify = host}},
           std::pair{command::kConnectorHostUpsert, raft::FederationHooks{.Classify = host}},
           std::pair{command::kHostPendingUpsert,
                     raft::FederationHooks{
                         .Classify = site,
   .Mirror = raft::MirrorKeyedBy("pending_change", &HostPendingUpsertPayload::ChangeID, false)}},
           std::pair{command::kHostPendingDelete,
                     raft::FederationHooks{
                         .Classify = site,
   .Mirror = raft::MirrorKeyedBy("pending_change", &HostPendingDeletePayload::ChangeID, true)}},
           std::pair{command::kHostPendingApply,
                     raft::FederationHooks{
                         .Classify = site,
   .Mirror = raft::MirrorKeyedBy("pending_change", &HostPendingApplyPayload::ChangeID, true)}},
       }) {
    if (auto st = registry.Declare(code, std::move(hooks)); !st) return st;
  }
  return Ok();
}

// Declarations and table names come first because they are needed even when there is no
// repository; in that case the function succeeds without registering an applier. The first failing
// step ends the registration.
Status RegisterCommands(raft::CommandRegistry& registry, const CommandsDeps& deps) {
  if (auto st = DeclareFederation(registry); !st) return st;
  for (db::Table t : {HostsTable(), PendingChangesTable()}) {
    if (auto st = registry.ReplicateTable({.Name = std::move(t.name)}); !st) return st;
  }
  auto* repo = deps.Repo;
  if (repo == nullptr) return Ok();
  // The appliers capture env by value, so they hold their own copy and do not depend on deps
  // living on. The repository is captured as a bare pointer and must outlive the registry.
  const raft::ApplierEnv& env = deps.Env;
  return registry.Register({
      {command::kHostUpsert,
       Typed<HostUpsertPayload>(env,
                                [env, repo](const Context& ctx, const raft::Command& cmd,
                                            const HostUpsertPayload& p) -> Status {
                                  // The payload is const, so the host is copied before its origin
                                  // is filled in. An empty origin marks a command that did not
                                  // come from another cluster, and the guard below is then
                                  // skipped.
                                  HostInfo info = p;
                                  info.OriginCluster = raft::RemoteOrigin(env, cmd);
                                  if (!info.OriginCluster.empty()) {
                                    // Another cluster never takes over this node's own machine.
                                    auto found = repo->GetHostByMacAddress(ctx, p.MacAddress);
                                    // The answer is Ok, not an error: leaving the row as it is
                                    // counts as having applied the command.
                                    if (found && found->ID == kLocalHostID) return Ok();
                                  }
                                  auto st = repo->UpsertHost(ctx, info);
                                  return st ? Ok() : Fail(st.error());
                                })},
      {command::kConnectorHostUpsert,
       Typed<ConnectorHostUpsertPayload>(
           env,
           [env, repo](const Context& ctx, const raft::Command& cmd,
                       const ConnectorHostUpsertPayload& p) -> Status {
             ConnectorHostInfo info = p;
             info.OriginCluster = raft::RemoteOrigin(env, cmd);
             auto st = repo->UpsertConnectorHost(ctx, info);
             return st ? Ok() : Fail(st.error());
           })},
      {command::kHostDelete,
       Typed<HostDeletePayload>(
           env,
           [repo](const Context& ctx, const raft::Command&, const HostDeletePayload& p) -> Status {
             if (p.HostMAC.empty()) return Ok();
             auto host = repo->GetHostByMacAddress(ctx, p.HostMAC);
             if (!host) {
               // An absent host is the result the delete wants, so repeating the command succeeds;
               // other lookup errors are passed on.
               if (host.error().Is(db::kErrRecordNotFound)) return Ok();
               return Fail(host.error());
             }
             // The row that stands for the node itself survives a delete naming its MAC. The test
             // is made on the id found in this node's own table, before the cascade starts.
             if (host->ID == kLocalHostID) return Ok();
             return repo->DeleteHostCascade(ctx, host->ID);
           },
           kHostDeleteBudget)},
      {command::kHostLastSeen,
       Typed<HostLastSeenPayload>(env,
                                  [repo](const Context& ctx, const raft::Command&,
                                         const HostLastSeenPayload& p) -> Status {
                                    if (auto st = repo->UpdateLastSeenAndAgentSession(
                                            ctx, p.HostID, p.LastSeen, p.AgentSessionStartedAt);
                                        !st) {
                                      return st;
                                    }
                                    // The labels are a second write, reached only after the
                                    // session update succeeded. One non-empty value is enough to
                                    // call it, so the other may be passed empty.
                                    if (p.Name.empty() && p.IPv4.empty()) return Ok();
                                    return repo->UpdateHostLabelsFromAgentPush(ctx, p.HostID,
                                                                               p.Name, p.IPv4);
                                  })},
      {command::kHostPendingUpsert,
       Typed<HostPendingUpsertPayload>(env,
                                       [repo](const Context& ctx, const raft::Command&,
                                              const HostPendingUpsertPayload& p) -> Status {
                                         HostPendingChange c;
                                         c.ChangeID = p.ChangeID;
                                         c.HostMAC = p.HostMAC;
                                         c.HostName = p.HostName;
                                         c.Source = p.Source;
                                         // The table keeps the change list as text, so the JSON is
                                         // serialized here; a null list leaves the member empty.
                                         // SubmitHostPendingUpsert does the reverse.
                                         if (!p.Changes.is_null()) c.Changes = p.Changes.dump();
                                         c.Fingerprint = p.Fingerprint;
                                         c.Status = p.Status;
                                         return repo->UpsertPendingChange(ctx, c);
                                       })},
      {command::kHostPendingDelete,
       Typed<HostPendingDeletePayload>(env,
                                       [repo](const Context& ctx, const raft::Command&,
                                              const HostPendingDeletePayload& p) -> Status {
                                         return p.ChangeID.empty()
                                                    ? Ok()
                                                    : repo->DeletePendingChange(ctx, p.ChangeID);
                                       })},
      {command::kHostPendingApply,
       Typed<HostPendingApplyPayload>(env,
                                      [repo](const Context& ctx, const raft::Command&,
                                             const HostPendingApplyPayload& p) -> Status {
                                        return p.ChangeID.empty()
                                                   ? Ok()
                                                   : repo->ApplyPendingChange(ctx, p.ChangeID);
                                      })},
  });
}

Status SubmitHostUpsert(const Context& ctx, raft::Submitter& to, const HostInfo& info) {
  return raft::Submit(ctx, to, command::kHostUpsert, HostUpsertPayload{info});
}

Status SubmitConnectorHostUpsert(const Context& ctx, raft::Submitter& to,
                                 const ConnectorHostInfo& info) {
  return raft::Submit(ctx, to, command::kConnectorHostUpsert, ConnectorHostUpsertPayload{info});
}

Status SubmitHostDelete(const Context& ctx, raft::Submitter& to, std::string_view mac) {
  return raft::Submit(ctx, to, command::kHostDelete,
                      HostDeletePayload{.HostMAC = std::string(mac)});
}

Status SubmitHostPendingUpsert(const Context& ctx, raft::Submitter& to,
                               const HostPendingChange& c) {
  // Changes is left out of the initializer and keeps its default unless the text below parses.
  HostPendingUpsertPayload p{.ChangeID = c.ChangeID,
                             .HostMAC = c.HostMAC,
                             .HostName = c.HostName,
                             .Source = c.Source,
                             .Fingerprint = c.Fingerprint,
                             .Status = c.Status};
  if (!c.Changes.empty()) {
    // Carried as the JSON array itself, not as a string holding it.
    auto parsed = nlohmann::ordered_json::parse(c.Changes, nullptr, false);
    // With exceptions turned off, parse reports malformed text as a discarded value. The command
    // is then still submitted, without a change list.
    if (!parsed.is_discarded()) p.Changes = std::move(parsed);
  }
  return raft::Submit(ctx, to, command::kHostPendingUpsert, p);
}

Status SubmitHostPendingDelete(const Context& ctx, raft::Submitter& to,
                               std::string_view change_id) {
  return raft::Submit(ctx, to, command::kHostPendingDelete,
                      HostPendingDeletePayload{.ChangeID = std::string(change_id)});
}

Status SubmitHostPendingApply(const Context& ctx, raft::Submitter& to, std::string_view change_id) {
  return raft::Submit(ctx, to, command::kHostPendingApply,
                      HostPendingApplyPayload{.ChangeID = std::string(change_id)});
}

Result<int> BackfillLocalHosts(const Context& ctx, raft::Submitter& to, Repository& hosts) {
  // With replication off the table is not even read, and the answer is a count of 0.
  if (!to.Enabled()) return 0;
  auto rows = hosts.GetAllHosts(ctx);
  if (!rows) return Fail(rows.error());
  return Backfill(ctx, to, std::move(*rows));
}

Result<int> BackfillOwnHosts(const Context& ctx, raft::Submitter& to, Repository& hosts,
                             db::Database& db, const std::string& cluster_id) {
  if (!to.Enabled()) return 0;
  auto trimmed = [](std::string url) {
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url;
  };
  std::set<std::string> ours;
  // A catalog that cannot be read does not stop the backfill: the set stays empty, and only this
  // machine and the connector hosts are selected.
  if (auto catalog = raft::ListPeerAdvertises(ctx, db); catalog) {
    for (const auto& p : *catalog) {
      if (p.ClusterID != cluster_id) continue;
      std::string url = trimmed(p.URL);
      if (url.empty()) continue;
      ours.insert(url);
      // A node that offers https may be recorded in a host row under either scheme, so both forms
      // are added. Dropping the seven characters of the http prefix leaves, say, n1:80, which is
      // then stored with the https prefix too; the port is unchanged.
      if (std::ranges::find(p.Capabilities, "https") != p.Capabilities.end() &&
          url.starts_with("http://")) {
        ours.insert("https://" + url.substr(7));
      }
    }
  }
  auto rows = hosts.GetAllHosts(ctx);
  if (!rows) return Fail(rows.error());
  std::vector<Host> own;
  for (auto& h : *rows) {
    // Trailing slashes are removed on both sides before comparing; otherwise the match is exact,
    // including case and port.
    std::string url = trimmed(h.DashboardURL);
    // Here the source only has to contain the word, while Backfill chooses the connector command
    // by equality with kSourceConnector. An empty URL is tested first, so a host without a
    // dashboard is not matched by address.
    if (h.ID == kLocalHostID || h.Source.find("connector") != std::string::npos ||
        (!url.empty() && ours.contains(url))) {
      own.push_back(std::move(h));
    }
  }
  return Backfill(ctx, to, std::move(own));
}

Status ClusterReplicator::SubmitHostDelete(const Context& ctx, std::string_view mac) {
  // The namespace qualifier is needed: inside the class the bare name finds the member, which
  // hides the free function of the same name. The same holds for the three methods below.
  return hosts::SubmitHostDelete(ctx, to_, mac);
}

Status ClusterReplicator::SubmitHostPendingApply(const Context& ctx, std::string_view change_id) {
  return hosts::SubmitHostPendingApply(ctx, to_, change_id);
}

Status ClusterReplicator::SubmitHostPendingUpsert(const Context& ctx,
                                                  const HostPendingChange& change) {
  return hosts::SubmitHostPendingUpsert(ctx, to_, change);
}

Status ClusterReplicator::SubmitHostUpsert(const Context& ctx, const HostInfo& info) {
  return hosts::SubmitHostUpsert(ctx, to_, info);
}

}  // namespace keldra::cluster::hosts

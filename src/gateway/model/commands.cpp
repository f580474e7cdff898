/*
 * Turns gateway changes into replicated commands and carries those commands out on each node. The
 * submit functions pack a route, block, id or state into a payload and send it through Raft;
 * RegisterCommands ties each command type to an applier, which Typed hands the decoded payload.
 * Checks that depend on stored rows, such as route conflicts and the block limit, run in the
 * appliers, where commands arrive in log order. Appliers take creation times from the command and
 * not from the local machine, so nodes end up with equal rows. Blocks from another cluster first
 * pass RemoteBlockRefusal, which looks at this site's own exemptions and machines.
 */
#include "gateway/model/commands.h"

#include "cluster/raft/config_store.h"
#include "gateway/model/cidr.h"
#include "gateway/model/conflict.h"
#include "gateway/model/federation.h"
#include "gateway/model/validate.h"
#include "lib/base/strings.h"

namespace keldra::gateway {

namespace raft = cluster::raft;
using raft::Typed;

namespace {

// Whether one range overlaps the other (a range or one address, as text).
bool Overlaps(const Network& net, std::string_view text) {
  if (auto other = ParseCIDR(text)) return net.Contains(other->addr) || other->Contains(net.addr);
  // A bare address has no "/n", so it ends up here. Text that is neither a range nor an address
  // overlaps nothing.
  auto ip = ParseIP(strings::Trim(text));
  return ip && net.Contains(*ip);
}

// Checks run from cheap to costly: the id and password lines first, then the conflict check that
// reads rows, and the write last, so a refused route leaves the table as it was.
Status ApplyRouteUpsert(const Context& ctx, Repository* repo, const raft::Command& cmd,
                        const GatewayRouteUpsertPayload& p) {
  if (repo == nullptr) return Ok();
  // Object names in the proxy's files are built from the id, and a password must never be
  // stored in the clear: a record that breaks either is refused on every node alike.
  if (!ValidID(p.RouteID)) return Failf("gateway: invalid route id {}", strings::Quoted(p.RouteID));
  if (!ValidBasicAuthUsers(p.BasicAuthUsers)) {
    return Failf("gateway: basic auth users of route {} must be user:hash lines", p.RouteID);
  }
  Route route = p;
  // The command's time is the same on every node, where a local clock would give each its own. For
  // a route already stored, the tests expect the first creation time to survive the upsert.
  route.CreatedAt = cmd.Timestamp;
  // Only the rows that may claim the same traffic are read: an import of thousands of routes
  // would otherwise read the whole table once per route.
  auto rows = repo->Claimants(ctx, route);
  // A failed read is an error, not an absence of conflicts; going on would risk storing two routes
  // for one host.
  if (!rows) return Fail(rows.error());
  if (auto reason = DomainConflict(*rows, route)) {
    return Fail(raft::Refused(std::string(kConflictPrefix) + *reason, *reason));
  }
  return repo->Upsert(ctx, route);
}

// Local and imported blocks share this path but differ in three ways: an import is tested against
// this site's rules, makes room by trimming older imports, and is not held to the list limit that
// refuses a local block.
Status ApplyBlockUpsert(const Context& ctx, const CommandsDeps& deps, const raft::Command& cmd,
                        const GatewayBlockUpsertPayload& p) {
  if (deps.Blocks == nullptr) return Ok();
  std::string site = raft::RemoteOrigin(deps.Env, cmd);
  if (!site.empty()) {
    std::string reason = RemoteBlockRefusal(ctx, deps, p.CIDR);
    if (!reason.empty()) {
      if (deps.Env.Logger != nullptr) {
        deps.Env.Logger->Info("gateway: not applying a block from another site",
                              {{"site", site}, {"cidr", p.CIDR}, {"reason", reason}});
      }
      // A refused import still counts as applied, since the refusal comes from this site's
      // exemptions and machines and not from a broken command.
      return Ok();
    }
  }
  if (!ValidID(p.BlockID)) return Failf("gateway: invalid block id {}", strings::Quoted(p.BlockID));
  // A range wider than a blockable one would shut out much of the Internet, this cluster's
  // administrators included; it is refused here as the gateway service refuses it.
  auto cidr = NormalizeBlockCIDR(p.CIDR);
  if (!cidr) return Fail(Wrap("gateway", cidr.error()));
  // Trimming to one below the cap leaves space for the row written next: 900 rows with 10 imports
  // shrink to 895 and end at 896. It comes after the id and range checks, so a malformed import
  // pushes nothing out.
  if (!site.empty()) deps.Blocks->TrimImportedBlocks(ctx, kBlockTableCap - 1);
  // Checked where the writes of every node meet in one order: two nodes that each saw room
  // for one more never both add it.
  if (site.empty()) {
    // The id is passed along so that changing a block already in a full list still succeeds.
    auto room = deps.Blocks->RoomFor(ctx, p.BlockID, kBlockListCap);
    if (!room) return Fail(room.error());
    if (!*room) return Fail(raft::Refused(BlockListFullReason(), BlockListFullReason()));
  }
  Block block{.BlockID = p.BlockID,
              .CIDR = *cidr,
              .Reason = p.Reason,
              .Source = p.Source,
              .CreatedBy = p.CreatedBy,
              .ExpiresAt = p.ExpiresAt,
              .OriginSite = site,
              .CreatedAt = cmd.Timestamp};
  return deps.Blocks->UpsertBlock(ctx, block);
}

}  // namespace

GatewayRouteUpsertPayload RoutePayload(const Route& r) { return {r}; }

// OriginSite and CreatedAt are left out because ApplyBlockUpsert sets both from the command
// itself.
GatewayBlockUpsertPayload BlockPayload(const Block& b) {
  return {.BlockID = b.BlockID,
          .CIDR = b.CIDR,
          .Reason = b.Reason,
          .Source = b.Source,
          .CreatedBy = b.CreatedBy,
          .ExpiresAt = b.ExpiresAt};
}

// Exemptions are looked at before machines, and the first match gives the reason. Width is not
// judged here; ApplyBlockUpsert does that afterwards with NormalizeBlockCIDR.
std::string RemoteBlockRefusal(const Context& ctx, const CommandsDeps& deps,
                               std::string_view range) {
  auto net = ParseRange(range);
  if (!net) return "unparseable range";
  if (deps.DB != nullptr) {
    if (auto text = raft::LookupClusterConfig(ctx, *deps.DB, std::string(kAutoBlockExemptKey))) {
      // With exceptions turned off, malformed JSON yields a discarded value, which is_array
      // rejects, so bad configuration text cannot throw inside an applier.
      auto list = nlohmann::json::parse(*text, nullptr, false);
      if (list.is_array()) {
        for (const auto& e : list) {
          // An entry without a text "cidr" is skipped alone; the others still count.
          if (!e.is_object() || !e.contains("cidr") || !e["cidr"].is_string()) continue;
          std::string cidr = e["cidr"].get<std::string>();
          if (Overlaps(*net, cidr)) return "covers an exempted address (" + cidr + ")";
        }
      }
    }
  }
  if (!deps.MachineAddresses) return "";
  if (auto machines = deps.MachineAddresses()) {
    for (const std::string& ip : *machines) {
      auto addr = ParseIP(strings::Trim(ip));
      if (addr && net->Contains(*addr)) return "covers this site's machine " + ip;
    }
  }
  return "";
}

// Stops at the first step that fails. The handlers copy the pointers out of deps, so deps itself
// may go away, but the repositories and database it points to must live as long as commands are
// applied.
Status RegisterCommands(raft::CommandRegistry& registry, const CommandsDeps& deps) {
  if (auto st = DeclareFederation(registry); !st) return st;
  // Elements of an initializer list are const, so the loop takes each table by value to be able to
  // move it into the registry.
  for (auto table : {
           raft::ReplicatedTable{.Name = RoutesTable().name,
          .NewerColumns = {"exposure", "netbird", "netbird_password_enc", "netbird_pin_enc",
                           "netbird_state", "netbird_deleting"}},
           raft::ReplicatedTable{.Name = BlocksTable().name, .NewerColumns = {"origin_site"}},
       }) {
    if (auto st = registry.ReplicateTable(std::move(table)); !st) return st;
  }
  return registry.Register({
      {command::kGatewayRouteUpsert,
       Typed<GatewayRouteUpsertPayload>(
           deps.Env,
           [repo = deps.Routes](const Context& ctx, const raft::Command& cmd,
                                const GatewayRouteUpsertPayload& p) {
             return ApplyRouteUpsert(ctx, repo, cmd, p);
           })},
      {command::kGatewayRouteDelete,
       Typed<GatewayRouteDeletePayload>(
           deps.Env,
           [repo = deps.Routes](const Context& ctx, const raft::Command&,
                                const GatewayRouteDeletePayload& p) -> Status {
             if (repo == nullptr) return Ok();
             return repo->DeleteByRouteID(ctx, p.RouteID);
           })},
      {command::kGatewayRouteNetBirdState,
       Typed<GatewayRouteNetBirdStatePayload>(
           deps.Env,
           [repo = deps.Routes](const Context& ctx, const raft::Command&,
                                const GatewayRouteNetBirdStatePayload& p) -> Status {
             if (repo == nullptr) return Ok();
             // Publishing state has a command of its own because a route upsert leaves it
             // untouched.
             return repo->SetNetBirdState(ctx, p.RouteID, p.State);
           })},
      {command::kGatewayBlockUpsert,
       Typed<GatewayBlockUpsertPayload>(deps.Env,
                                        [deps](const Context& ctx, const raft::Command& cmd,
                                               const GatewayBlockUpsertPayload& p) {
                                          // Captures all of deps, since an imported block also
                                          // needs the cluster's identity, the logger, the
                                          // exemption list and the machine addresses.
                                          return ApplyBlockUpsert(ctx, deps, cmd, p);
                                        })},
      {command::kGatewayBlockDelete,
       Typed<GatewayBlockDeletePayload>(
           deps.Env,
           [blocks = deps.Blocks](const Context& ctx, const raft::Command&,
                                  const GatewayBlockDeletePayload& p) -> Status {
             if (blocks == nullptr) return Ok();
             return blocks->DeleteBlockByBlockID(ctx, p.BlockID);
           })},
  });
}

Status SubmitRouteUpsert(const Context& ctx, raft::Submitter& to, const Route& route) {
  return raft::SubmitApplied(ctx, to, command::kGatewayRouteUpsert, RoutePayload(route));
}

Status SubmitRouteDelete(const Context& ctx, raft::Submitter& to, std::string_view route_id) {
  return raft::SubmitApplied(ctx, to, command::kGatewayRouteDelete,
                             GatewayRouteDeletePayload{.RouteID = std::string(route_id)});
}

// The range travels as the caller wrote it; the applier normalizes it or refuses it.
Status SubmitBlockUpsert(const Context& ctx, raft::Submitter& to, const Block& block) {
  return raft::SubmitApplied(ctx, to, command::kGatewayBlockUpsert, BlockPayload(block));
}

Status SubmitBlockDelete(const Context& ctx, raft::Submitter& to, std::string_view block_id) {
  return raft::SubmitApplied(ctx, to, command::kGatewayBlockDelete,
                             GatewayBlockDeletePayload{.BlockID = std::string(block_id)});
}

Status SubmitRouteNetBirdState(const Context& ctx, raft::Submitter& to, std::string_view route_id,
                               const std::optional<NetBirdState>& state) {
  return raft::SubmitApplied(
      ctx, to, command::kGatewayRouteNetBirdState,
      GatewayRouteNetBirdStatePayload{.RouteID = std::string(route_id), .State = state});
}

}  // namespace keldra::gateway

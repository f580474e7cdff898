/*
 * Holds the data of the NetBird pages in plain structs and gives each record a constexpr Fields
 * overload that pairs JSON keys with member pointers. The type inside record::Of selects the
 * overload, so the struct carries the values and its list decides the keys. Records nest: a page
 * holds lists of smaller records, each with a list of its own. PeerRow differs, because
 * PeerRowCodec merges two records into one object. The mesh page is also read back as JSON by the
 * peer check, which looks up machines, peer rows and some of their members by key.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "lib/record/field.h"
#include "netbird/monitor/presence.h"
#include "netbird/monitor/roles.h"
#include "netbird/monitor/snapshot.h"
#include "netbird/probe/store.h"
#include "netbird/view/problems.h"

// The records the NetBird views answer with, each declared once with its members in answer
// order. Absent values (std::optional) are null.
namespace keldra::netbird::view {

using record::F;

// ---- the account page ------------------------------------------------------------------------

struct AccountPeer {
  std::string ID, Name, Hostname, IP;
  bool Connected = false;
  // A plain Time has no null state: left unset it stays Time{}. Where a time can be missing and
  // the reader has to know, the records use an optional instead, as AccountPage does for
  // LastSyncAt.
  Time LastSeen{};
  std::string OS, Version;
  std::vector<std::string> Groups;
  // Null and not 0 when no host is known for the peer, because 0 is a number a reader could take
  // for a host. PeerChecker::CheckPeer, for one, reads host 0 as the local machine.
  std::optional<std::uint64_t> HostID;
  std::optional<std::string> MatchedBy;
};
// The unnamed parameter carries only a type and no data, so overload resolution can find the list
// for a record. The return type is deduced, which means the body must be visible before any call
// and has to stay in the header.
constexpr auto Fields(record::Of<AccountPeer>) {
  using P = AccountPeer;
  // The string is what clients read, the member pointer is where the value lives. Renaming a
  // member is free, while changing a string changes the answer. A member added to the struct stays
  // out of the answer until it is listed here as well.
  return std::tuple{
      F("id", &P::ID),          F("name", &P::Name),           F("hostname", &P::Hostname),
      F("ip", &P::IP),          F("connected", &P::Connected), F("last_seen", &P::LastSeen),
      F("os", &P::OS),          F("version", &P::Version),     F("groups", &P::Groups),
      F("host_id", &P::HostID), F("matched_by", &P::MatchedBy)};
}

struct AccountGroup {
  std::string ID, Name;
  // Only the number is carried. Which peers belong to which group is told from the other side, by
  // AccountPeer::Groups.
  std::int64_t PeersCount = 0;
};
constexpr auto Fields(record::Of<AccountGroup>) {
  return std::tuple{F("id", &AccountGroup::ID), F("name", &AccountGroup::Name),
                    F("peers_count", &AccountGroup::PeersCount)};
}

// A router of a network: a peer (peer_id, peer_name) or a group of peers (group).
struct AccountRouter {
  // Optional, so that null tells a peer router from a group router without comparing empty
  // strings.
  std::optional<std::string> PeerID, PeerName, Group;
  std::int64_t Metric = 0;
  bool Masquerade = false, Enabled = false, Online = false;
};
constexpr auto Fields(record::Of<AccountRouter>) {
  using R = AccountRouter;
  return std::tuple{F("peer_id", &R::PeerID),        F("peer_name", &R::PeerName),
                    F("group", &R::Group),           F("metric", &R::Metric),
                    F("masquerade", &R::Masquerade), F("enabled", &R::Enabled),
                    F("online", &R::Online)};
}

struct AccountNetwork {
  std::string ID, Name, Description;
  std::vector<AccountRouter> Routers;
  // A number of its own, not taken from Resources.size(). Code that fills the record must set
  // both, and a reader should not assume they agree.
  std::int64_t ResourcesTotal = 0;
  std::vector<Resource> Resources;
};
constexpr auto Fields(record::Of<AccountNetwork>) {
  using N = AccountNetwork;
  return std::tuple{F("id", &N::ID),
                    F("name", &N::Name),
                    F("description", &N::Description),
                    F("routers", &N::Routers),
                    F("resources_total", &N::ResourcesTotal),
                    F("resources", &N::Resources)};
}

struct AccountTarget {
  // The target is named by text, so it can be something that is no known machine. HostID is then
  // null, while Host, Port and Protocol still describe the target.
  std::string Host;
  std::int64_t Port = 0;
  std::string Protocol;
  std::optional<std::uint64_t> HostID;
};
constexpr auto Fields(record::Of<AccountTarget>) {
  return std::tuple{F("host", &AccountTarget::Host), F("port", &AccountTarget::Port),
                    F("protocol", &AccountTarget::Protocol), F("host_id", &AccountTarget::HostID)};
}

struct AccountService {
  std::string ID, Domain, Mode;
  std::int64_t Port = 0;
  bool Enabled = false;
  std::string Auth, Status;
  // One service can have several targets. Port above belongs to the service, and each target
  // carries a port of its own.
  std::vector<AccountTarget> Targets;
};
constexpr auto Fields(record::Of<AccountService>) {
  using S = AccountService;
  return std::tuple{F("id", &S::ID),         F("domain", &S::Domain),   F("mode", &S::Mode),
                    F("port", &S::Port),     F("enabled", &S::Enabled), F("auth", &S::Auth),
                    F("status", &S::Status), F("targets", &S::Targets)};
}

struct AccountPage {
  // Starts true, so a page for a missing configuration has to clear it explicitly. HealthPage
  // starts the same way, but MeshPage starts false.
  bool Configured = true;
  std::uint64_t ConnectorID = 0;
  std::string Status, PolledBy;
  // Null as long as there is no sync to report, which a reader can tell apart from an old sync
  // time.
  std::optional<Time> LastSyncAt;
  std::string LastError, DashboardBase;
  std::vector<AccountPeer> Peers;
  std::vector<AccountNetwork> Networks;
  std::vector<AccountGroup> Groups;
  std::vector<Policy> Policies;
  std::vector<AccountService> Services;
};
constexpr auto Fields(record::Of<AccountPage>) {
  using A = AccountPage;
  return std::tuple{F("configured", &A::Configured),
                    F("connector_id", &A::ConnectorID),
                    F("status", &A::Status),
                    F("polled_by", &A::PolledBy),
                    F("last_sync_at", &A::LastSyncAt),
                    F("last_error", &A::LastError),
                    F("dashboard_base", &A::DashboardBase),
                    F("peers", &A::Peers),
                    F("networks", &A::Networks),
                    F("groups", &A::Groups),
                    F("policies", &A::Policies),
                    F("services", &A::Services)};
}

// ---- health ----------------------------------------------------------------------------------

struct HealthPage {
  bool Configured = true;
  // The verdict is stored next to the problems and is not computed from them here, so whoever
  // fills the page must keep the two consistent.
  std::string Overall;
  std::vector<Problem> Problems;
  std::vector<probe::NodeInfra> Infra;
  std::vector<probe::ServiceProbes> Services;
};
constexpr auto Fields(record::Of<HealthPage>) {
  using H = HealthPage;
  return std::tuple{F("configured", &H::Configured), F("overall", &H::Overall),
                    F("problems", &H::Problems), F("infra", &H::Infra),
                    F("services", &H::Services)};
}

// ---- one machine: its badge and its peer page ------------------------------------------------

struct RoleRef {
  // The badge's short form of a role, with two members. PeerStatePage carries the monitor's Role
  // itself.
  std::string Kind, Network;
};
constexpr auto Fields(record::Of<RoleRef>) {
  return std::tuple{F("kind", &RoleRef::Kind), F("network", &RoleRef::Network)};
}

// Shared by Badge and PeerStatePage, so a key changed in its list changes both answers. HealthPage
// uses the fuller Problem instead.
struct BadgeProblem {
  std::string ID, Severity, Title;
  // Null for a problem that is not tied to one peer.
  std::optional<std::string> PeerID;
};
constexpr auto Fields(record::Of<BadgeProblem>) {
  return std::tuple{F("id", &BadgeProblem::ID), F("severity", &BadgeProblem::Severity),
                    F("title", &BadgeProblem::Title), F("peer_id", &BadgeProblem::PeerID)};
}

// A published service reaching the machine, with the probe result that speaks for it.
struct ServiceLink {
  std::string Domain, URL, Mode;
  // Two ports, because a service and its target can listen on different ones: TargetPort is the
  // target's side and Port the service's, as in AccountTarget and AccountService.
  std::int64_t TargetPort = 0, Port = 0;
  std::string Auth;
  bool Enabled = false;
  // Null says that no probe result exists, which is not the same as a probe that failed. A failed
  // probe is still a Result.
  std::optional<probe::Result> Health;
};
constexpr auto Fields(record::Of<ServiceLink>) {
  using L = ServiceLink;
  return std::tuple{F("domain", &L::Domain),          F("url", &L::URL),      F("mode", &L::Mode),
                    F("target_port", &L::TargetPort), F("port", &L::Port),    F("auth", &L::Auth),
                    F("enabled", &L::Enabled),        F("health", &L::Health)};
}

// The members at the top describe a single peer, while Peers lists the machine's peers. Both are
// filled independently, so an empty PeerName does not by itself mean that Peers is empty.
struct Badge {
  std::string PeerName, IP;
  bool Connected = false;
  Time LastSeen{};
  std::vector<RoleRef> Roles;
  std::string DNSName;
  std::vector<ServiceLink> Services;
  std::vector<BadgeProblem> Problems;
  std::vector<MachinePeer> Peers;
  std::string State;
};
constexpr auto Fields(record::Of<Badge>) {
  using B = Badge;
  return std::tuple{F("peer_name", &B::PeerName),  F("ip", &B::IP),
                    F("connected", &B::Connected), F("last_seen", &B::LastSeen),
                    F("roles", &B::Roles),         F("dns_name", &B::DNSName),
                    F("services", &B::Services),   F("problems", &B::Problems),
                    F("peers", &B::Peers),         F("state", &B::State)};
}

// MatchedBy is a plain string here and in MeshPeer, so a missing match is an empty string.
// AccountPeer has the same key as an optional and answers null, which a client reading both must
// allow for.
struct PeerDetail {
  std::string ID, Name, Hostname, IP, DNSLabel, DNSName;
  bool Connected = false;
  Time LastSeen{};
  std::string Version, OS;
  bool SSHEnabled = false, LoginExpired = false;
  std::vector<std::string> Groups;
  std::string MatchedBy, DashboardURL;
};
constexpr auto Fields(record::Of<PeerDetail>) {
  using P = PeerDetail;
  return std::tuple{F("id", &P::ID),
                    F("name", &P::Name),
                    F("hostname", &P::Hostname),
                    F("ip", &P::IP),
                    F("dns_label", &P::DNSLabel),
                    F("dns_name", &P::DNSName),
                    F("connected", &P::Connected),
                    F("last_seen", &P::LastSeen),
                    F("version", &P::Version),
                    F("os", &P::OS),
                    F("ssh_enabled", &P::SSHEnabled),
                    F("login_expired", &P::LoginExpired),
                    F("groups", &P::Groups),
                    F("matched_by", &P::MatchedBy),
                    F("dashboard_url", &P::DashboardURL)};
}

// A guest of a hypervisor whose peers the hypervisor's page shows.
struct Guest {
  // A guest is a machine in its own right, hence a plain HostID and not an optional one.
  std::uint64_t HostID = 0;
  std::string Name, HostType;
  std::vector<MachinePeer> Peers;
  std::string State;
};
constexpr auto Fields(record::Of<Guest>) {
  return std::tuple{F("host_id", &Guest::HostID), F("name", &Guest::Name),
                    F("host_type", &Guest::HostType), F("peers", &Guest::Peers),
                    F("state", &Guest::State)};
}

struct PeerStatePage {
  // Null when there is no peer to describe. The lists below are separate members and can still
  // hold entries then.
  std::optional<PeerDetail> Peer;
  std::vector<Role> Roles;
  std::vector<ServiceLink> Services;
  Time UpdatedAt{};
  std::vector<MachinePeer> Peers;
  std::vector<Guest> Guests;
  std::vector<BadgeProblem> Problems;
};
constexpr auto Fields(record::Of<PeerStatePage>) {
  using P = PeerStatePage;
  return std::tuple{F("peer", &P::Peer),         F("roles", &P::Roles),
                    F("services", &P::Services), F("updated_at", &P::UpdatedAt),
                    F("peers", &P::Peers),       F("guests", &P::Guests),
                    F("problems", &P::Problems)};
}

// ---- the mesh page ---------------------------------------------------------------------------

struct PeerCounts {
  // An agent has these four numbers under the key "peers", where Badge, Guest and PeerStatePage
  // have a list under the same key. A client cannot treat the two alike.
  std::int64_t P2P = 0, Relayed = 0, Idle = 0, Disconnected = 0;
};
constexpr auto Fields(record::Of<PeerCounts>) {
  return std::tuple{F("p2p", &PeerCounts::P2P), F("relayed", &PeerCounts::Relayed),
                    F("idle", &PeerCounts::Idle), F("disconnected", &PeerCounts::Disconnected)};
}

struct MeshAgent {
  std::string Where, Container;
  bool HostNetwork = false;
  std::string Version;
  bool Outdated = false;
  std::string Management, Signal;  // "ok", "down", or empty without a status
  // Both start at 0, so a reader that turns them into a share must handle a total of 0 first.
  std::int64_t RelaysOK = 0, RelaysTotal = 0;
  PeerCounts Peers;
  Time ReportedAt{};
};
constexpr auto Fields(record::Of<MeshAgent>) {
  using A = MeshAgent;
  return std::tuple{F("where", &A::Where),
                    F("container", &A::Container),
                    F("host_network", &A::HostNetwork),
                    F("version", &A::Version),
                    F("outdated", &A::Outdated),
                    F("management", &A::Management),
                    F("signal", &A::Signal),
                    F("relays_ok", &A::RelaysOK),
                    F("relays_total", &A::RelaysTotal),
                    F("peers", &A::Peers),
                    F("reported_at", &A::ReportedAt)};
}

// Its NodeID is plain but HostID is optional: the polling node is known by its node id even if no
// host is matched to it.
struct PolledBy {
  std::string NodeID;
  std::optional<std::uint64_t> HostID;
  std::string Name;
  bool Pinned = false;
};
constexpr auto Fields(record::Of<PolledBy>) {
  return std::tuple{F("node_id", &PolledBy::NodeID), F("host_id", &PolledBy::HostID),
                    F("name", &PolledBy::Name), F("pinned", &PolledBy::Pinned)};
}

// A node that holds the account: when it last had a snapshot and probe results.
struct NodeEntry {
  std::string NodeID, Site;
  std::optional<std::uint64_t> HostID;
  std::string Name;
  bool Polls = false;
  // A node can hold the account without having a snapshot or probe results yet, so either time can
  // be null on its own. ReportedAt is plain and cannot be null.
  std::optional<Time> SnapshotAt, ProbesAt;
  Time ReportedAt{};
};
constexpr auto Fields(record::Of<NodeEntry>) {
  using N = NodeEntry;
  return std::tuple{F("node_id", &N::NodeID),     F("site", &N::Site),
                    F("host_id", &N::HostID),     F("name", &N::Name),
                    F("polls", &N::Polls),        F("snapshot_at", &N::SnapshotAt),
                    F("probes_at", &N::ProbesAt), F("reported_at", &N::ReportedAt)};
}

struct ConnectorState {
  std::uint64_t ID = 0;
  std::string Status, LastError;
  std::optional<Time> LastSyncAt;
  // The key is "polled_by", but the member cannot be called PolledBy, since it would then clash
  // with the name of its own type inside this struct. Null when no node is known to poll.
  std::optional<PolledBy> Poller;
  std::optional<Time> SnapshotAt;
  std::vector<NodeEntry> Nodes;
};
constexpr auto Fields(record::Of<ConnectorState>) {
  using C = ConnectorState;
  return std::tuple{F("id", &C::ID),
                    F("status", &C::Status),
                    F("last_error", &C::LastError),
                    F("last_sync_at", &C::LastSyncAt),
                    F("polled_by", &C::Poller),
                    F("snapshot_at", &C::SnapshotAt),
                    F("nodes", &C::Nodes)};
}

// Also read back from JSON: CheckPeer fills one from a peer row by key and writes it out again. A
// key renamed here but not in the row would therefore leave that member at its default in the
// check's answer.
struct MeshPeer {
  std::string ID, Name, IP, DNSName, Version;
  bool Outdated = false, Connected = false;
  Time LastSeen{};
  std::string MatchedBy;
  // A peer row has no such key, so CheckPeer works it out from the row's "where", which is
  // "managed" for such an agent.
  bool Managed = false;
  std::vector<std::string> Roles;  // role kinds, each once
  std::string DashboardURL;
};
constexpr auto Fields(record::Of<MeshPeer>) {
  using P = MeshPeer;
  return std::tuple{F("id", &P::ID),
                    F("name", &P::Name),
                    F("ip", &P::IP),
                    F("dns_name", &P::DNSName),
                    F("version", &P::Version),
                    F("outdated", &P::Outdated),
                    F("connected", &P::Connected),
                    F("last_seen", &P::LastSeen),
                    F("matched_by", &P::MatchedBy),
                    F("managed", &P::Managed),
                    F("roles", &P::Roles),
                    F("dashboard_url", &P::DashboardURL)};
}

struct Machine {
  // CheckPeer takes "host_id" and "name" from the JSON with a strict get, which fails on null or
  // on another type. Both must stay plain members and keep their keys.
  std::uint64_t HostID = 0;
  std::string Name;
  // Null for a machine that runs on no other known machine.
  std::optional<std::uint64_t> ParentHostID;
  std::string HostType, Site;
  bool Online = false, RunsKeldra = false;
  std::string DashboardURL;
  // Null when the machine has no peer of its own here. CheckPeer then looks for one among the rows
  // of "peers_on_machines" with the same host id.
  std::optional<MeshPeer> Peer;
  std::vector<MeshAgent> Agents;
  bool CanJoin = false, CanUpdateAgent = false;
  std::vector<std::string> Problems;  // problem ids
};
constexpr auto Fields(record::Of<Machine>) {
  using M = Machine;
  return std::tuple{F("host_id", &M::HostID),
                    F("name", &M::Name),
                    F("parent_host_id", &M::ParentHostID),
                    F("host_type", &M::HostType),
                    F("site", &M::Site),
                    F("online", &M::Online),
                    F("runs_keldra", &M::RunsKeldra),
                    F("dashboard_url", &M::DashboardURL),
                    F("peer", &M::Peer),
                    F("agents", &M::Agents),
                    F("can_join", &M::CanJoin),
                    F("can_update_agent", &M::CanUpdateAgent),
                    F("problems", &M::Problems)};
}

struct Joinable {
  std::uint64_t HostID = 0;
  std::string Name, HostType;
  // This member tells whether there is a parent. ParentName is a plain string that is merely empty
  // without one.
  std::optional<std::uint64_t> ParentHostID;
  std::string ParentName, DashboardURL;
  bool Local = false;
};
constexpr auto Fields(record::Of<Joinable>) {
  using J = Joinable;
  return std::tuple{F("host_id", &J::HostID),
                    F("name", &J::Name),
                    F("host_type", &J::HostType),
                    F("parent_host_id", &J::ParentHostID),
                    F("parent_name", &J::ParentName),
                    F("dashboard_url", &J::DashboardURL),
                    F("local", &J::Local)};
}

// A peer on a machine: the machine peer's members, then these.
struct PeerRow {
  // Not listed in Fields below, because F would nest it under a key. PeerRowCodec puts its members
  // into the row's own object.
  MachinePeer Peer;
  std::uint64_t HostID = 0;
  std::string Machine, HostType;
  std::optional<std::uint64_t> ParentHostID;
  std::string ParentName;
  bool MachineOnline = false;
  // Strings, in the same shape as MeshPeer::Roles, because CheckPeer reads a row's "roles" into
  // that member.
  std::vector<std::string> Roles;
  std::string DashboardURL, State;
  std::vector<std::string> Problems;
  bool CanCheck = false, CanUpdateAgent = false;
  std::string NodeURL;
};
constexpr auto Fields(record::Of<PeerRow>) {
  using R = PeerRow;
  // These keys end up in the same object as those of MachinePeer, so a new one must not repeat a
  // key the machine peer already uses.
  return std::tuple{F("host_id", &R::HostID),
                    F("machine", &R::Machine),
                    F("host_type", &R::HostType),
                    F("parent_host_id", &R::ParentHostID),
                    F("parent_name", &R::ParentName),
                    F("machine_online", &R::MachineOnline),
                    F("roles", &R::Roles),
                    F("dashboard_url", &R::DashboardURL),
                    F("state", &R::State),
                    F("problems", &R::Problems),
                    F("can_check", &R::CanCheck),
                    F("can_update_agent", &R::CanUpdateAgent),
                    F("node_url", &R::NodeURL)};
}

struct MeshCounts {
  // Plain numbers kept beside the lists of MeshPage and tied to them by nothing in this struct.
  // Code that changes a list has to bring its count along.
  std::int64_t PeersOnMachines = 0, MachinesWithPeers = 0, Online = 0, Joinable = 0,
               AccountPeers = 0, AccountPeersElsewhere = 0;
};
constexpr auto Fields(record::Of<MeshCounts>) {
  using C = MeshCounts;
  return std::tuple{F("peers_on_machines", &C::PeersOnMachines),
                    F("machines_with_peers", &C::MachinesWithPeers),
                    F("online", &C::Online),
                    F("joinable", &C::Joinable),
                    F("account_peers", &C::AccountPeers),
                    F("account_peers_elsewhere", &C::AccountPeersElsewhere)};
}

struct MeshPage {
  // A page left at its defaults thus says "not configured" and has no connector, which agree with
  // each other.
  bool Configured = false;
  std::optional<ConnectorState> Connector;  // left out without a NetBird connector
  std::vector<Machine> Machines;
  std::vector<PeerRow> PeersOnMachines;
  std::vector<Joinable> Joinables;
  MeshCounts Counts;
  std::string DashboardBase, NewestAgentVersion, UpdateTarget;
};

// The members of a peer row follow those of its machine peer in one object.
struct PeerRowCodec : record::Base {
  // A row has its own members even when its peer is blank, so it never counts as empty and is
  // never left out on that ground.
  static bool Empty(const PeerRow&) { return false; }
  // The merged object is built in this one place, and Append only turns it into text, so the two
  // forms cannot drift apart.
  static record::OrderedJson Json(const PeerRow& r);
  static void Append(std::string& out, const PeerRow& r) {
    // -1 gives compact text without line breaks, and false leaves non-ASCII characters as they
    // are. The replace handler turns invalid UTF-8, such as a lone 0xFF byte in a host name, into
    // U+FFFD, where the default handler would throw and lose the whole answer. The text is added
    // to what out already holds.
    out += Json(r).dump(-1, ' ', false, record::OrderedJson::error_handler_t::replace);
  }
};

// Stands after PeerRowCodec because the list below names that type.
constexpr auto Fields(record::Of<MeshPage>) {
  using M = MeshPage;
  // "connector" is dropped altogether when empty, where other optionals answer null.
  // "peers_on_machines" needs its explicit codec, since the Fields list of PeerRow alone would
  // lose the machine peer's members.
  return std::tuple{F("configured", &M::Configured),
                    F("connector", &M::Connector, record::kOmitEmpty),
                    F("machines", &M::Machines),
                    F<record::List<PeerRowCodec>>("peers_on_machines", &M::PeersOnMachines),
                    F("joinable", &M::Joinables),
                    F("counts", &M::Counts),
                    F("dashboard_base", &M::DashboardBase),
                    F("newest_agent_version", &M::NewestAgentVersion),
                    F("update_target", &M::UpdateTarget)};
}

}  // namespace keldra::netbird::view

/*
 * Turns consensus status and contact records into JSON, reads contacts back, and passes service
 * calls on to whichever implementation is currently held. The holder keeps one atomic shared
 * pointer that is never null, because a missing service is replaced by a shared disabled one. A
 * typed submit goes through the enabled check, payload encoding and timeout default, then into the
 * held service. The helpers at the end judge identity and log progress from a status snapshot.
 */
#include "cluster/raft/service.h"

#include <algorithm>

#include "lib/base/timefmt.h"

namespace keldra::cluster::raft {

using namespace std::chrono_literals;

std::string LeaderShown(const RaftStatus& s) {
  const bool numbered = !s.LeaderID.empty() && std::ranges::all_of(s.LeaderID, [](char c) {
    return c >= '0' && c <= '9';
  });
  if (numbered && !s.LeaderAddr.empty()) return "at " + s.LeaderAddr;
  return s.LeaderID;
}

nlohmann::ordered_json ToJson(const RaftStatus& s) {
  // ordered_json keeps insertion order, so the order of the statements below is the order of the
  // members in the output.
  nlohmann::ordered_json j;
  j["enabled"] = s.Enabled;
  auto text = [&](const char* key, const std::string& v) {
    if (!v.empty()) j[key] = v;
  };
  // Zero is left out, so a reader has to take a missing number as 0.
  auto number = [&](const char* key, std::uint64_t v) {
    if (v != 0) j[key] = v;
  };
  text("cluster_id", s.ClusterID);
  text("node_id", s.NodeID);
  text("state", s.State);
  text("leader_id", s.LeaderID);
  text("leader_addr", s.LeaderAddr);
  number("term", s.Term);
  number("last_index", s.LastIndex);
  number("applied_index", s.AppliedIndex);
  number("commit_index", s.CommitIndex);
  number("durable_index", s.DurableIndex);
  if (s.ApplyStalled) j["apply_stalled"] = true;
  number("apply_passed_over", s.ApplyPassedOver);
  if (!s.ApplyError.empty()) j["apply_error"] = s.ApplyError;
  if (!s.StorageError.empty()) j["storage_error"] = s.StorageError;
  if (s.EngineHalted) j["engine_halted"] = true;
  if (!s.Peers.empty()) {
    // This reference points into j, whose members sit in a vector; adding another member to j may
    // move them, so it is used only inside this block.
    auto& peers = j["peers"] = nlohmann::ordered_json::array();
    for (const Peer& p : s.Peers) {
      peers.push_back({{"id", p.ID}, {"addr", p.Addr}, {"suffrage", p.Suffrage}});
    }
  }
  text("advertise_addr", s.AdvertiseAddr);
  text("advertise_url", s.AdvertiseURL);
  j["bridge_enabled"] = s.BridgeEnabled;
  // Nothing records when a bridge started; the member keeps the zero time for its readers.
  j["bridge_started_at"] = "0001-01-01T00:00:00Z";
  // Three states: an unset value leaves the member out, while a held false is still written.
  if (s.LeaderReachable) j["leader_reachable"] = *s.LeaderReachable;
  // Has to come after the peers are written, since it looks them up in j; without peers the
  // contacts are dropped.
  AddContacts(j, s.Contacts);
  return j;
}

nlohmann::ordered_json ToJson(const Contact& c) {
  nlohmann::ordered_json j = {
      {"id", c.ID}, {"answering", c.Answering}, {"since", FormatRFC3339(c.Since)}};
  if (c.LastContact) j["last_contact"] = FormatRFC3339(*c.LastContact);
  return j;
}

std::optional<Contact> ContactFromJson(const nlohmann::ordered_json& j) {
  if (!j.is_object()) return std::nullopt;
  auto id = j.find("id");
  auto answering = j.find("answering");
  auto since = j.find("since");
  // Each end check stands before the type check that dereferences the iterator, and the type
  // checks stand before the get calls, which throw on a wrong type.
  if (id == j.end() || !id->is_string() || answering == j.end() || !answering->is_boolean() ||
      since == j.end() || !since->is_string()) {
    return std::nullopt;
  }
  auto at = ParseRFC3339(since->get<std::string>());
  if (!at) return std::nullopt;
  Contact c{.ID = id->get<std::string>(), .Answering = answering->get<bool>(), .Since = *at};
  // The last contact is optional: a missing, non-string or unparsable value leaves it unset and
  // the contact is still returned, whereas a bad "since" rejects the whole contact.
  if (auto last = j.find("last_contact"); last != j.end() && last->is_string()) {
    if (auto t = ParseRFC3339(last->get<std::string>())) c.LastContact = *t;
  }
  return c;
}

void AddContacts(nlohmann::ordered_json& status, const std::vector<Contact>& contacts) {
  auto peers = status.find("peers");
  if (peers == status.end() || !peers->is_array()) return;
  for (auto& p : *peers) {
    for (const Contact& c : contacts) {
      // Peers and contacts are matched by id alone; a peer that no contact names keeps its members
      // unchanged.
      if (p.value("id", "") != c.ID) continue;
      // Going through the contact's own JSON form gives the times the same format in both places.
      nlohmann::ordered_json j = ToJson(c);
      p["answering"] = j["answering"];
      p["since"] = j["since"];
      if (j.contains("last_contact")) p["last_contact"] = j["last_contact"];
    }
  }
}

// Arguments are ignored. SubmitForwarded has no override in this class, so the base version leads
// to SubmitCommand and is refused in the same way.
keldra::Status DisabledService::AddNonvoter(const std::string&, const std::string&) {
  return Fail(kErrDisabled);
}
keldra::Status DisabledService::AddVoter(const std::string&, const std::string&) {
  return Fail(kErrDisabled);
}
keldra::Status DisabledService::Close() { return Ok(); }
keldra::Status DisabledService::DemoteVoter(const std::string&) { return Fail(kErrDisabled); }
keldra::Status DisabledService::RemovePeer(const std::string&) { return Fail(kErrDisabled); }
Result<SubmitResult> DisabledService::SubmitCommand(const Context&, const Command&,
                                                    std::chrono::nanoseconds) {
  return Fail(kErrDisabled);
}
keldra::Status DisabledService::TransferLeadership() { return Fail(kErrDisabled); }
keldra::Status DisabledService::ReaddressPeer(const std::string&, const std::string&) {
  return Fail(kErrDisabled);
}

namespace {
std::shared_ptr<Service> OrDisabled(std::shared_ptr<Service> s) {
  if (s) return s;
  // One instance serves all holders, which works because it has no state. The language makes the
  // first initialization of a local static thread-safe.
  static const auto disabled = std::make_shared<DisabledService>();
  return disabled;
}
}  // namespace

SwappableService::SwappableService(std::shared_ptr<Service> inner)
    : inner_(OrDisabled(std::move(inner))) {}

void SwappableService::Swap(std::shared_ptr<Service> inner) {
  // Calls that loaded the earlier service keep their own reference to it. Close is not called on
  // the replaced service; only the holder's reference is dropped.
  inner_.store(OrDisabled(std::move(inner)));
}

std::shared_ptr<Service> SwappableService::Inner() const { return inner_.load(); }

keldra::Status SwappableService::AddNonvoter(const std::string& id, const std::string& addr) {
  // The temporary shared_ptr lives until the end of the full expression, so the service outlasts
  // the call even if a swap happens meanwhile. The other one-line forwards rely on this too.
  return Inner()->AddNonvoter(id, addr);
}
keldra::Status SwappableService::AddVoter(const std::string& id, const std::string& addr) {
  return Inner()->AddVoter(id, addr);
}
// Closes the held service but keeps holding it; only Swap puts the disabled one in its place.
keldra::Status SwappableService::Close() { return Inner()->Close(); }
keldra::Status SwappableService::DemoteVoter(const std::string& id) {
  return Inner()->DemoteVoter(id);
}
// Every call loads the pointer anew, so two calls in a row may be answered by different services
// if a swap falls between them. Take Inner() once where the answers must belong together.
bool SwappableService::Enabled() const { return Inner()->Enabled(); }
bool SwappableService::IsLeader() const { return Inner()->IsLeader(); }
keldra::Status SwappableService::RemovePeer(const std::string& id) {
  return Inner()->RemovePeer(id);
}
std::optional<std::map<std::string, std::string>> SwappableService::Stats() const {
  return Inner()->Stats();
}
RaftStatus SwappableService::Status() const { return Inner()->Status(); }
Result<SubmitResult> SwappableService::SubmitCommand(const Context& ctx, const Command& cmd,
                                                     std::chrono::nanoseconds timeout) {
  // The held service is kept alive by this local reference until the submit returns.
  auto inner = Inner();
  return inner->SubmitCommand(ctx, cmd, timeout);
}
Result<SubmitResult> SwappableService::SubmitForwarded(const Context& ctx, const Command& cmd,
                                                       std::chrono::nanoseconds timeout) {
  // Forwarded explicitly, because the base version would call SubmitCommand on this holder and
  // bypass the held service's own override.
  auto inner = Inner();
  return inner->SubmitForwarded(ctx, cmd, timeout);
}
keldra::Status SwappableService::TransferLeadership() { return Inner()->TransferLeadership(); }
keldra::Status SwappableService::ReaddressPeer(const std::string& id, const std::string& addr) {
  return Inner()->ReaddressPeer(id, addr);
}

std::shared_ptr<SwappableService> NewSwappableService(std::shared_ptr<Service> inner) {
  return std::make_shared<SwappableService>(std::move(inner));
}

Result<SubmitResult> SubmitTyped(const Context& ctx, Service* svc, CommandType type,
                                 const nlohmann::ordered_json& payload,
                                 std::chrono::nanoseconds timeout) {
  if (svc == nullptr || !svc->Enabled()) return Fail(kErrDisabled);
  // The origin members and the id stay empty here; only type, time and payload are filled in.
  Command cmd;
  cmd.Type = type;
  cmd.Timestamp = std::chrono::system_clock::now();
  try {
    // dump throws when a string is not valid UTF-8; the exception becomes an error result instead
    // of leaving this function.
    cmd.Payload = payload.dump();
  } catch (const std::exception& e) {
    return Fail(Wrap("raft: encode payload", Error(e.what())));
  }
  // Both 0 and -1 s become 5 s, so the service is handed a positive timeout.
  if (timeout <= 0ns) timeout = 5s;
  return svc->SubmitCommand(ctx, cmd, timeout);
}

std::pair<std::string, std::string> NodeIdentity(const Service& raft,
                                                 const std::function<std::string()>& host_name) {
  const RaftStatus st = raft.Status();
  // Both ids come from one snapshot, and both must be set. An enabled node that still lacks one
  // falls through: on host "web1" it gets "standalone-web1" and "web1".
  if (st.Enabled && !st.ClusterID.empty() && !st.NodeID.empty()) return {st.ClusterID, st.NodeID};
  const std::string host = host_name();
  return {"standalone-" + host, host};
}

bool MayMintClusterState(const Service& raft) {
  if (!raft.Enabled()) return true;
  const RaftStatus st = raft.Status();
  // Commit index 0 is excluded because 0 >= 0 would otherwise count as caught up. On a leader with
  // commit index 12, applied 11 gives false and applied 12 gives true; a follower gets false
  // however far it has applied.
  return raft.IsLeader() && st.CommitIndex != 0 && st.AppliedIndex >= st.CommitIndex;
}

bool LogCaughtUp(const Service& raft) {
  if (!raft.Enabled()) return true;
  const RaftStatus st = raft.Status();
  // The same index test without the leader condition, so a follower can pass it too.
  return st.CommitIndex != 0 && st.AppliedIndex >= st.CommitIndex;
}

}  // namespace keldra::cluster::raft

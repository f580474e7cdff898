#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/base/context.h"
#include "lib/base/result.h"

namespace keldra::cluster::raft {

// The consensus layer is off on this node.
inline const Sentinel kErrDisabled{"raft: layer is disabled"};
// An applier turned a command down by a rule of its subsystem (two writes claiming one thing,
// say), not by a fault: every node refuses it alike, and the node that submitted it answers its
// caller with the reason instead of a failure of the leader.
inline const Sentinel kErrRefused{"raft: refused by the appliers"};

// A write went into the log, or may have, but this node cannot tell whether it was made: the
// engine lost its leadership or stopped while the entry was on its way, or this node has not
// applied the committed entry in time. The caller may try again; the command's id keeps a repeat
// single.
inline const Sentinel kErrOutcomeUnknown{
    "raft: the write's outcome is not known here; it may not have been made"};

// A refusal whose text is `message` and whose reason for the submitter's caller is `reason`.
Error Refused(std::string message, std::string reason);
// The reason of a refusal (an error whose chain carries kErrRefused), or none for any other
// error.
std::optional<std::string> RefusalOf(const Error& err);

using CommandType = std::uint16_t;

// One replicated change: a type code, an optional origin (entries imported from another
// cluster), a time stamp and the JSON text of the type's payload.
struct Command {
  CommandType Type = 0;
  std::string OriginClusterID;
  std::string OriginNodeID;
  std::uint64_t OriginIndex = 0;
  std::chrono::system_clock::time_point Timestamp{};
  std::string Payload;
  // Names one submit across its retries: a forward retried against a new leader may reach the
  // log twice, and the state machine applies an id only once. Empty on entries of older nodes.
  std::string ID;
};

// What became of a submitted command: its log index, whether the leader applied it, and what the
// leader's state machine reported for it (the entry is committed even then).
struct SubmitResult {
  std::uint64_t Index = 0;
  bool Applied = false;
  std::optional<Error> Err;
};

struct Peer {
  std::string ID;
  std::string Addr;
  std::string Suffrage;  // "voter" or "nonvoter"
};

// Whether a member answers the leader now, and since when; what the leader judged, passed on by
// a follower that asked it.
struct Contact {
  std::string ID;
  bool Answering = false;
  std::chrono::system_clock::time_point Since{};
  std::optional<std::chrono::system_clock::time_point> LastContact;
};

struct RaftStatus {
  bool Enabled = false;
  std::string ClusterID;
  std::string NodeID;
  std::string State;
  std::string LeaderID;
  std::string LeaderAddr;
  std::uint64_t Term = 0;
  std::uint64_t LastIndex = 0;
  std::uint64_t AppliedIndex = 0;
  std::uint64_t CommitIndex = 0;
  std::uint64_t DurableIndex = 0;
  bool ApplyStalled = false;
  // Entries passed over since the start because every node refuses them alike.
  std::uint64_t ApplyPassedOver = 0;
  // The latest entry this node could not apply, so a stalled or skipped entry is never silent.
  std::string ApplyError;
  // The last write of the consensus files that failed ("cannot write <dir>: <why>"), and whether
  // the engine stopped over it: it then takes part again only once the layer is started anew.
  std::string StorageError;
  bool EngineHalted = false;
  std::vector<Peer> Peers;
  std::string AdvertiseAddr;
  std::string AdvertiseURL;
  bool BridgeEnabled = false;
  std::optional<bool> LeaderReachable;
  // On the leader, each member it has judged.
  std::vector<Contact> Contacts;
};

// The leader as this node can name it to a person: its member name, or "at <address>" while the
// name has not reached this node yet (right after a join the consensus layer knows the leader
// by its number only); empty when no leader is known.
std::string LeaderShown(const RaftStatus& status);

// The JSON form of a status: empty members left out, except enabled, bridge_enabled and
// bridge_started_at (which nothing sets, so it is always the zero time). Each peer the contacts
// judge carries "answering", "since" and "last_contact".
nlohmann::ordered_json ToJson(const RaftStatus& status);
// Sets "answering", "since" and "last_contact" on each peer of a status's JSON form that a
// contact names.
void AddContacts(nlohmann::ordered_json& status, const std::vector<Contact>& contacts);
nlohmann::ordered_json ToJson(const Contact& contact);
// A contact from its JSON form; none when it names no member or says nothing of it.
std::optional<Contact> ContactFromJson(const nlohmann::ordered_json& j);

// What every subsystem sees of the consensus layer. The result type is written keldra::Status
// inside the class: the operation Status() hides it.
class Service {
 public:
  virtual ~Service() = default;
  virtual keldra::Status AddNonvoter(const std::string& id, const std::string& addr) = 0;
  virtual keldra::Status AddVoter(const std::string& id, const std::string& addr) = 0;
  virtual keldra::Status Close() = 0;
  virtual keldra::Status DemoteVoter(const std::string& id) = 0;
  virtual bool Enabled() const = 0;
  virtual bool IsLeader() const = 0;
  virtual keldra::Status RemovePeer(const std::string& id) = 0;
  virtual std::optional<std::map<std::string, std::string>> Stats() const = 0;
  virtual RaftStatus Status() const = 0;
  // Replicates one command. Once it succeeds this node's state machine has applied the entry
  // too (a command forwarded to the leader included), so this node's tables show it. An error
  // means it may not have been committed at all, or, for a forwarded command, that this node
  // did not apply it in time.
  virtual Result<SubmitResult> SubmitCommand(const Context& ctx, const Command& cmd,
                                             std::chrono::nanoseconds timeout) = 0;
  // SubmitCommand on the leader for a command a follower forwarded: that follower answers only
  // once it has applied the entry itself, so the followers are told of the commit at once
  // rather than at the leader's next heartbeat.
  virtual Result<SubmitResult> SubmitForwarded(const Context& ctx, const Command& cmd,
                                               std::chrono::nanoseconds timeout) {
    return SubmitCommand(ctx, cmd, timeout);
  }
  virtual keldra::Status TransferLeadership() = 0;
  // Moves a member to a new address, keeping its role (the engine keeps the first address it
  // learnt for a member, so this removes, adds and assigns it).
  virtual keldra::Status ReaddressPeer(const std::string& id, const std::string& addr) = 0;
};

// The service of a node without cluster: nothing changes, every change is refused with
// kErrDisabled, Close succeeds.
class DisabledService : public Service {
 public:
  keldra::Status AddNonvoter(const std::string&, const std::string&) override;
  keldra::Status AddVoter(const std::string&, const std::string&) override;
  keldra::Status Close() override;
  keldra::Status DemoteVoter(const std::string&) override;
  bool Enabled() const override { return false; }
  bool IsLeader() const override { return false; }
  keldra::Status RemovePeer(const std::string&) override;
  std::optional<std::map<std::string, std::string>> Stats() const override { return std::nullopt; }
  RaftStatus Status() const override { return {}; }
  Result<SubmitResult> SubmitCommand(const Context&, const Command&,
                                     std::chrono::nanoseconds) override;
  keldra::Status TransferLeadership() override;
  keldra::Status ReaddressPeer(const std::string&, const std::string&) override;
};

// The one long-lived holder of the consensus layer: it starts disabled, activation swaps a running
// node in, a reset swaps the disabled service back. Each call reads the held service once, so a
// call that began before a swap finishes on the service it started with, which stays alive until
// then.
class SwappableService final : public Service {
 public:
  explicit SwappableService(std::shared_ptr<Service> inner = nullptr);

  // Holds `inner` from now on; the disabled service when none is given.
  void Swap(std::shared_ptr<Service> inner);
  std::shared_ptr<Service> Inner() const;

  keldra::Status AddNonvoter(const std::string& id, const std::string& addr) override;
  keldra::Status AddVoter(const std::string& id, const std::string& addr) override;
  keldra::Status Close() override;
  keldra::Status DemoteVoter(const std::string& id) override;
  bool Enabled() const override;
  bool IsLeader() const override;
  keldra::Status RemovePeer(const std::string& id) override;
  std::optional<std::map<std::string, std::string>> Stats() const override;
  RaftStatus Status() const override;
  Result<SubmitResult> SubmitCommand(const Context& ctx, const Command& cmd,
                                     std::chrono::nanoseconds timeout) override;
  Result<SubmitResult> SubmitForwarded(const Context& ctx, const Command& cmd,
                                       std::chrono::nanoseconds timeout) override;
  keldra::Status TransferLeadership() override;
  keldra::Status ReaddressPeer(const std::string& id, const std::string& addr) override;

 private:
  std::atomic<std::shared_ptr<Service>> inner_;
};

std::shared_ptr<SwappableService> NewSwappableService(std::shared_ptr<Service> inner = nullptr);

// This node's identity: the cluster and node id while the layer runs with both set; otherwise
// "standalone-<host>" and the host's name, asked only then.
std::pair<std::string, std::string> NodeIdentity(const Service& raft,
                                                 const std::function<std::string()>& host_name);
// True while the layer is off; otherwise only on a caught-up leader.
bool MayMintClusterState(const Service& raft);
// True while the layer is off; otherwise once this node has applied up to the commit index.
bool LogCaughtUp(const Service& raft);

// Builds a command of the given type from a payload's JSON and submits it through the service: the
// one road of every typed submit. With the layer off nothing is encoded and kErrDisabled returned.
// A timeout of zero or less becomes 5 s.
Result<SubmitResult> SubmitTyped(const Context& ctx, Service* svc, CommandType type,
                                 const nlohmann::ordered_json& payload,
                                 std::chrono::nanoseconds timeout);

}  // namespace keldra::cluster::raft

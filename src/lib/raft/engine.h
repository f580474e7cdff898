#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/result.h"
#include "lib/log/logger.h"
#include "lib/raft/room.h"

namespace keldra::raft {

// The engine refused because this node does not lead the cluster.
inline const Sentinel kErrNotLeader{"raft: node is not the leader"};
// The engine did not answer within the caller's deadline; the request may still complete.
inline const Sentinel kErrTimeout{"raft: engine did not answer in time"};
// The engine is shut down (closed, or removed from the configuration).
inline const Sentinel kErrShutdown{"raft: engine is shut down"};
// Another membership change was still in progress when the deadline passed.
inline const Sentinel kErrBusy{"raft: engine is busy"};
// Two different member ids map to the same numeric id.
inline const Sentinel kErrIDCollision{"raft: member id collides with another member's id"};
// A member being given its role did not answer at its address (nothing there speaks the
// consensus protocol with this cluster's key).
inline const Sentinel kErrUnreachable{"raft: the member did not answer"};

// A member that did not take its new address was put back at the one it had, as a nonvoter: the
// move was not made, and nobody is left out of the configuration.
inline const Sentinel kErrPutBack{"raft: the member was put back at its old address"};

enum class Suffrage { kVoter, kNonvoter };

struct Server {
  std::string id;
  std::string address;
  Suffrage suffrage = Suffrage::kVoter;
};

// What the engine hands committed entries to. Apply runs on the engine's loop thread and must
// not block it; a snapshot is fixed on the loop thread (PrepareSnapshot, quick) and written off it
// (Snapshot), so a large state never stalls elections or replication; Restore may block (it is
// rare, and nothing can be applied meanwhile).
class StateMachine {
 public:
  virtual ~StateMachine() = default;
  // The committed entry with this log index; called in log order. `caller_waits`: the caller of
  // Engine::Apply on this node that proposed it has its index and waits to collect the entry's
  // outcome from the state machine, which may leave the entry for that caller to apply.
  virtual void Apply(std::uint64_t index, std::string data, bool caller_waits) = 0;
  // On the loop thread: fixes the state the next Snapshot captures, the state as of the last
  // index handed to Apply. An error (busy) makes the engine try later.
  virtual Status PrepareSnapshot() { return Ok(); }
  // On a worker thread, after PrepareSnapshot succeeded: the state it fixed.
  virtual Result<std::string> Snapshot() = 0;
  // On the loop thread, once the engine is done with the snapshot, whether it was kept or not.
  virtual void FinishSnapshot() {}
  virtual Status Restore(std::string data) = 0;
};

struct Options {
  std::string node_id;
  // What peers dial, recorded in the configuration as given.
  std::string address;
  // Where to listen; empty means the address. A name listens on every address it resolves to.
  std::string bind_address;
  // The cluster transport key (32 bytes) and the cluster it belongs to: a peer must hold both
  // to be heard. Without a key the engine does not open.
  std::string transport_key;
  std::string cluster_id;
  // A peer that has not authenticated and named itself within this is dropped.
  std::chrono::milliseconds handshake{5000};
  // The engine's own directory (log segments, metadata, snapshots); created when missing.
  std::string dir;
  // The leader sends heartbeats this often when idle.
  std::chrono::milliseconds heartbeat{100};
  // A follower that hears nothing for this long (randomised up to twice as long) stands.
  std::chrono::milliseconds election{1000};
  // A node that cannot apply entries stands only once no leader has been heard of for this
  // long (see SetStalled); zero means four election timeouts.
  std::chrono::milliseconds stalled_stand_after{0};
  unsigned snapshot_threshold = 4096;
  unsigned snapshot_trailing = 8192;
  // Size of each preallocated log segment. The engine opens only where one fits.
  std::size_t segment_size = kSegmentSize;
};

// Whether a member answers the leader, as the leader's contact with it shows.
struct MemberContact {
  std::string id;
  bool answering = false;
  // Since when it answers, or since its last answer before it stopped.
  std::chrono::system_clock::time_point since{};
  // Its last answer; none when the leader never heard it.
  std::optional<std::chrono::system_clock::time_point> last_contact;
};

// A consistent view of the engine, built on its loop thread.
struct View {
  std::string state;  // "Follower", "Candidate", "Leader", "Shutdown", "Unknown"
  std::uint64_t term = 0;
  std::uint64_t last_index = 0;
  std::uint64_t commit_index = 0;
  // Counts the entries the state machine is never handed too (barriers, configuration changes,
  // member names).
  std::uint64_t last_applied = 0;
  std::string leader_id;  // empty when no leader is known
  std::string leader_address;
  std::vector<Server> configuration;
  // On the leader, the members it has judged (a spare, or a member it has not yet had the time
  // to hear, is left out); empty on any other node. Renewed a few times a second.
  std::vector<MemberContact> contacts;
  // The last write of the engine's own files (term and vote, log, snapshots) that failed, as
  // "cannot write <dir>: <why>"; empty again once one succeeds.
  std::string storage_error;
  // The engine stopped by itself: a write of its log, term or vote failed (it takes part in
  // nothing it could not store), or the library gave up after an error. Its state reads
  // "Shutdown" and it stays so; only opening the directory again brings the member back.
  bool halted = false;

  // The counters as text, for status pages.
  std::map<std::string, std::string> Table() const;
};

// A narrow, thread-safe face over libraft. One thread runs the engine's event loop; every call
// is handed to it and waited for with the caller's own deadline, so no caller ever touches the
// engine's state directly.
class Engine {
 public:
  static Result<std::unique_ptr<Engine>> Open(Options options, StateMachine* sm,
                                              log::Logger logger);
  ~Engine();  // closes
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Writes the first configuration. False (and no error) when the directory already holds
  // state: the node then rejoins the configuration it has. Only before Start.
  Result<bool> Bootstrap(const std::vector<Server>& servers);
  // Starts listening and taking part in the cluster.
  Status Start();

  // Appends one entry (leader only) and waits until it is committed and handed to the state
  // machine; returns its index. Once it has the index, the caller collects the entry's outcome
  // from the state machine (it was handed over with `caller_waits`). `accept` bounds the whole
  // wait. With `followers_wait` (an entry a follower forwarded and waits to apply itself) the
  // followers hear of its commit at once; otherwise the next append or heartbeat tells them.
  Result<std::uint64_t> Apply(std::string data, std::chrono::nanoseconds accept,
                              bool followers_wait = false);

  // Membership changes (leader only). Changes are made one at a time; while the engine refuses a
  // concurrent change it is retried until the deadline. A member that Add brought in and could
  // not give its role (one that never answers, kErrUnreachable) is removed again, so that no
  // half-added member stays behind.
  Status Add(const std::string& id, const std::string& address, Suffrage suffrage,
             std::chrono::nanoseconds timeout);
  Status Assign(const std::string& id, Suffrage suffrage, std::chrono::nanoseconds timeout);
  Status Remove(const std::string& id, std::chrono::nanoseconds timeout);
  // Moves a member to a new address, keeping its role. The engine keeps the address it first
  // learnt for a member, so this removes, adds and assigns; not for this node itself. A member
  // that does not take its role at the new address (the node stopped answering halfway, as a
  // node killed during its move does) is put back at its old address as a nonvoter: the error
  // is then kErrPutBack.
  Status Readdress(const std::string& id, const std::string& address,
                   std::chrono::nanoseconds timeout);
  // Hands leadership to a voter the engine picks; returns once the transfer ended either way.
  Status Transfer(std::chrono::nanoseconds timeout);
  // The same to the given voter. A voter that cannot apply entries turns it down, which ends it
  // after an election timeout with this node still leading.
  Status TransferTo(const std::string& id, std::chrono::nanoseconds timeout);

  // Whether this node's state machine cannot apply entries (its database is down or full): while
  // it cannot, this node withholds its vote requests until no leader has been heard of for
  // Options::stalled_stand_after (so a voter that can apply wins first, and a cluster whose every
  // voter is stalled still elects one), and turns hand-overs down. It still votes and stores
  // entries.
  void SetStalled(bool stalled);

  // The view the loop thread published after its last iteration (it republishes whenever
  // something shown changed), so reading never waits for the loop. kErrShutdown once closed.
  Result<View> Read() const;

  // Stops the engine and its thread; idempotent.
  void Close();

  struct Impl;

 private:
  explicit Engine(std::unique_ptr<Impl> impl);
  // The end of a Readdress whose member did not take its role at `address`: the member goes
  // back to `old_address` as a nonvoter.
  Status PutBack(const std::string& id, const std::string& address, const std::string& old_address,
                 const Error& why);
  // 0: a voter the engine picks.
  Status TransferToNumber(std::uint64_t target, std::chrono::nanoseconds timeout);
  std::unique_ptr<Impl> impl_;
};

}  // namespace keldra::raft

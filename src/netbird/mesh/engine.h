#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/log/logger.h"
#include "netbird/mesh/api.h"
#include "netbird/mesh/naming.h"
#include "netbird/mesh/state.h"
#include "netbird/monitor/agents.h"

// The mesh engine joins this node to the NetBird account as client, router or exit peer, leaves
// it again and cleans up after a failed operation. One operation at a time; each runs as a
// background task that saves the record after every step and every object, so a server that
// stops anywhere resumes the stored step at its next start and never loses track of an object.
namespace keldra::netbird::mesh {

inline const Sentinel kErrBusy{"another mesh operation is running on this node"};
inline const Sentinel kErrNotConfigured{"no NetBird connector is configured"};
inline const Sentinel kErrNotManaged{"this node does not run a keldra managed NetBird agent"};
inline const Sentinel kErrJoinPending{
    "a failed join is pending on this node: retry it with the same settings, or clean it up "
    "first"};
inline const Sentinel kErrLeavePending{
    "a failed leave is pending on this node: retry the leave first"};
inline const Sentinel kErrNothingToClean{"nothing to clean up"};

// The NetBird account to work in.
struct Account {
  std::shared_ptr<mesh::API> API;
  std::string ManagementURL;
  std::string AgentVersion;
};

// What the runtime is asked to run. SetupKey is empty once the agent has its identity.
struct AgentSpec {
  std::string Version, ManagementURL, Hostname, SetupKey, Role;
};

struct RoleSupport {
  bool Supported = true;
  std::string Reason;
};

// Runs the local NetBird agent (a container beside the server, or a native service).
class Runtime {
 public:
  virtual ~Runtime() = default;
  virtual std::vector<Agent> Agents(const Context& ctx) = 0;
  virtual std::string Kind() const = 0;
  virtual Status Start(const Context& ctx, const AgentSpec& spec) = 0;
  virtual Status Stop(const Context& ctx, bool drop_identity) = 0;
  virtual RoleSupport Support(std::string_view role) = 0;
};

// A runtime that can make its agent list current on demand.
class Refresher {
 public:
  virtual ~Refresher() = default;
  virtual Status Refresh(const Context& ctx) = 0;
};

struct Deps {
  std::optional<log::Logger> Logger;
  StateStore* Store = nullptr;
  mesh::Runtime* Runtime = nullptr;
  std::function<Result<mesh::Account>(const Context&)> Account;
  TextFunc NodeName, NodeKey, PrimaryIPv4;
  std::chrono::nanoseconds PeerWait{0};   // 180 s when not positive
  std::chrono::nanoseconds PollEvery{0};  // 3 s when not positive
  std::function<TimePoint()> Now;         // the system clock when unset
};

using OptState = std::optional<JoinState>;

class Engine {
 public:
  explicit Engine(Deps deps);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Resumes an interrupted operation under ctx, which also ends every operation it runs.
  void Start(const Context& ctx);
  // Blocks until every background task has ended.
  void Wait();

  Result<OptState> State(const Context& ctx);
  std::string LocalPeerID(const Context& ctx);
  Result<OptState> Join(const Context& ctx, JoinRequest req);
  Result<OptState> Leave(const Context& ctx, bool drop_identity);
  // Runs in the caller's task.
  Result<OptState> Cleanup(const Context& ctx);
  mesh::Names Names(const Context& ctx) const;

  // The account's target agent version; empty when the account cannot be read.
  std::string TargetAgentVersion(const Context& ctx);
  // Validates and records an agent version change, then runs it in the background; a copy of
  // the update record.
  Result<AgentUpdate> UpdateAgent(const Context& ctx, std::string version);

 private:
  using KeepSet = std::set<std::string>;

  TimePoint Now() const;
  void Info(std::string_view msg, std::initializer_list<log::Field> fields) const;
  void Launch(JoinState st);
  void Run(JoinState st);
  void Persist(JoinState& st);
  Result<mesh::Account> AccountWithRetries();
  void Hold(std::function<void()> task);

  // Agent updates.
  std::string runningVersion(const Context& ctx);
  Status rollbackAgent(const Context& ctx, JoinState& st, const std::string& management_url,
                       const std::string& previous);
  void runUpdate(JoinState st, mesh::Account acc, std::string previous);
  void settleInterruptedUpdate(JoinState st);

  // The steps.
  Status joinStep(const Context& ctx, const mesh::Account& acc, JoinState& st);
  Status leaveStep(const Context& ctx, const mesh::Account& acc, JoinState& st);
  Result<APIPeer> waitPeer(const Context& ctx, mesh::API& api, JoinState& st);
  Result<bool> keyUsed(const Context& ctx, mesh::API& api, const JoinState& st);
  std::string_view afterLostKey(const Context& ctx, mesh::API& api, const JoinState& st);
  std::string agentProblem(const Context& ctx);
  std::string agentVersion(const Context& ctx, const mesh::Account& acc, const JoinState& st);
  Status startAgent(const Context& ctx, const mesh::Account& acc, JoinState& st,
                    std::string_view role, bool with_key);
  // After a failed join: the agent is put back without its setup key, so the key leaves the
  // agent's provisioning (the desired state) at once and not only at a later cleanup.
  void withdrawKey(const mesh::Account& acc, JoinState& st);
  Result<std::vector<APIGroup>> validate(const Context& ctx, mesh::API& api,
                                         const JoinRequest& req);

  // The objects, created write-ahead.
  Status savePending(JoinState& st, std::string_view kind, std::string_view name,
                     std::string_view network);
  void commit(JoinState& st, std::string_view kind, std::string_view id, std::string_view name,
              std::string_view network);
  bool pendingNames(const JoinState& st, std::string_view kind, std::string_view name,
                    std::string_view network) const;
  Status ensureGroup(const Context& ctx, mesh::API& api, JoinState& st,
                     const std::vector<APIGroup>& groups);
  Status makeSetupKey(const Context& ctx, mesh::API& api, JoinState& st,
                      const std::vector<APIGroup>& groups);
  Status ensureRole(const Context& ctx, mesh::API& api, JoinState& st);
  Result<std::string> ensureNetwork(const Context& ctx, mesh::API& api, JoinState& st,
                                    const std::string& name, KeepSet& keep);
  Status ensureResource(const Context& ctx, mesh::API& api, JoinState& st,
                        const std::string& network, KeepSet& keep, const std::string& name,
                        const std::string& address);
  Status ensureRouter(const Context& ctx, mesh::API& api, JoinState& st, const std::string& network,
                      KeepSet& keep);
  Status adoptPending(const Context& ctx, mesh::API& api, JoinState& st);
  Status deleteRoutersOfPeer(const Context& ctx, mesh::API& api, JoinState& st);
  Status deleteObject(const Context& ctx, mesh::API& api, const Created& c);
  // Deletes each recorded role object (in deletion order) that keep does not hold.
  Status deleteRoleObjects(const Context& ctx, mesh::API& api, JoinState& st, const KeepSet* keep,
                           std::string_view only_attempt, std::string_view prefix,
                           std::vector<std::string>* problems);
  Result<OptState> cleanupRoleChange(const Context& ctx, const Result<mesh::Account>& acc,
                                     JoinState st);

  Deps deps_;
  std::mutex mu_;
  bool running_ = false;
  Context base_ = Context::Background();
  std::vector<std::thread> tasks_;
  // The secret of the current setup key: in memory only, never stored, logged or answered.
  std::string key_;
};

// Why an agent start failed, in the administrator's words when the registry refused the image.
std::string updateFailure(const Error& err, std::string_view version);
std::string pullReason(std::string_view lower);

std::vector<Created> deletionOrder(const std::vector<Created>& records);
std::set<std::string> touchedNetworks(const JoinState& st);

}  // namespace keldra::netbird::mesh

/*
 * Accepts join, leave and cleanup requests for this node and drives them step by step to done or
 * failed. Join and Leave check the stored record, save the new one and only then launch a thread,
 * whose Run loop executes one step at a time and persists after each. The flag running_, guarded
 * by mu_, admits one operation at a time; the running one has key_ to itself. Start must come
 * before other operations, since it sets the context that background tasks read without the lock.
 * Cleanup works in the calling thread but takes the same flag.
 */
#include "netbird/mesh/engine.h"

#include <utility>

#include "lib/base/strings.h"

namespace keldra::netbird::mesh {

namespace {

constexpr auto kDefaultPeerWait = std::chrono::seconds(180);
constexpr auto kDefaultPollEvery = std::chrono::seconds(3);
// Six calls have five waits between them. With the default 3 s they are 3, 6, 12, 24 and 48 s, so
// 93 s pass before the read is given up.
constexpr int kAccountCalls = 6;

}  // namespace

Engine::Engine(Deps deps) : deps_(std::move(deps)) {
  if (deps_.PeerWait <= std::chrono::nanoseconds::zero()) deps_.PeerWait = kDefaultPeerWait;
  if (deps_.PollEvery <= std::chrono::nanoseconds::zero()) deps_.PollEvery = kDefaultPollEvery;
}

// Destroying a joinable std::thread ends the program, so the tasks are joined first. Nothing is
// cancelled here: to stop early, end the context given to Start before this.
Engine::~Engine() { Wait(); }

TimePoint Engine::Now() const { return deps_.Now ? deps_.Now() : std::chrono::system_clock::now(); }

void Engine::Info(std::string_view msg, std::initializer_list<log::Field> fields) const {
  if (deps_.Logger) deps_.Logger->Info(msg, fields);
}

mesh::Names Engine::Names(const Context& ctx) const {
  return NamesForKey(nodeKey(ctx, deps_.NodeKey, deps_.NodeName));
}

void Engine::Start(const Context& ctx) {
  std::lock_guard lock(mu_);
  // Until this assignment base_ is the background context, under which operations run without
  // being cancellable.
  base_ = ctx;
  auto st = deps_.Store->Load(ctx);
  if (!st || !st->has_value()) return;
  JoinState& s = **st;
  // An agent update is recorded beside a join or leave, not as one, so it is looked for separately
  // and settled rather than run again.
  if (s.Update && s.Update->Step == kUpdateRunning && !s.Running()) {
    running_ = true;
    // The lambda holds its own copy of the record; the loaded one is gone once Start returns.
    Hold([this, s]() mutable { settleInterruptedUpdate(std::move(s)); });
    return;
  }
  if (!s.Running()) return;
  Info("netbird mesh: resuming an interrupted operation", {{"op", s.Op}, {"step", s.Step}});
  running_ = true;
  Launch(std::move(s));
}

void Engine::Wait() {
  std::vector<std::thread> tasks;
  {
    std::lock_guard lock(mu_);
    // The threads are taken out under the lock but joined without it: each task locks mu_ at its
    // end to clear running_, so joining with the lock held would deadlock.
    tasks.swap(tasks_);
  }
  for (auto& t : tasks) t.join();
}

Result<OptState> Engine::State(const Context& ctx) {
  auto st = deps_.Store->Load(ctx);
  if (!st) return Fail(st.error());
  // An empty optional means that no record exists, which is different from a failed load.
  if (!st->has_value()) return OptState{};
  return OptState{(*st)->Public()};
}

std::string Engine::LocalPeerID(const Context& ctx) {
  auto st = deps_.Store->Load(ctx);
  // A load error, a missing record and an unmanaged node all give the same empty answer.
  if (!st || !st->has_value() || !(*st)->Managed()) return "";
  return (*st)->PeerID;
}

Result<OptState> Engine::Join(const Context& ctx, JoinRequest req) {
  if (auto st = normalize(req); !st) return Fail(st.error());
  std::lock_guard lock(mu_);
  if (running_) return Fail(kErrBusy);
  // Asked before anything is stored, so an unsupported role leaves no record behind.
  if (deps_.Runtime != nullptr) {
    RoleSupport support = deps_.Runtime->Support(req.Role);
    if (!support.Supported) return Fail(Unsupported(support.Reason));
  }
  // Only tests that the account can be read now; Run reads it again for every step.
  if (auto acc = deps_.Account(ctx); !acc) return Fail(acc.error());
  auto loaded = deps_.Store->Load(ctx);
  if (!loaded) return Fail(loaded.error());
  TimePoint now = Now();
  JoinState st;
  bool reuse = false;
  if (loaded->has_value()) {
    JoinState& old = **loaded;
    if (old.Op == kOpLeave && old.Step == kStepFailed) return Fail(kErrLeavePending);
    if (old.Op == kOpJoin && old.Step == kStepFailed) {
      if (!sameRequest(old.Request, req)) return Fail(kErrJoinPending);
      st = std::move(old);
      // The retry goes on at the step that failed and keeps the objects recorded so far. key_ is
      // kept too, so a secret still in memory stays usable.
      st.Step = st.FailedStep;
      st.FailedStep.clear();
      st.Error.clear();
      reuse = true;
    } else if (old.Op == kOpJoin && old.Step == kStepDone && old.Managed()) {
      // Already joined as asked: the stored state is the answer and no task starts.
      if (sameRequest(old.Request, req)) return OptState{old.Public()};
      st = std::move(old);
      // A changed request on a joined node becomes a role change. The old request is kept so that
      // Cleanup can go back to it, while groups and peer name carry over.
      st.PrevRequest = st.Request;
      JoinRequest next = req;
      next.Groups = st.Request.Groups;
      next.PeerName = st.PeerName;
      st.Request = std::move(next);
      st.Role = req.Role;
      st.RoleChange = true;
      // A fresh attempt id tells the objects of this role change from the earlier ones;
      // cleanupRoleChange deletes by it.
      st.Attempt = newID();
      // The peer is already registered, so the setup key step is skipped.
      st.Step = std::string(kStepAgent);
      st.Error.clear();
      reuse = true;
    }
  }
  if (!reuse) {
    if (req.PeerName.empty())
      req.PeerName = DefaultPeerName(hostName(ctx, deps_.NodeName), req.Role);
    st = JoinState{};
    st.ID = newID();
    st.Attempt = newID();
    st.Op = std::string(kOpJoin);
    st.Step = std::string(kStepSetupKey);
    st.Role = req.Role;
    st.PeerName = req.PeerName;
    st.Request = std::move(req);
    st.StartedAt = now;
    // A secret left over from an earlier join does not belong to the key this one will make.
    key_.clear();
  }
  st.UpdatedAt = now;
  // Saved before the launch: if the save fails, running_ stays false and nothing has started.
  if (auto saved = deps_.Store->Save(ctx, st); !saved) return Fail(saved.error());
  // Copied now because the next lines move st into the task.
  OptState answer = st.Public();
  running_ = true;
  Launch(std::move(st));
  return answer;
}

Result<OptState> Engine::Leave(const Context& ctx, bool drop_identity) {
  std::lock_guard lock(mu_);
  if (running_) return Fail(kErrBusy);
  auto loaded = deps_.Store->Load(ctx);
  if (!loaded) return Fail(loaded.error());
  if (!loaded->has_value()) return Fail(kErrNotManaged);
  JoinState st = std::move(**loaded);
  if (st.Op == kOpLeave && st.Step == kStepFailed) {
    st.Step = st.FailedStep;
    st.FailedStep.clear();
    st.Error.clear();
    // A retry can add the wish to drop the identity but not withdraw it: true first and false now
    // still drops it.
    st.DropIdentity = st.DropIdentity || drop_identity;
  } else {
    // A first join that failed must be retried or cleaned up. A failed role change may be left,
    // because the node had joined before it.
    if (st.Op == kOpJoin && st.Step == kStepFailed && !st.RoleChange) {
      return Fail(kErrJoinPending);
    }
    if (!st.Managed()) return Fail(kErrNotManaged);
    st.Op = std::string(kOpLeave);
    st.Step = std::string(kStepRouter);
    st.Error.clear();
    st.FailedStep.clear();
    st.DropIdentity = drop_identity;
    st.RoleChange = false;
    st.PrevRequest.reset();
  }
  st.UpdatedAt = Now();
  if (auto saved = deps_.Store->Save(ctx, st); !saved) return Fail(saved.error());
  OptState answer = st.Public();
  running_ = true;
  Launch(std::move(st));
  return answer;
}

Result<OptState> Engine::Cleanup(const Context& ctx) {
  JoinState st;
  {
    std::lock_guard lock(mu_);
    if (running_) return Fail(kErrBusy);
    auto loaded = deps_.Store->Load(ctx);
    if (!loaded) return Fail(loaded.error());
    if (!loaded->has_value()) return Fail(kErrNothingToClean);
    st = std::move(**loaded);
    // An agent or a pending entry alone is enough to clean, even when no object is recorded.
    if (st.Step != kStepFailed ||
        (st.CreatedObjects.empty() && !st.Agent && !st.Pending.has_value())) {
      return Fail(kErrNothingToClean);
    }
    running_ = true;
  }
  // Clears running_ on every way out of Cleanup. The lock is free during the remote calls, so
  // other requests get a busy answer instead of blocking.
  struct Clear {
    Engine* e;
    ~Clear() {
      std::lock_guard lock(e->mu_);
      e->running_ = false;
    }
  } clear{this};

  auto acc = deps_.Account(ctx);
  if (st.Op == kOpJoin && st.RoleChange && st.PrevRequest) {
    return cleanupRoleChange(ctx, acc, std::move(st));
  }
  std::vector<std::string> problems;
  // A missing account is noted, not returned, because the local agent can still be removed.
  if (!acc) {
    if (!st.CreatedObjects.empty() || st.Pending) {
      problems.push_back("the NetBird connector is unavailable (" + acc.error().Message() +
                         "): the objects listed in created were left in the account");
    }
  } else {
    mesh::API& api = *acc->API;
    if (auto r = adoptPending(ctx, api, st); !r) problems.push_back(r.error().Message());
    if (!st.PeerID.empty()) {
      if (auto r = deleteRoutersOfPeer(ctx, api, st); !r) problems.push_back(r.error().Message());
    }
    // deletionOrder returns a new vector, so removing entries from the record inside the loop does
    // not disturb the iteration.
    for (const Created& c : deletionOrder(st.CreatedObjects)) {
      // After an earlier problem the peer stays, and so does the agent below, which leaves both in
      // place for the next cleanup.
      if (!problems.empty() && c.Kind == kKindPeer) break;
      if (auto r = deleteObject(ctx, api, c); !r) {
        problems.push_back(r.error().Message());
        continue;
      }
      st.remove(c.Kind, c.ID);
      // Saved after each deletion, so a stop here leaves only the remaining objects on record.
      Persist(st);
    }
  }
  if (st.Agent && (!acc || problems.empty())) {
    // A failed join always gives up its identity; a failed leave follows what was asked.
    bool drop = st.Op == kOpJoin ? true : st.DropIdentity;
    if (auto r = deps_.Runtime->Stop(ctx, drop); !r) {
      problems.push_back("remove the agent: " + r.error().Message());
    } else {
      st.Agent = false;
    }
  }
  // Without an account the cleanup still counts as done once the agent is gone. The step is then
  // done while Error names what was left behind.
  if (problems.empty() || (!st.Agent && !acc)) {
    Info("netbird mesh: cleaned up a failed operation", {{"op", st.Op}});
    st.Step = std::string(kStepDone);
    st.FailedStep.clear();
    st.Error = strings::Join(problems, "; ");
    // The ids are kept as long as the record still lists objects.
    if (st.CreatedObjects.empty()) {
      st.PeerID.clear();
      st.GroupID.clear();
    }
    key_.clear();
  } else {
    // The step stays failed, so Cleanup can be called again.
    st.Error = "cleanup incomplete: " + strings::Join(problems, "; ");
  }
  Persist(st);
  return OptState{st.Public()};
}

Result<OptState> Engine::cleanupRoleChange(const Context& ctx, const Result<mesh::Account>& acc,
                                           JoinState st) {
  // Going back needs the account, both to delete objects and to start the agent, so the record is
  // left untouched without it.
  if (!acc) return Fail(acc.error());
  mesh::API& api = *acc->API;
  std::vector<std::string> problems;
  if (auto r = adoptPending(ctx, api, st); !r) problems.push_back(r.error().Message());
  (void)deleteRoleObjects(ctx, api, st, nullptr, st.Attempt, "", &problems);
  if (problems.empty()) {
    // A copy, because PrevRequest is reset below while its values are still being used.
    const JoinRequest prev = *st.PrevRequest;
    // Started without a key, as the agent registered during the earlier join.
    if (auto r = startAgent(ctx, *acc, st, prev.Role, false); !r) {
      problems.push_back("put the agent back on the previous role: " + r.error().Message());
    } else {
      // From here the record reads as a finished join in the old role, so the same request as
      // before is answered at once.
      st.Request = prev;
      st.Role = prev.Role;
      st.RoleChange = false;
      st.PrevRequest.reset();
      st.Step = std::string(kStepDone);
      st.FailedStep.clear();
    }
  }
  st.Error = problems.empty() ? "" : "cleanup incomplete: " + strings::Join(problems, "; ");
  Persist(st);
  return OptState{st.Public()};
}

void Engine::Hold(std::function<void()> task) {
  // Called with mu_ held and running_ set; the task clears it when it ends.
  tasks_.emplace_back([this, task = std::move(task)] {
    // Runs without mu_, so State and busy answers stay available. An exception leaving the task
    // would end the program.
    task();
    std::lock_guard lock(mu_);
    running_ = false;
  });
}

void Engine::Launch(JoinState st) {
  Hold([this, st = std::move(st)]() mutable { Run(std::move(st)); });
}

void Engine::Persist(JoinState& st) {
  st.UpdatedAt = Now();
  // Saved under a context that is never cancelled, so the state reaches the database even while
  // the server stops.
  if (auto r = deps_.Store->Save(Context::Background(), st); !r) {
    Info("netbird mesh: save state", {{"error", r.error()}});
  }
}

Result<mesh::Account> Engine::AccountWithRetries() {
  auto delay = deps_.PollEvery;
  for (int call = 1;; ++call) {
    auto acc = deps_.Account(base_);
    // A missing connector is returned at once, since Run handles it differently from a read that
    // failed.
    if (acc || acc.error().Is(kErrNotConfigured)) return acc;
    if (call == kAccountCalls) {
      return Fail(Error("read the NetBird connector: " + acc.error().Message()));
    }
    Info("netbird mesh: the NetBird connector could not be read, retrying",
         {{"error", acc.error()}, {"retry_in", delay}});
    // A true answer means the context ended during the wait, so its error is returned instead of
    // trying again.
    if (base_.WaitFor(delay)) return Fail(base_.Err().error());
    delay *= 2;
  }
}

void Engine::withdrawKey(const mesh::Account& acc, JoinState& st) {
  // Only an agent that has no peer yet was last started with the key.
  if (deps_.Runtime == nullptr || !st.Agent || !st.PeerID.empty()) return;
  // SetupKey is left empty, which is the point of this start. The recorded version and address win
  // over the account's, which may be empty here.
  AgentSpec spec{.Version = !st.AgentVersion.empty() ? st.AgentVersion : acc.AgentVersion,
                 .ManagementURL = !st.ManagementURL.empty() ? st.ManagementURL : acc.ManagementURL,
                 .Hostname = st.PeerName,
                 .Role = st.Role};
  if (auto r = deps_.Runtime->Start(base_, spec); !r) {
    // The runtime writes the provisioning before it waits for it to apply: a wait that ends
    // without it still took the key out of it.
    Info("netbird mesh: take the setup key back from the agent", {{"error", r.error()}});
    return;
  }
  // A new attempt starts the agent with its key again before it waits for the peer.
  st.FailedStep = std::string(kStepAgent);
}

void Engine::Run(JoinState st) {
  while (st.Step != kStepDone && st.Step != kStepFailed) {
    // Returns without saving, so the stored step is the one the next Start resumes.
    if (base_.Done()) return;
    auto acc = AccountWithRetries();
    Status result = Ok();
    // With the connector gone, a leave cannot delete objects in the account, so it jumps to the
    // agent step, which works locally.
    if (!acc && acc.error().Is(kErrNotConfigured) && st.Op == kOpLeave && st.Step != kStepAgent) {
      if (!st.CreatedObjects.empty()) {
        st.Error =
            "the NetBird connector is gone: the objects listed in created were left in the "
            "account";
      }
      st.Step = std::string(kStepAgent);
    } else if (acc || (st.Op == kOpLeave && st.Step == kStepAgent)) {
      // The agent step of a leave may run with an empty Account whose API pointer is null.
      mesh::Account a = acc ? *acc : mesh::Account{};
      result = st.Op == kOpLeave ? leaveStep(base_, a, st) : joinStep(base_, a, st);
    } else {
      result = Fail(acc.error());
    }
    if (!result) {
      // An error caused by the stop is not recorded as a failure; the operation stays resumable.
      if (base_.Done()) return;
      Info("netbird mesh: step failed",
           {{"op", st.Op}, {"step", st.Step}, {"error", result.error()}});
      // Remembered before Step is overwritten, as a retry starts from it.
      st.FailedStep = st.Step;
      st.Step = std::string(kStepFailed);
      st.Error = result.error().Message();
      // Comes before Persist, so a FailedStep moved back to the agent step is stored together with
      // the failure.
      if (st.Op == kOpJoin) withdrawKey(acc ? *acc : mesh::Account{}, st);
    }
    Persist(st);
  }
  if (st.Step == kStepDone) {
    Info("netbird mesh: operation finished", {{"op", st.Op}, {"role", st.Role}});
  }
}

}  // namespace keldra::netbird::mesh

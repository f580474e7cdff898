// The join and leave steps. Each step may run again after a restart or a retry, so each first
// looks at what the record and the account already hold before it changes anything.
#include <set>

#include "lib/base/strings.h"
#include "netbird/mesh/engine.h"

namespace keldra::netbird::mesh {

namespace {

// Compares lowercased copies, so "Web-Client" equals "web-client".
bool EqualFold(std::string_view a, std::string_view b) {
  return strings::ToLower(a) == strings::ToLower(b);
}

}  // namespace

// Only reads the account, so a bad request fails before joinStep creates a group or a setup key.
// The groups it read are handed back for ensureGroup and makeSetupKey to use.
Result<std::vector<APIGroup>> Engine::validate(const Context& ctx, mesh::API& api,
                                               const JoinRequest& req) {
  auto groups = api.Groups(ctx);
  if (!groups) return Fail(Wrap("read groups", groups.error()));
  for (const auto& want : req.Groups.value_or(std::vector<std::string>{})) {
    bool found = false;
    for (const auto& g : *groups) found = found || g.ID == want || g.Name == want;
    if (!found) return Failf("group \"{}\" does not exist in the account", want);
  }
  if (req.Role == kRoleRouter && !req.NetworkID.empty()) {
    auto nets = api.Networks(ctx);
    if (!nets) return Fail(Wrap("read networks", nets.error()));
    bool found = false;
    for (const auto& n : *nets) found = found || n.ID == req.NetworkID;
    if (!found) return Failf("network \"{}\" does not exist in the account", req.NetworkID);
    if (!req.Resources.IDs.empty()) {
      auto res = api.NetworkResources(ctx, req.NetworkID);
      if (!res) return Fail(Wrap("read the network's resources", res.error()));
      std::set<std::string> ids;
      for (const auto& r : *res) ids.insert(r.ID);
      for (const auto& id : req.Resources.IDs) {
        if (!ids.contains(id)) {
          return Failf("resource \"{}\" is not in network \"{}\"", id, req.NetworkID);
        }
      }
    }
  }
  return std::move(*groups);
}

// The recorded version comes first, so a rerun starts the agent on the version it already had,
// even if the account now names another.
std::string Engine::agentVersion(const Context& ctx, const mesh::Account& acc,
                                 const JoinState& st) {
  if (!st.AgentVersion.empty()) return st.AgentVersion;
  if (st.Agent) {
    if (std::string v = runningVersion(ctx); !v.empty()) return v;
  }
  return acc.AgentVersion;
}

Status Engine::startAgent(const Context& ctx, const mesh::Account& acc, JoinState& st,
                          std::string_view role, bool with_key) {
  AgentSpec spec{.Version = agentVersion(ctx, acc, st),
                 .ManagementURL = acc.ManagementURL,
                 .Hostname = st.PeerName,
                 .SetupKey = with_key ? key_ : "",
                 .Role = std::string(role)};
  if (auto r = deps_.Runtime->Start(ctx, spec); !r) return r;
  st.AgentVersion = spec.Version;
  st.ManagementURL = spec.ManagementURL;
  return Ok();
}

// Runs the one step named in st.Step and stores the next, so a full join takes several calls. A
// first join goes setup_key, agent, peer, router, done; with PeerID already set the agent step
// goes straight to router. On an error from a step's work, st.Step keeps its value and the step
// can run again. The key in key_ has no member in the record, so a restart loses it.
Status Engine::joinStep(const Context& ctx, const mesh::Account& acc, JoinState& st) {
  mesh::API& api = *acc.API;
  if (st.Step == kStepSetupKey) {
    auto groups = validate(ctx, api, st.Request);
    if (!groups) return Fail(groups.error());
    if (auto r = ensureGroup(ctx, api, st, *groups); !r) return r;
    if (key_.empty()) {
      if (auto r = makeSetupKey(ctx, api, st, *groups); !r) return r;
    }
    st.Step = std::string(kStepAgent);
    return Ok();
  }
  if (st.Step == kStepAgent) {
    if (st.PeerID.empty()) {
      if (key_.empty()) {
        st.Step = std::string(afterLostKey(ctx, api, st));
        return Ok();
      }
      // The snapshot must be taken once and saved before the agent starts. Taken again after
      // registration it would contain this node's own peer, and waitPeer would skip that peer
      // until its deadline. KnownTaken tells an empty account from a snapshot not yet made.
      if (!st.KnownTaken) {
        auto peers = api.Peers(ctx);
        if (!peers) return Fail(Wrap("read peers before starting the agent", peers.error()));
        st.KnownPeers.clear();
        for (const auto& p : *peers) st.KnownPeers.push_back(p.ID);
        st.KnownTaken = true;
        Persist(st);
      }
    }
    // Set and saved before the start, because leaveStep stops the agent only when this flag is
    // true. A crash between the save and the start leaves a flag too many, not an unrecorded
    // agent.
    if (!st.Agent) {
      st.Agent = true;
      Persist(st);
    }
    if (auto r = startAgent(ctx, acc, st, st.Role, st.PeerID.empty()); !r) {
      return Fail(Wrap("start the agent", r.error()));
    }
    st.Step = std::string(st.PeerID.empty() ? kStepPeer : kStepRouter);
    return Ok();
  }
  if (st.Step == kStepPeer) {
    // A rerun after the peer was already taken goes straight on to retiring the setup key: the
    // known peers are gone by then, so the lost-key test would make a needless second key.
    if (st.PeerID.empty()) {
      if (key_.empty() && afterLostKey(ctx, api, st) == kStepSetupKey) {
        st.Step = std::string(kStepSetupKey);
        return Ok();
      }
      auto peer = waitPeer(ctx, api, st);
      if (!peer) return Fail(peer.error());
      st.PeerID = peer->ID;
      // add() keeps one record per kind and id.
      st.add(Created{.Kind = std::string(kKindPeer),
                     .ID = peer->ID,
                     .Name = peer->Name,
                     .Attempt = st.Attempt});
      st.KnownPeers.clear();
      st.KnownTaken = false;
      Persist(st);
    }
    if (const Created* k = st.find(kKindSetupKey)) {
      // The id is copied because k points into the record's list, which remove changes. A failed
      // delete does not stop the join: the record stays, and leaveStep tries again.
      std::string id = k->ID;
      if (auto r = api.DeleteSetupKey(ctx, id); !r) {
        Info("netbird mesh: delete the used setup key (kept for cleanup)", {{"error", r.error()}});
      } else {
        st.remove(kKindSetupKey, id);
      }
    }
    // From here the key is no longer needed: the agent has registered, and starting it once more
    // without the key takes it out of the agent's settings.
    key_.clear();
    Persist(st);
    if (auto r = startAgent(ctx, acc, st, st.Role, false); !r) {
      return Fail(Wrap("remove the setup key from the agent", r.error()));
    }
    st.Step = std::string(kStepRouter);
    return Ok();
  }
  if (st.Step == kStepRouter) {
    if (auto r = ensureRole(ctx, api, st); !r) return r;
    st.Step = std::string(kStepDone);
    st.RoleChange = false;
    st.PrevRequest.reset();
    return Ok();
  }
  return Failf("unknown join step \"{}\"", st.Step);
}

// Undoes a join one step per call: routers and role objects, then peer, keys and group, then the
// agent itself. Only the first two steps use acc.
Status Engine::leaveStep(const Context& ctx, const mesh::Account& acc, JoinState& st) {
  if (st.Step == kStepRouter) {
    mesh::API& api = *acc.API;
    if (auto r = adoptPending(ctx, api, st); !r) return r;
    if (!st.PeerID.empty()) {
      if (auto r = deleteRoutersOfPeer(ctx, api, st); !r) return r;
    }
    if (auto r = deleteRoleObjects(ctx, api, st, nullptr, "", "", nullptr); !r) return r;
    st.Step = std::string(kStepPeer);
    return Ok();
  }
  if (st.Step == kStepPeer) {
    mesh::API& api = *acc.API;
    for (std::string_view kind : {kKindPeer, kKindSetupKey, kKindGroup}) {
      // Loops because a kind can have several records, such as a setup key whose delete failed
      // beside a newer one. The copy outlives the remove, and saving after each removal lets a
      // rerun start with what is left.
      while (const Created* c = st.find(kind)) {
        Created copy = *c;
        if (auto r = deleteObject(ctx, api, copy); !r) return r;
        st.remove(copy.Kind, copy.ID);
        Persist(st);
      }
    }
    st.PeerID.clear();
    st.GroupID.clear();
    st.Step = std::string(kStepAgent);
    return Ok();
  }
  if (st.Step == kStepAgent) {
    if (st.Agent) {
      if (auto r = deps_.Runtime->Stop(ctx, st.DropIdentity); !r) {
        return Fail(Wrap("remove the agent", r.error()));
      }
      st.Agent = false;
    }
    st.Step = std::string(kStepDone);
    return Ok();
  }
  return Failf("unknown leave step \"{}\"", st.Step);
}

// A key that cannot be read is an error, not an unused key. waitPeer keeps polling on it, while
// afterLostKey treats it like an unused one.
Result<bool> Engine::keyUsed(const Context& ctx, mesh::API& api, const JoinState& st) {
  const Created* k = st.find(kKindSetupKey);
  if (k == nullptr) return Fail(Error("this join holds no setup key"));
  auto key = api.SetupKey(ctx, k->ID);
  if (!key) return Fail(key.error());
  return key->UsedTimes > 0;
}

// Picks the step to resume from when key_ is empty. A used key means an agent has registered with
// it, so the peer step can follow, but only with a snapshot to tell the new peer from older ones.
// Otherwise a new key is needed.
std::string_view Engine::afterLostKey(const Context& ctx, mesh::API& api, const JoinState& st) {
  if (st.KnownTaken) {
    auto used = keyUsed(ctx, api, st);
    if (used && *used) return kStepPeer;
  }
  return kStepSetupKey;
}

std::string Engine::agentProblem(const Context& ctx) {
  if (deps_.Runtime == nullptr) return "";
  for (const auto& a : deps_.Runtime->Agents(ctx)) {
    if (!a.Managed) continue;
    if (!a.Error.empty()) return a.Error;
    if (a.Status && !a.Status->Management.Connected) {
      return "management not connected " + a.Status->Management.Error;
    }
  }
  return "";
}

// Polls until exactly one peer is absent from the snapshot, belongs to this node's group and
// carries its name, and the setup key counts as used. API errors do not end the wait; the last is
// kept for the timeout message.
Result<APIPeer> Engine::waitPeer(const Context& ctx, mesh::API& api, JoinState& st) {
  auto deadline = std::chrono::steady_clock::now() + deps_.PeerWait;
  std::set<std::string> known(st.KnownPeers.begin(), st.KnownPeers.end());
  std::optional<Error> last;
  while (true) {
    auto peers = api.Peers(ctx);
    if (!peers) {
      last = peers.error();
    } else {
      std::vector<APIPeer> candidates;
      for (const auto& p : *peers) {
        if (known.contains(p.ID)) continue;
        bool in_group = false;
        for (const auto& g : p.Groups) in_group = in_group || g.ID == st.GroupID;
        if (!in_group) continue;
        // Name is compared only when Hostname is empty: Hostname "web" with Name "web-1" matches
        // PeerName "web".
        bool named = p.Hostname.empty() ? EqualFold(p.Name, st.PeerName)
                                        : EqualFold(p.Hostname, st.PeerName);
        if (named) candidates.push_back(p);
      }
      if (candidates.size() > 1) {
        return Failf(
            "{} new peers named \"{}\" appeared in this node's group — cannot tell which one this "
            "agent is; clean up and retry",
            candidates.size(), st.PeerName);
      }
      if (candidates.size() == 1) {
        auto used = keyUsed(ctx, api, st);
        if (!used) {
          last = used.error();
        } else if (*used) {
          return candidates.front();
        }
      }
    }
    // Checked after the lookup, so even a zero wait looks once. With a wait of 10 s and polls 3 s
    // apart, ignoring call time, lookups fall at 0, 3, 6, 9 and 12 s.
    if (std::chrono::steady_clock::now() >= deadline) {
      std::string msg = fmt::format("the agent did not register as peer \"{}\" within {}",
                                    st.PeerName, FormatElapsed(deps_.PeerWait));
      if (std::string problem = agentProblem(ctx); !problem.empty()) {
        msg += " — the agent reports: " + problem;
      } else if (last) {
        msg += " — last API error: " + last->Message();
      }
      return Fail(Error(msg));
    }
    if (ctx.WaitFor(deps_.PollEvery)) return Fail(ctx.Err().error());
  }
}

}  // namespace keldra::netbird::mesh

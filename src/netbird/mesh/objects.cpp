// The NetBird objects of a join, each created write-ahead: its kind and name are saved as
// `pending` before the create call, so that after a crash an object of exactly that name is
// adopted instead of made twice, while an object of that name the node never announced (made by
// someone else) is refused and left alone.
#include <algorithm>
#include <map>

#include "netbird/mesh/engine.h"

namespace keldra::netbird::mesh {

namespace {

// Sent along with new networks and resources. Ownership is decided from the saved records, not
// from this text.
constexpr std::string_view kDescription = "managed by keldra";

Error Refuse(std::string_view kind, std::string_view name) {
  return Error::Format(
      "a {} named \"{}\" already exists in the NetBird account but was not created by this "
      "node's join — keldra only uses objects it created; delete or rename it in the NetBird "
      "dashboard, then retry",
      kind, name);
}

// The kind is part of the key so that equal ids of different kinds stay apart, as in "network/7"
// and "router/7".
std::string KeepKey(std::string_view kind, std::string_view id) {
  return std::string(kind) + "/" + std::string(id);
}

// Lower ranks are deleted first, so that whatever refers to another object goes before it: routers
// and resources before their network, a setup key before the group it assigns. An unknown kind
// gets 0 and goes with the first.
int Rank(std::string_view kind) {
  static const std::map<std::string_view, int> kRanks = {{kKindRouter, 0},   {kKindResource, 1},
                                                         {kKindNetwork, 2},  {kKindPeer, 3},
                                                         {kKindSetupKey, 4}, {kKindGroup, 5}};
  auto it = kRanks.find(kind);
  return it == kRanks.end() ? 0 : it->second;
}

}  // namespace

// Sorts a copy, so callers may remove records from the state while walking the result. Records of
// group, network, router come out as router, network, group; equal ranks keep their recorded
// order.
std::vector<Created> deletionOrder(const std::vector<Created>& records) {
  std::vector<Created> out = records;
  std::stable_sort(out.begin(), out.end(),
                   [](const Created& a, const Created& b) { return Rank(a.Kind) < Rank(b.Kind); });
  return out;
}

// Collects the ids of the networks this node's join has dealt with: those it created, those its
// objects lie in, and those named by the current and previous request. deleteRoutersOfPeer refuses
// to delete routers outside this set.
std::set<std::string> touchedNetworks(const JoinState& st) {
  std::set<std::string> out;
  auto put = [&](const std::string& id) {
    // Groups, setup keys and requests without a network carry an empty id, which must not count as
    // a network.
    if (!id.empty()) out.insert(id);
  };
  for (const auto& c : st.CreatedObjects) {
    if (c.Kind == kKindNetwork) put(c.ID);
    put(c.Network);
  }
  // Covers a router or resource whose create call went out but was never committed.
  if (st.Pending) put(st.Pending->Network);
  put(st.Request.NetworkID);
  if (st.PrevRequest) put(st.PrevRequest->NetworkID);
  return out;
}

// Announces the object about to be created. There is one pending slot and this overwrites it, so
// callers first check with pendingNames whether an earlier announcement still has to be adopted.
// On failure the caller must not make the create call.
Status Engine::savePending(JoinState& st, std::string_view kind, std::string_view name,
                           std::string_view network) {
  st.Pending = Created{
      .Kind = std::string(kind), .Name = std::string(name), .Network = std::string(network)};
  st.UpdatedAt = Now();
  // Unlike the saves between steps, this one must reach the database: an object created without
  // it would be one that no record names, and a later run would refuse it as foreign.
  if (auto r = deps_.Store->Save(Context::Background(), st); !r) {
    return Fail(Error::Format("save the record of {} {} before creating it: {}", kind, name,
                              r.error().Message()));
  }
  return Ok();
}

// Turns the announced object into a recorded one now that its id is known. The attempt stamped on
// it lets deleteRoleObjects limit itself to the objects of a single attempt.
void Engine::commit(JoinState& st, std::string_view kind, std::string_view id,
                    std::string_view name, std::string_view network) {
  st.add(Created{.Kind = std::string(kind),
                 .ID = std::string(id),
                 .Name = std::string(name),
                 .Network = std::string(network),
                 .Attempt = st.Attempt});
  // Cleared before saving, so that the new record and the emptied slot are stored together.
  st.Pending.reset();
  Persist(st);
}

// Tells whether an object found in the account may be adopted. The network has to match too, since
// resources in two networks can share a name.
bool Engine::pendingNames(const JoinState& st, std::string_view kind, std::string_view name,
                          std::string_view network) const {
  return st.Pending && st.Pending->Kind == kind && st.Pending->Name == name &&
         st.Pending->Network == network;
}

// Settles the node's group in three steps that the other ensure methods repeat: use the record,
// else adopt an object that was announced, else announce and create. Sets st.GroupID on each
// success, which makeSetupKey needs afterwards.
Status Engine::ensureGroup(const Context& ctx, mesh::API& api, JoinState& st,
                           const std::vector<APIGroup>& groups) {
  std::string name = Names(ctx).Group;
  if (const Created* c = st.findObj(kKindGroup, name, "")) {
    st.GroupID = c->ID;
    return Ok();
  }
  for (const auto& g : groups) {
    if (g.Name != name) continue;
    // The name exists but no record holds it; it is the node's own only if the last run stopped
    // between announcing and committing.
    if (!pendingNames(st, kKindGroup, name, "")) return Fail(Refuse("group", name));
    commit(st, kKindGroup, g.ID, name, "");
    st.GroupID = g.ID;
    return Ok();
  }
  if (auto r = savePending(st, kKindGroup, name, ""); !r) return r;
  auto g = api.CreateGroup(ctx, name);
  // The announcement stays in place on failure: should the group have been made even so, the next
  // run finds its name pending and adopts it.
  if (!g) return Fail(Wrap(fmt::format("create group {}", name), g.error()));
  commit(st, kKindGroup, g->ID, name, "");
  st.GroupID = g->ID;
  return Ok();
}

// Produces a fresh key on each call, because the secret is taken from the create reply and kept
// only in key_. Keys left from earlier runs are therefore deleted, not adopted. ensureGroup must
// have run before, as st.GroupID goes into the key's groups.
Status Engine::makeSetupKey(const Context& ctx, mesh::API& api, JoinState& st,
                            const std::vector<APIGroup>& groups) {
  std::string name = Names(ctx).SetupKey;
  // A recorded key whose secret this process never held cannot be handed to the agent: replace.
  while (const Created* c = st.find(kKindSetupKey)) {
    // Copied because removing the record below invalidates what c points to.
    std::string id = c->ID;
    if (auto r = api.DeleteSetupKey(ctx, id); !r) {
      return Fail(Wrap("delete the unusable setup key", r.error()));
    }
    // Dropped only after the delete succeeded, so a failed delete is tried again next time; the
    // removal is also what ends the loop.
    st.remove(kKindSetupKey, id);
    Persist(st);
  }
  // A run stopped after announcing the key but before recording it. The key may exist, yet its
  // secret is lost, so each key of that name is deleted.
  if (pendingNames(st, kKindSetupKey, name, "")) {
    auto keys = api.SetupKeys(ctx);
    if (!keys) return Fail(Wrap("read setup keys", keys.error()));
    for (const auto& k : *keys) {
      if (k.Name != name) continue;
      if (auto r = api.DeleteSetupKey(ctx, k.ID); !r) {
        return Fail(Wrap("delete the orphaned setup key", r.error()));
      }
    }
  }
  SetupKeyRequest body{.Name = name,
                       .Type = "one-off",
                       // NetBird's shortest lifetime; the key is deleted once the peer registered.
                       .ExpiresIn = 86400,
                       .AutoGroups = {st.GroupID},
                       .UsageLimit = 1,
                       .Ephemeral = false};
  // An entry may be a group's id or its name, and the first match is taken. An unset list adds
  // nothing beyond the node's own group.
  for (const auto& want : st.Request.Groups.value_or(std::vector<std::string>{})) {
    for (const auto& g : groups) {
      if (g.ID == want || g.Name == want) {
        body.AutoGroups.push_back(g.ID);
        break;
      }
    }
  }
  if (auto r = savePending(st, kKindSetupKey, name, ""); !r) return r;
  auto key = api.CreateSetupKey(ctx, body);
  if (!key) return Fail(Wrap("create setup key", key.error()));
  // Recorded before the secret is checked: a key that came back without one is then found by the
  // loop above on the next run and deleted.
  commit(st, kKindSetupKey, key->ID, name, "");
  if (key->Key.empty()) return Fail(Error("create setup key: the API returned no key"));
  key_ = key->Key;
  return Ok();
}

// Returns the id of the network with this name, creating it if needed. Each successful path also
// enters the id in `keep`; without that, the cleanup at the end of ensureRole would delete the
// network just made.
Result<std::string> Engine::ensureNetwork(const Context& ctx, mesh::API& api, JoinState& st,
                                          const std::string& name, KeepSet& keep) {
  if (const Created* c = st.findObj(kKindNetwork, name, "")) {
    keep.insert(KeepKey(kKindNetwork, c->ID));
    return c->ID;
  }
  auto nets = api.Networks(ctx);
  if (!nets) return Fail(Wrap("read networks", nets.error()));
  for (const auto& n : *nets) {
    if (n.Name != name) continue;
    // Without a matching announcement the network belongs to someone else, and using it would
    // later lead to deleting it.
    if (!pendingNames(st, kKindNetwork, name, "")) return Fail(Refuse("network", name));
    commit(st, kKindNetwork, n.ID, name, "");
    keep.insert(KeepKey(kKindNetwork, n.ID));
    return n.ID;
  }
  if (auto r = savePending(st, kKindNetwork, name, ""); !r) return Fail(r.error());
  auto n = api.CreateNetwork(ctx, name, kDescription);
  if (!n) return Fail(Wrap(fmt::format("create network {}", name), n.error()));
  commit(st, kKindNetwork, n->ID, name, "");
  keep.insert(KeepKey(kKindNetwork, n->ID));
  return n->ID;
}

// Same steps as ensureNetwork, but within one network: both the record and the announcement must
// match name and network. The address plays a part only when the resource is created, not when an
// existing one is matched.
Status Engine::ensureResource(const Context& ctx, mesh::API& api, JoinState& st,
                              const std::string& network, KeepSet& keep, const std::string& name,
                              const std::string& address) {
  if (const Created* c = st.findObj(kKindResource, name, network)) {
    keep.insert(KeepKey(kKindResource, c->ID));
    return Ok();
  }
  auto list = api.NetworkResources(ctx, network);
  if (!list) return Fail(Wrap("read the network's resources", list.error()));
  for (const auto& r : *list) {
    if (r.Name != name) continue;
    if (!pendingNames(st, kKindResource, name, network)) return Fail(Refuse("resource", name));
    commit(st, kKindResource, r.ID, name, network);
    keep.insert(KeepKey(kKindResource, r.ID));
    return Ok();
  }
  if (auto r = savePending(st, kKindResource, name, network); !r) return r;
  ResourceRequest body{
      .Name = name, .Description = std::string(kDescription), .Address = address, .Enabled = true};
  auto r = api.CreateNetworkResource(ctx, network, body);
  if (!r) return Fail(Wrap(fmt::format("create resource {} ({})", name, address), r.error()));
  commit(st, kKindResource, r->ID, name, network);
  keep.insert(KeepKey(kKindResource, r->ID));
  return Ok();
}

// Routers are matched by network and peer instead of by a name of their own; the peer's name fills
// the name field of the record and the announcement. st.PeerID must be set.
Status Engine::ensureRouter(const Context& ctx, mesh::API& api, JoinState& st,
                            const std::string& network, KeepSet& keep) {
  for (const auto& c : st.CreatedObjects) {
    if (c.Kind == kKindRouter && c.Network == network) {
      keep.insert(KeepKey(kKindRouter, c.ID));
      return Ok();
    }
  }
  auto list = api.NetworkRouters(ctx, network);
  if (!list) return Fail(Wrap("read the network's routers", list.error()));
  for (const auto& r : *list) {
    // Routers of other peers may share the network and are none of this node's business.
    if (r.Peer != st.PeerID) continue;
    if (!pendingNames(st, kKindRouter, st.PeerName, network)) {
      return Fail(Error::Format(
          "router {} of peer {} in this network was not made by keldra — remove it in the "
          "NetBird dashboard, then retry",
          r.ID, st.PeerName));
    }
    commit(st, kKindRouter, r.ID, st.PeerName, network);
    keep.insert(KeepKey(kKindRouter, r.ID));
    return Ok();
  }
  if (auto r = savePending(st, kKindRouter, st.PeerName, network); !r) return r;
  RouterRequest body{.Peer = st.PeerID, .Metric = 9999, .Masquerade = true, .Enabled = true};
  auto r = api.CreateNetworkRouter(ctx, network, body);
  if (!r) return Fail(Wrap("create the router", r.error()));
  commit(st, kKindRouter, r->ID, st.PeerName, network);
  keep.insert(KeepKey(kKindRouter, r->ID));
  return Ok();
}

// Builds what the new role needs and only then removes what the old one left, so a failure on the
// way leaves the previous role's objects in place. A client needs no objects, so its `keep` stays
// empty and all role objects go.
Status Engine::ensureRole(const Context& ctx, mesh::API& api, JoinState& st) {
  if (st.PeerID.empty()) return Fail(Error("the peer is unknown"));
  KeepSet keep;
  mesh::Names names = Names(ctx);
  if (st.Role == kRoleExit) {
    auto net = ensureNetwork(ctx, api, st, names.ExitNetwork, keep);
    if (!net) return Fail(net.error());
    // The resource covers all IPv4 addresses; the network comes first because resource and router
    // are created inside it.
    if (auto r = ensureResource(ctx, api, st, *net, keep, names.ExitNetwork, "0.0.0.0/0"); !r) {
      return r;
    }
    if (auto r = ensureRouter(ctx, api, st, *net, keep); !r) return r;
  } else if (st.Role == kRoleRouter) {
    std::string net = st.Request.NetworkID;
    bool lan = st.Request.Resources.ThisLAN;
    // No network was named, so the node gets its own, and its LAN is always added as the resource
    // to route to.
    if (net.empty()) {
      auto made = ensureNetwork(ctx, api, st, names.Network, keep);
      if (!made) return Fail(made.error());
      net = *made;
      lan = true;
    }
    if (lan) {
      std::string cidr = lan24(deps_.PrimaryIPv4 ? deps_.PrimaryIPv4(ctx) : "");
      if (cidr.empty()) return Fail(Error("this node's LAN is unknown (no primary IPv4 address)"));
      if (auto r = ensureResource(ctx, api, st, net, keep, names.LANResource, cidr); !r) return r;
    }
    if (auto r = ensureRouter(ctx, api, st, net, keep); !r) return r;
  }
  // With no problem list passed, the first failed delete ends the call. A network named in the
  // request was not recorded as created, so it is not among the objects considered.
  return deleteRoleObjects(ctx, api, st, &keep, "", "remove the previous role's", nullptr);
}

// Deletes recorded role objects, sparing those in `keep` and, if only_attempt is set, those of
// other attempts. `problems` picks the manner of failing: null stops at the first error, a list
// collects the messages and goes on. In the second case the result is Ok even if deletes failed,
// so the caller has to look at the list.
Status Engine::deleteRoleObjects(const Context& ctx, mesh::API& api, JoinState& st,
                                 const KeepSet* keep, std::string_view only_attempt,
                                 std::string_view prefix, std::vector<std::string>* problems) {
  for (const Created& c : deletionOrder(st.roleObjects())) {
    if (keep != nullptr && keep->contains(KeepKey(c.Kind, c.ID))) continue;
    if (!only_attempt.empty() && c.Attempt != only_attempt) continue;
    if (auto r = deleteObject(ctx, api, c); !r) {
      Error err = prefix.empty() ? r.error()
                                 : Wrap(fmt::format("{} {} {}", prefix, c.Kind, c.Name), r.error());
      if (problems == nullptr) return Fail(std::move(err));
      problems->push_back(err.Message());
      // The record stays, so a later run can try this object again.
      continue;
    }
    // Saved after each delete, so an interruption does not lose track of what is already gone.
    st.remove(c.Kind, c.ID);
    Persist(st);
  }
  return Ok();
}

// Settles an announcement left by an interrupted run: if the object exists it becomes a normal
// record, otherwise the slot is cleared. Kinds without a lookup here, such as routers, are always
// cleared; deleteRoutersOfPeer finds those by peer instead.
Status Engine::adoptPending(const Context& ctx, mesh::API& api, JoinState& st) {
  if (!st.Pending) return Ok();
  // A copy, because commit empties the slot while its values are still in use.
  const Created p = *st.Pending;
  std::string found;
  auto take = [&](const auto& list) {
    for (const auto& o : list) {
      if (o.Name == p.Name) found = o.ID;
    }
  };
  if (p.Kind == kKindGroup) {
    auto l = api.Groups(ctx);
    // A failed read proves nothing about the object, so the announcement is left for another try.
    if (!l) return Fail(l.error());
    take(*l);
  } else if (p.Kind == kKindNetwork) {
    auto l = api.Networks(ctx);
    if (!l) return Fail(l.error());
    take(*l);
  } else if (p.Kind == kKindResource) {
    auto l = api.NetworkResources(ctx, p.Network);
    // If the network is gone, its resource is too, which counts as not found and not as an error.
    if (!l && !IsGone(l.error())) return Fail(l.error());
    if (l) take(*l);
  } else if (p.Kind == kKindSetupKey) {
    auto l = api.SetupKeys(ctx);
    if (!l) return Fail(l.error());
    take(*l);
  }
  if (!found.empty()) {
    commit(st, p.Kind, found, p.Name, p.Network);
  } else {
    st.Pending.reset();
    Persist(st);
  }
  return Ok();
}

// Removes the peer's routers in two passes: first all networks are read and checked, then the
// deletes start. One router in a network the join never dealt with therefore stops the call before
// anything is deleted. Asking the account instead of the records also finds a router that was
// created but not committed.
Status Engine::deleteRoutersOfPeer(const Context& ctx, mesh::API& api, JoinState& st) {
  auto nets = api.Networks(ctx);
  if (!nets) return Fail(Wrap("read networks", nets.error()));
  std::set<std::string> touched = touchedNetworks(st);
  struct Noted {
    std::string network, network_name, router;
  };
  std::vector<Noted> noted;
  for (const auto& n : *nets) {
    auto routers = api.NetworkRouters(ctx, n.ID);
    if (!routers) return Fail(Wrap(fmt::format("read the routers of {}", n.Name), routers.error()));
    for (const auto& r : *routers) {
      if (r.Peer != st.PeerID) continue;
      if (!touched.contains(n.ID)) {
        return Fail(Error::Format(
            "router {} of peer {} in network \"{}\" was not made by keldra — remove it in the "
            "NetBird dashboard, then retry",
            r.ID, st.PeerName.empty() ? st.PeerID : st.PeerName, n.Name));
      }
      noted.push_back({n.ID, n.Name, r.ID});
    }
  }
  for (const auto& n : noted) {
    if (auto r = api.DeleteNetworkRouter(ctx, n.network, n.router); !r) {
      return Fail(
          Wrap(fmt::format("delete router {} of network {}", n.router, n.network_name), r.error()));
    }
    // Dropped and saved one by one, so a failure at the third router leaves the first two settled.
    st.remove(kKindRouter, n.router);
    Persist(st);
  }
  return Ok();
}

// Picks the delete call for the kind; routers and resources need their network's id as well as
// their own. The state is left alone, so the caller removes the record after success. A kind not
// listed makes no call and returns Ok.
Status Engine::deleteObject(const Context& ctx, mesh::API& api, const Created& c) {
  Status r = Ok();
  if (c.Kind == kKindPeer) {
    r = api.DeletePeer(ctx, c.ID);
  } else if (c.Kind == kKindGroup) {
    r = api.DeleteGroup(ctx, c.ID);
  } else if (c.Kind == kKindRouter) {
    r = api.DeleteNetworkRouter(ctx, c.Network, c.ID);
  } else if (c.Kind == kKindNetwork) {
    r = api.DeleteNetwork(ctx, c.ID);
  } else if (c.Kind == kKindResource) {
    r = api.DeleteNetworkResource(ctx, c.Network, c.ID);
  } else if (c.Kind == kKindSetupKey) {
    r = api.DeleteSetupKey(ctx, c.ID);
  }
  if (!r) {
    return Fail(
        Wrap(fmt::format("delete {} {}", c.Kind, c.Name.empty() ? c.ID : c.Name), r.error()));
  }
  return Ok();
}

}  // namespace keldra::netbird::mesh

/*
 * Reads an account once with the endpoint and token it is given and turns the result into counts
 * and a sorted list of matched hosts. A failed fetch ends the probe with an error, while a missing
 * or failing source of hosts still gives a preview with the counts alone.
 */
#include "netbird/monitor/prober.h"

#include <algorithm>

#include "netbird/monitor/snapshot.h"

namespace keldra::netbird {

namespace {

// A refused token becomes the connectors' authentication failure, carrying only the text of the
// server's refusal.
Error WrapAuth(Error err) {
  // Other errors pass through unchanged, so a caller can tell a refused token from a server that
  // failed.
  if (!IsAuthError(err)) return err;
  // The client's error survives only as text behind the registry's own message; callers test for
  // kErrAuthFailed.
  return WrapAs(connectors::registry::kErrAuthFailed,
                std::string(connectors::registry::kErrAuthFailed.Message()) + ": " + err.Message(),
                Error(connectors::registry::kErrAuthFailed));
}

}  // namespace

Result<connectors::registry::NetBirdPreview> Prober::ProbeNetBird(const Context& ctx,
                                                                  std::string_view endpoint,
                                                                  std::string_view token) {
  Client client = Client::New(endpoint, std::string(token), client_);
  auto snap = Fetch(ctx, client);
  if (!snap) return Fail(WrapAuth(snap.error()));
  connectors::registry::NetBirdPreview out;
  out.Peers = static_cast<std::int64_t>(snap->Peers.size());
  out.PeersOnline = std::count_if(snap->Peers.begin(), snap->Peers.end(),
                                  [](const Peer& p) { return p.Connected; });
  out.Networks = static_cast<std::int64_t>(snap->Networks.size());
  out.Groups = static_cast<std::int64_t>(snap->Groups.size());
  out.ReverseProxyServices = static_cast<std::int64_t>(snap->Services.size());
  if (!facts_) return out;
  auto facts = facts_(ctx);
  if (!facts) return out;  // unreadable hosts only cost the matches
  std::map<std::uint64_t, std::string> host_names;
  for (const auto& h : *facts) host_names[h.ID] = h.Name;
  // A match carries only ids, so both name tables are needed to fill the list.
  std::map<std::string, std::string> peer_names;
  for (const auto& p : snap->Peers) peer_names[p.ID] = p.Name;
  Matches matches = match_ ? match_(ctx, snap->Peers, *facts) : MatchPeers(snap->Peers, *facts);
  for (const auto& [peer, m] : matches) {
    // A host or peer missing from the tables is still listed, with an empty name.
    auto h = host_names.find(m.HostID);
    out.MatchedHosts.push_back(
        {m.HostID, h == host_names.end() ? "" : h->second, peer_names[peer], m.By});
  }
  // Peers of one host are ordered by name, not by id: "alpha" with id p6 comes before "zeta" with
  // id p5.
  std::stable_sort(out.MatchedHosts.begin(), out.MatchedHosts.end(),
                   [](const auto& a, const auto& b) {
                     return std::tie(a.HostID, a.PeerName) < std::tie(b.HostID, b.PeerName);
                   });
  return out;
}

}  // namespace keldra::netbird

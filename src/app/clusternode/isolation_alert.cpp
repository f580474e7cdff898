/*
 * Turns an isolation finding into an alert by choosing one of three texts: the advertised address
 * is stale, the node cannot tell, or the address looks right and the path is blocked. The stale
 * branch writes its own advice, while the other two share the advice set after them. The offered
 * fix is decided separately, by whether the finding holds an address to move to. The function
 * keeps no state and reads no clock, so equal findings give equal alerts.
 */
#include "app/clusternode/isolation_alert.h"

#include <fmt/format.h>

namespace keldra::app::clusternode {

// The cause is tested before AddressesKnown, so a finding marked stale gets the stale text
// whatever that flag says.
cluster::hosts::NodeAlert NodeAlertOf(const cluster::raft::control::Isolation& found) {
  using cluster::raft::control::IsolationCause;
  // These references point into the finding and are copied into the alert at the end, so the
  // result does not depend on the finding's lifetime.
  const std::string& advertised = found.AdvertiseAddr;
  const std::string& primary = found.LocalIPv4;
  // Formatted once for all three texts; 120 seconds reads as "2m0s".
  const std::string d = cluster::raft::control::FormatNoLeaderFor(found.NoLeaderFor);
  cluster::hosts::NodeAlert a;
  a.Kind = cluster::hosts::kAlertIsolated;
  a.Severity = "error";
  if (found.Cause == IsolationCause::kStaleAddress) {
    a.Title = "Node advertises an address it no longer has";
    a.Detail = fmt::format(
        "This node tells the cluster to reach it at {}, but {}. Peers keep dialing the dead "
        "address, so the node has heard no leader for {}: it cannot make cluster writes and its "
        "host record (IP, uptime, kernel, …) is frozen cluster-wide. Metrics still stream to "
        "peers at a reduced rate so this card stays alive.",
        advertised,
        primary.empty() ? "that address is not on this machine"
                        : "that address is not on this machine (it is at " + primary + " now)",
        d);
    // The placeholder stands in for an unknown address in the advice text alone; LocalIPv4 in the
    // alert stays empty.
    const std::string p = primary.empty() ? "<this machine's IP>" : primary;
    // Without an advertised IP there is no address to give back to the machine, so moving is the
    // sole advice left.
    a.Action = found.AdvertiseIP.empty() ? fmt::format("Move the node to {}.", p)
                                         : fmt::format(
                                               "Give the machine {} back, or move the "
                                               "node to {}.",
                                               found.AdvertiseIP, p);
  } else if (!found.AddressesKnown) {
    // From inside a container without the host's view the node cannot tell a moved machine
    // from a blocked path; it says what it sees and no more.
    a.Title = "Node cut off from its cluster";
    // The closing remark about another address appears just when the node sees one that differs
    // from the advertised IP. Seeing the same one, or none, adds nothing, and the sentence runs on
    // without it.
    a.Detail = fmt::format(
        "Peers report a leader, but this node has heard none for {} — nobody reaches its "
        "advertised Raft address {}. It runs in a container that cannot see the machine's "
        "addresses (mount the host's /proc to let it), so it cannot tell whether that address "
        "is still the machine's: either the machine moved{} or something in between is blocking "
        "it (firewall, NAT/port forward, a moved port). Until then the node cannot make cluster "
        "writes and its host record is frozen cluster-wide. Metrics still stream to peers at a "
        "reduced rate so this card stays alive.",
        d, advertised,
        primary.empty() || primary == found.AdvertiseIP
            ? std::string()
            : " (this node sees " + primary + " as its address now)");
  } else {
    // Reached just when the machine's addresses are known and the cause is not a stale one, which
    // is what lets the text say the address doesn't look stale.
    a.Title = "Node cut off from its cluster";
    a.Detail = fmt::format(
        "Peers report a leader, but this node has heard none for {} — nobody reaches its "
        "advertised Raft address {}. The address itself doesn't look stale, so something in "
        "between is blocking it (firewall, NAT/port forward, a moved port). Until then the node "
        "cannot make cluster writes and its host record is frozen cluster-wide. Metrics still "
        "stream to peers at a reduced rate so this card stays alive.",
        d, advertised);
  }
  // Covers both branches that set no action. Without the condition it would overwrite the stale
  // branch's more exact advice.
  if (found.Cause != IsolationCause::kStaleAddress) {
    a.Action = fmt::format(
        "Open the path to {} from the other nodes, or move the node to the address it really "
        "has.",
        advertised);
  }
  // The fix and its target are set together or not at all, so a fix is never offered without an
  // address to apply it to.
  if (!found.MoveTo.empty()) {
    a.Fix = "readvertise";
    a.FixTarget = found.MoveTo;
  }
  a.NodeID = found.NodeID;
  a.AdvertiseAddr = advertised;
  a.AdvertiseURL = found.AdvertiseURL;
  a.LocalIPv4 = primary;
  a.NodeURL = found.NodeURL;
  // Takes the time from the finding rather than the current time, so rebuilding the alert does not
  // make the isolation look newer.
  a.Since = found.Since;
  return a;
}

}  // namespace keldra::app::clusternode

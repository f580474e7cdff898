#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "gateway/model/entities.h"
#include "netbird/monitor/snapshot.h"

// Which NetBird object a route's upstream is published through: a peer, or a host, subnet or
// domain resource of a NetBird network, read from the stored account snapshot alone.
namespace keldra::netbird::publish {

using gateway::NetBirdTarget;

struct Resolved {
  NetBirdTarget Target;
  bool Enabled = false;  // of the chosen resource; breaks ties between subnets only
  std::string Host;      // what NetBird's reverse proxy connects to
};

// The outcome: a target, or the reason (shown to the administrator unchanged) why none fits.
struct Resolution {
  std::optional<Resolved> Value;
  std::string Reason;
};

inline constexpr std::string_view kPredatesResourceIDs =
    "the NetBird account snapshot predates resource ids — waiting for the next poll";

// `snapshot` may be absent (the account was never read); `chosen` fixes the target when given.
Resolution Resolve(const Snapshot* snapshot, std::string_view host, const NetBirdTarget* chosen);

// The label of an object of the snapshot ("peer web (100.64.0.5)", "nas (10.0.0.5/32) · lab");
// empty when no object has that id.
std::string TargetLabel(const Snapshot& snapshot, std::string_view type, std::string_view id);

// The single address an address text denotes ("10.0.0.5", "10.0.0.5/32"), canonical, or empty.
std::string BareAddress(std::string_view text);
// The network to suggest as a subnet resource for an address: its /24 or /64.
std::string SuggestCIDR(std::string_view ip);

}  // namespace keldra::netbird::publish

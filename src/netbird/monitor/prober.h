#pragma once

#include <functional>
#include <vector>

#include "connectors/registry/netbird.h"
#include "netbird/monitor/client.h"
#include "netbird/monitor/matching.h"

namespace keldra::netbird {

// The connector wizard's preview: reads the account once with the endpoint and token just entered,
// counts it and lists the hosts its peers match. Stores nothing.
class Prober final : public connectors::registry::NetBirdProber {
 public:
  using FactsFunc = std::function<Result<std::vector<HostFacts>>(const Context&)>;
  using MatchFunc = std::function<Matches(const Context&, const std::vector<Peer>&,
                                          const std::vector<HostFacts>&)>;

  // Without facts no host is matched; without match the plain MatchPeers is used.
  explicit Prober(FactsFunc facts = nullptr, MatchFunc match = nullptr, ClientOptions client = {})
      : facts_(std::move(facts)), match_(std::move(match)), client_(client) {}

  Result<connectors::registry::NetBirdPreview> ProbeNetBird(const Context& ctx,
                                                            std::string_view endpoint,
                                                            std::string_view token) override;

 private:
  FactsFunc facts_;
  MatchFunc match_;
  ClientOptions client_;
};

}  // namespace keldra::netbird

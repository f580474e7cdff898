#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lib/log/logger.h"
#include "lib/sys/netdev.h"
#include "metrics/kind/hostfiles.h"
#include "metrics/kind/service.h"
#include "metrics/network/entities.h"
#include "platform/hostnet/hostnet.h"

namespace keldra::metrics::network {

// Per-interface traffic counters of this process's own network namespace.
using CountersFunc = std::function<Result<std::vector<sys::NetIOCounters>>(const Context&)>;

struct CollectorOptions {
  // proc: the native counters (<proc>/net/dev, this process's namespace).
  metrics::kind::Roots roots;
  // The machine's network view; hostnet::DefaultView() when null.
  platform::hostnet::View* view = nullptr;
  // The native counters; read from <proc>/net/dev, kept open, when empty.
  CountersFunc counters;
};

// Samples this machine's interfaces: their IPv4 addresses, MACs, counters and which one carries
// the primary route. Inside a container that sees the host's /proc the interfaces, addresses and
// counters are the host's. Loopback and interfaces without an IPv4 address are left out. Rates
// are the service's business (they need the previous sample).
class Collector final : public metrics::kind::Collector<NetworkMetric> {
 public:
  explicit Collector(log::Logger logger, CollectorOptions options = {});
  ~Collector() override;

  Result<NetworkMetric> Collect(const Context& ctx) override;

 private:
  // This cycle's counters into counters_ (the native ones only of the interfaces `topo` reports,
  // unless it is the host's view) and the names of every interface into names_.
  Status ReadCounters(const Context& ctx, const platform::hostnet::Topology& topo);
  // The listing's interfaces that hold an IPv4 address, first of each name, for `topo`.
  const std::vector<const sys::NetInterface*>& Reported(const platform::hostnet::Snapshot& topo);

  log::Logger logger_;
  CollectorOptions opts_;
  platform::hostnet::View& view_;
  std::unique_ptr<metrics::kind::KeptFile> netdev_;
  // Kept from cycle to cycle (a machine with dozens of container links reports one or two of
  // them): the file's text, the counters, every interface's name (one a line), the names of the
  // last cycle whose snapshot knew them all, and the interfaces a snapshot reports.
  std::mutex mu_;
  std::string buf_;
  std::vector<sys::NetIOCounters> counters_;
  std::string names_;
  std::string known_names_;
  platform::hostnet::Snapshot known_by_;
  std::vector<const sys::NetInterface*> reported_;
  platform::hostnet::Snapshot reported_of_;
};

}  // namespace keldra::metrics::network

#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cluster/hosts/entities.h"
#include "cluster/hosts/settings.h"
#include "lib/base/clock.h"
#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/log/logger.h"
#include "lib/sys/hostinfo.h"
#include "lib/sys/interfaces.h"
#include "lib/sys/netdev.h"
#include "platform/hostnet/hostnet.h"

namespace keldra::cluster::hosts {

inline const Sentinel kErrNoValidMAC{"no valid MAC address found"};

// The operating-system facts hardly ever change and are slow to gather on some platforms.
inline constexpr std::chrono::hours kHostFactsMaxAge{1};
// A stale KELDRA_IPV4 pin is an operator's to fix; reminding them more often is only noise.
inline constexpr std::chrono::hours kStalePinWarnInterval{1};

// Everything the collector reads from outside. A member left empty reads the real machine.
struct CollectorOptions {
  const Clock* clock = nullptr;  // SystemClock()
  // The operator's settings, asked again wherever one is used; nothing set when empty.
  SettingsSource settings;
  // The operating-system facts; by default read under HOST_PROC, HOST_SYS and HOST_ETC (else
  // /proc, /sys and /etc).
  std::function<Result<sys::HostFacts>(const Context&)> host_facts;
  // The name this process's operating system reports (gethostname).
  std::function<Result<std::string>()> os_hostname;
  // The network view. The three functions below default to this view's operations, and the view
  // to the process-wide one.
  platform::hostnet::View* view = nullptr;
  std::function<platform::hostnet::Snapshot(const Context&)> topology;
  std::function<std::string()> host_primary_ipv4;
  std::function<std::optional<std::vector<std::string>>(const Context&)> local_ipv4s;
  // This process's own interfaces (ListInterfaces) and their traffic counters (/proc/net/dev),
  // from the same network namespace so that the names match.
  platform::hostnet::InterfaceSource interfaces;
  std::function<Result<std::vector<sys::NetIOCounters>>()> counters;
  // The boot time, read once per process under HOST_PROC (else /proc).
  std::function<Result<std::int64_t>()> boot_time;
};

// This machine's identity: its name, the MAC address that keys it in table hosts on every node,
// its IPv4 address, its operating-system facts, its firmware UUID and its boot time. One per
// process; safe to call from several threads at once.
class HostCollector {
 public:
  explicit HostCollector(log::Logger logger, CollectorOptions options = {});
  HostCollector(const HostCollector&) = delete;
  HostCollector& operator=(const HostCollector&) = delete;

  // Fails when the operating-system facts were never readable, when the interfaces cannot be
  // listed, or with kErrNoValidMAC when no usable interface carries an IPv4 address and the
  // machine has no identifier of its own (machine id, firmware UUID, KELDRA_HOSTNAME) to make a
  // stand-in address from.
  Result<HostInfo> CollectHostInfo(const Context& ctx);

 private:
  struct Identity {
    sys::HostFacts facts;
    std::string product_uuid;
  };

  // One interface's place in the listing and what it has received, for the traffic pass.
  struct ifaceScore {
    std::size_t idx = 0;
    std::uint64_t rx = 0;
  };

  Result<Identity> osIdentity(const Context& ctx);
  std::string readProductUUID() const;
  static bool machineHoldsIP(const std::vector<std::string>& addrs, std::string_view ip);
  bool shouldWarnStalePin(std::string_view ip);

  std::string HostName(const sys::HostFacts& facts) const;
  // The steps of CollectHostInfo: the interfaces the MAC may come from (and the host's primary
  // address when known), the one chosen, and the address the machine is known by.
  struct Candidates {
    std::vector<sys::NetInterface> ifaces;
    std::string primary;
  };
  struct Chosen {
    std::size_t idx = 0;
    std::string ipv4;
  };
  Result<Candidates> ListCandidates(const Context& ctx);
  std::optional<Chosen> ChooseByPrimary(const Candidates& c) const;
  std::optional<Chosen> ChooseByTraffic(const Candidates& c) const;
  std::optional<Chosen> ChooseFirstValid(const Candidates& c) const;
  std::string MachineIPv4(const Context& ctx, const std::string& iface_ipv4);
  std::optional<std::string> IdentityMAC(const std::string& product_uuid);
  Settings Configured() const;

  log::Logger logger;
  CollectorOptions opts_;

  std::mutex staticMu;
  std::optional<sys::HostFacts> staticInfo;
  Clock::TimePoint staticAt;
  std::string productUUID;
  std::string stalePinValue;
  std::string derivedWarned;
  Clock::TimePoint stalePinAt;
};

}  // namespace keldra::cluster::hosts

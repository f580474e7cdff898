#include "metrics/network/collector.h"

#include <utility>

#include "lib/base/path.h"
#include "lib/sys/ipv4.h"

namespace keldra::metrics::network {

Collector::Collector(log::Logger logger, CollectorOptions options)
    : logger_(std::move(logger)),
      opts_(std::move(options)),
      view_(opts_.view != nullptr ? *opts_.view : platform::hostnet::DefaultView()),
      netdev_(std::make_unique<metrics::kind::KeptFile>(path::Join(opts_.roots.proc, "net/dev"))) {}

Collector::~Collector() = default;

Result<std::vector<sys::NetIOCounters>> Collector::NativeCounters() {
  std::lock_guard lock(buf_mu_);
  if (auto st = netdev_->ReadInto(buf_); !st) return Fail(st.error());
  return sys::ParseNetDev(buf_);
}

Result<NetworkMetric> Collector::Collect(const Context& ctx) {
  logger_.Debug("Collecting network interface statistics");
  auto counters = opts_.counters ? opts_.counters(ctx) : NativeCounters();
  if (!counters) {
    logger_.Error("Failed to collect network interface statistics", {{"error", counters.error()}});
    return Fail(counters.error());
  }

  platform::hostnet::Snapshot topo = view_.CurrentTopology(ctx);
  std::vector<std::string> names;
  names.reserve(counters->size());
  for (const auto& c : *counters) names.push_back(c.name);
  // A new interface refreshes the view at once (within the view's rebuild floor) rather than
  // after its minute.
  if (topo->NoteNames(names)) {
    topo = view_.RefreshTopology(ctx);
    topo->NoteNames(names);
  }

  bool host_mode = false;
  std::string primary_ip = topo->PrimaryIP;
  const std::vector<sys::NetInterface>* listing = &topo->Ifaces;
  platform::hostnet::NativeListing fallback;
  if (topo->HostNS) {
    auto host = view_.ParseHostNetDev();
    if (host && !host->empty()) {
      *counters = std::move(*host);
      host_mode = true;
    } else {
      // The host's counters are unreadable: report this namespace as it is.
      fallback = view_.NativeView(ctx);
      primary_ip = fallback.primary_ip;
      listing = &fallback.ifaces;
    }
  }

  NetworkMetric sample;
  sample.Interfaces.reserve(counters->size());
  for (const sys::NetIOCounters& c : *counters) {
    if (c.name == "lo" || c.name == "lo0") continue;
    NetworkInterface ni{.Name = c.name};
    if (host_mode) {
      auto it = topo->HostIfaces.find(c.name);
      if (it == topo->HostIfaces.end()) continue;
      ni.IPs = it->second.IPs;
      ni.Mac = it->second.MAC;
      ni.IsPrimary = c.name == topo->HostDefault;
    } else {
      for (const sys::NetInterface& li : *listing) {
        if (li.name != c.name) continue;
        for (const std::string& addr : li.addrs) {
          auto ip = sys::IPv4FromAddrText(addr);
          if (!ip) continue;
          ni.IPs.push_back(ip->String());
          if (!primary_ip.empty() && ni.IPs.back() == primary_ip) ni.IsPrimary = true;
        }
        ni.Mac = li.hardware_addr;
        break;
      }
    }
    if (ni.IPs.empty()) continue;
    ni.BytesSent = c.bytes_sent;
    ni.BytesRecv = c.bytes_recv;
    ni.PacketsSent = c.packets_sent;
    ni.PacketsRecv = c.packets_recv;
    ni.Errin = c.errin;
    ni.Errout = c.errout;
    ni.Dropin = c.dropin;
    ni.Dropout = c.dropout;
    sample.Interfaces.push_back(std::move(ni));
  }
  // The field's name is longer than a string keeps in place: build it only when it is logged.
  if (logger_.Enabled(log::Level::kDebug)) {
    logger_.Debug("Network metrics collected successfully",
                  {{"interfaces_count", sample.Interfaces.size()}});
  }
  return sample;
}

}  // namespace keldra::metrics::network

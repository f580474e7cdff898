/*
 * Builds a network sample by joining per-interface counters with the addresses and MAC known for
 * the same name. Collect takes the view's snapshot, derives the reported interfaces from it, reads
 * the counters, and asks for a new snapshot when a name turns up that the current one does not
 * know. The join then uses either the host's counters and interfaces or this namespace's own.
 * Buffers and remembered names are kept in members between cycles, so one mutex covers the whole
 * of Collect.
 */
#include "metrics/network/collector.h"

#include <algorithm>
#include <utility>

#include "lib/base/path.h"
#include "lib/sys/ipv4.h"

namespace keldra::metrics::network {

namespace {

// Each name must end in a newline, as ReadCounters writes them: without the last one, find returns
// npos and end + 1 wraps to 0, starting the loop over. For "eth0\nwg0\n" start goes 0, 5, 9 and
// stops at the size.
std::vector<std::string> SplitNames(std::string_view text) {
  std::vector<std::string> out;
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    out.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

}  // namespace

// The initializers after opts_ read opts_, not options, which has been moved from by then; this
// relies on opts_ being declared before view_ and netdev_.
Collector::Collector(log::Logger logger, CollectorOptions options)
    : logger_(std::move(logger)),
      opts_(std::move(options)),
      view_(opts_.view != nullptr ? *opts_.view : platform::hostnet::DefaultView()),
      netdev_(std::make_unique<metrics::kind::KeptFile>(path::Join(opts_.roots.proc, "net/dev"))) {}

Collector::~Collector() = default;

// The pointers lead into topo->Ifaces, so the list belongs to the snapshot kept beside it in
// reported_of_ and is rebuilt as soon as another snapshot is passed.
const std::vector<const sys::NetInterface*>& Collector::Reported(
    const platform::hostnet::Snapshot& topo) {
  if (reported_of_ == topo) return reported_;
  reported_.clear();
  reported_of_ = topo;
  for (const sys::NetInterface& li : topo->Ifaces) {
    bool first = std::ranges::none_of(
        reported_, [&](const sys::NetInterface* r) { return r->name == li.name; });
    bool ipv4 = std::ranges::any_of(
        li.addrs, [](const std::string& a) { return sys::IPv4FromAddrText(a).has_value(); });
    if (first && ipv4) reported_.push_back(&li);
  }
  return reported_;
}

Status Collector::ReadCounters(const Context& ctx, const platform::hostnet::Topology& topo) {
  names_.clear();
  if (opts_.counters) {
    auto got = opts_.counters(ctx);
    if (!got) return Fail(got.error());
    counters_ = std::move(*got);
    // Supplied counters are not filtered here; Collect drops those without a matching interface
    // when it joins them.
    for (const sys::NetIOCounters& c : counters_) (names_ += c.name) += '\n';
    return Ok();
  }
  if (auto st = netdev_->ReadInto(buf_); !st) return st;
  // The host's view replaces these counters (or, unreadable, reports this namespace whole).
  const bool all = topo.HostNS;
  sys::ParseNetDevInto(buf_, counters_, [&](std::string_view name) {
    (names_ += name) += '\n';
    // The name is noted before this decision, so an interface whose counters are skipped still
    // shows up in names_ and can trigger a refresh.
    return all || std::ranges::any_of(reported_, [&](const sys::NetInterface* r) {
             return r->name == name;
           });
  });
  return Ok();
}

Result<NetworkMetric> Collector::Collect(const Context& ctx) {
  logger_.Debug("Collecting network interface statistics");
  std::lock_guard lock(mu_);
  platform::hostnet::Snapshot topo = view_.CurrentTopology(ctx);
  // Must come before ReadCounters, which filters the file by reported_.
  Reported(topo);
  Status read = ReadCounters(ctx, *topo);
  if (read && (known_by_ != topo || known_names_ != names_)) {
    // A new interface refreshes the view at once (within the view's rebuild floor) rather than
    // after its minute. Names that the snapshot knew at the last cycle are not asked again.
    std::vector<std::string> names = SplitNames(names_);
    // True when the snapshot lacks one of the names, which is what makes a refresh worthwhile.
    bool fresh = topo->NoteNames(names);
    if (fresh) {
      topo = view_.RefreshTopology(ctx);
      fresh = topo->NoteNames(names);
      if (reported_of_ != topo) {
        // The new snapshot may report interfaces this cycle's counters left out.
        Reported(topo);
        read = ReadCounters(ctx, *topo);
      }
    }
    // If the names are still unknown after the refresh, an empty snapshot is remembered. It
    // differs from the next cycle's topo, so the question is asked again then.
    known_by_ = fresh ? platform::hostnet::Snapshot() : topo;
    known_names_ = names_;
  }
  // Catches a failure of the second read after a refresh as well as of the first.
  if (!read) {
    logger_.Error("Failed to collect network interface statistics", {{"error", read.error()}});
    return Fail(read.error());
  }
  std::vector<sys::NetIOCounters>* counters = &counters_;
  std::vector<sys::NetIOCounters> host_counters;

  bool host_mode = false;
  std::string primary_ip = topo->PrimaryIP;
  const std::vector<sys::NetInterface>* listing = &topo->Ifaces;
  // Declared outside the branch because listing may point into it until the loop below ends.
  platform::hostnet::NativeListing fallback;
  if (topo->HostNS) {
    auto host = view_.ParseHostNetDev();
    if (host && !host->empty()) {
      host_counters = std::move(*host);
      counters = &host_counters;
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
    NetworkInterface ni;
    if (host_mode) {
      auto it = topo->HostIfaces.find(c.name);
      // A host interface without addresses is skipped, as one without IPv4 is in the other branch.
      if (it == topo->HostIfaces.end() || it->second.IPs.empty()) continue;
      ni.IPs = it->second.IPs;
      ni.Mac = it->second.MAC;
      ni.IsPrimary = c.name == topo->HostDefault;
    } else {
      auto li = std::ranges::find(*listing, c.name, &sys::NetInterface::name);
      if (li == listing->end()) continue;
      for (const std::string& addr : li->addrs) {
        auto ip = sys::IPv4FromAddrText(addr);
        if (!ip) continue;
        ni.IPs.push_back(ip->String());
        // An empty primary_ip means no known route, and then no interface is marked primary.
        if (!primary_ip.empty() && ni.IPs.back() == primary_ip) ni.IsPrimary = true;
      }
      if (ni.IPs.empty()) continue;
      ni.Mac = li->hardware_addr;
    }
    ni.Name = c.name;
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

#include "cluster/hosts/collector.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <map>

#include <fmt/format.h>

#include "lib/base/path.h"
#include "lib/base/strings.h"
#include "lib/crypto/sha256.h"
#include "lib/sys/fs.h"
#include "lib/sys/ipv4.h"
#include "platform/envvars/names.h"
#include "platform/hostnet/host_namespace.h"

namespace keldra::cluster::hosts {
namespace {

namespace hostnet = platform::hostnet;

const std::string kFromHostnameSetting =
    fmt::format("Hostname from {}", platform::envvars::kHostname);
const std::string kFromHostEtc = fmt::format("Hostname from {}", platform::envvars::kHostEtc);

// Blanks around a setting do not count.
Settings Ask(const SettingsSource& settings) {
  Settings s = settings ? settings() : Settings{};
  for (std::string* v : {&s.host_proc, &s.host_sys, &s.host_etc, &s.hostname, &s.ipv4}) {
    *v = std::string(strings::Trim(*v));
  }
  return s;
}

std::string Or(std::string value, std::string fallback) { return value.empty() ? fallback : value; }

sys::HostRoots ConfiguredRoots(const Settings& s) {
  sys::HostRoots roots{.proc = Or(s.host_proc, "/proc"),
                       .sys = Or(s.host_sys, "/sys"),
                       .etc = Or(s.host_etc, "/etc")};
  // A container watching its host reports the host's facts; its own /.dockerenv is not one.
  if (hostnet::hostPid1Net(s.host_proc)) roots.root.clear();
  return roots;
}

Result<std::string> GetHostname() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof(buf) - 1) != 0) return Failf("gethostname failed");
  return std::string(buf);
}

Result<std::vector<sys::NetIOCounters>> OwnNetDev() {
  auto text = sys::ReadFile("/proc/net/dev");
  if (!text) return Fail(text.error());
  return sys::ParseNetDev(*text);
}

// A wall clock set back makes an age negative; such a memory is of unknown age and is treated
// as expired rather than trusted until the clock catches up.
bool Younger(Clock::TimePoint at, Clock::TimePoint now, std::chrono::hours max_age) {
  auto age = now - at;
  return age >= Clock::TimePoint::duration::zero() && age < max_age;
}

bool IsLoopbackName(std::string_view name) { return name == "lo" || name == "lo0"; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A 48-bit MAC address written as six hexadecimal pairs separated by colons or hyphens, in
// lower-case colon form. Longer hardware addresses (InfiniBand, EUI-64) are refused: the
// address keys table hosts, whose rules accept six pairs only.
std::optional<std::string> ParseMAC(std::string_view text) {
  if (text.size() != 17) return std::nullopt;
  const char sep = text[2];
  if (sep != ':' && sep != '-') return std::nullopt;
  std::string out;
  out.reserve(17);
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (i % 3 == 2) {
      if (text[i] != sep) return std::nullopt;
      out.push_back(':');
      continue;
    }
    if (HexValue(text[i]) < 0) return std::nullopt;
    out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(text[i]))));
  }
  return out;
}

// The MAC of an interface that may identify the machine.
std::optional<std::string> UsableMAC(const sys::NetInterface& iface) {
  if (iface.hardware_addr.empty() || IsLoopbackName(iface.name)) return std::nullopt;
  return ParseMAC(iface.hardware_addr);
}

std::vector<std::string> IPv4sOf(const sys::NetInterface& iface) {
  std::vector<std::string> out;
  for (const std::string& addr : iface.addrs) {
    if (auto ip = sys::IPv4FromAddrText(addr)) out.push_back(ip->String());
  }
  return out;
}

// A locally administered unicast address made from the machine's own identifier: the same on
// every collection and every recreate of a container, and never one a vendor hands out.
std::string DerivedMAC(std::string_view key) {
  crypto::Sha256Digest d =
      crypto::Sha256(std::string("keldra machine address|") + std::string(key));
  d[0] = static_cast<std::uint8_t>((d[0] & 0xfc) | 0x02);
  return fmt::format("{:02x}:{:02x}:{:02x}:{:02x}:{:02x}:{:02x}", d[0], d[1], d[2], d[3], d[4],
                     d[5]);
}

}  // namespace

HostCollector::HostCollector(log::Logger logger_in, CollectorOptions options)
    : logger(std::move(logger_in)), opts_(std::move(options)) {
  if (opts_.clock == nullptr) opts_.clock = &SystemClock();
  if (!opts_.host_facts) {
    opts_.host_facts = [settings = opts_.settings](const Context& ctx) {
      return sys::ReadHostFacts(ConfiguredRoots(Ask(settings)), ctx, &sys::ProcessBootTimeCache());
    };
  }
  if (!opts_.os_hostname) opts_.os_hostname = GetHostname;
  if (!opts_.topology || !opts_.host_primary_ipv4 || !opts_.local_ipv4s) {
    hostnet::View* view = opts_.view != nullptr ? opts_.view : &hostnet::DefaultView();
    if (!opts_.topology) {
      opts_.topology = [view](const Context& ctx) { return view->CurrentTopology(ctx); };
    }
    if (!opts_.host_primary_ipv4) {
      opts_.host_primary_ipv4 = [view] { return view->HostPrimaryIPv4(); };
    }
    if (!opts_.local_ipv4s) {
      opts_.local_ipv4s = [view](const Context& ctx) { return view->LocalIPv4s(ctx); };
    }
  }
  if (!opts_.interfaces) opts_.interfaces = hostnet::ListInterfaces;
  if (!opts_.counters) opts_.counters = OwnNetDev;
  if (!opts_.boot_time) {
    opts_.boot_time = [settings = opts_.settings] {
      return sys::ProcessBootTimeCache().Get(Or(Ask(settings).host_proc, "/proc"));
    };
  }
}

Settings HostCollector::Configured() const { return Ask(opts_.settings); }

Result<HostCollector::Identity> HostCollector::osIdentity(const Context& ctx) {
  // Held across the read so that concurrent collections wait for one refresh.
  std::lock_guard lock(staticMu);
  if (staticInfo && Younger(staticAt, opts_.clock->Now(), kHostFactsMaxAge)) {
    return Identity{*staticInfo, productUUID};
  }
  auto facts = opts_.host_facts(ctx);
  if (!facts) {
    // Facts that were readable once are still the machine's; a passing failure must not take
    // the machine's identity away.
    if (staticInfo) return Identity{*staticInfo, productUUID};
    return Fail(facts.error());
  }
  staticInfo = std::move(*facts);
  staticAt = opts_.clock->Now();
  productUUID = readProductUUID();
  return Identity{*staticInfo, productUUID};
}

std::string HostCollector::readProductUUID() const {
  return sys::ReadProductUUID(Or(Configured().host_sys, "/sys"));
}

bool HostCollector::machineHoldsIP(const std::vector<std::string>& addrs, std::string_view ip) {
  auto want = sys::ParseIPv4(ip);
  if (!want) return false;
  // IPv4FromAddrText reads the IPv4-in-IPv6 form as the IPv4 address it carries.
  return std::any_of(addrs.begin(), addrs.end(), [&](const std::string& addr) {
    auto held = sys::IPv4FromAddrText(strings::Trim(addr));
    return held && *held == *want;
  });
}

bool HostCollector::shouldWarnStalePin(std::string_view ip) {
  std::lock_guard lock(staticMu);
  auto now = opts_.clock->Now();
  if (stalePinValue == ip && Younger(stalePinAt, now, kStalePinWarnInterval)) return false;
  stalePinValue = std::string(ip);
  stalePinAt = now;
  return true;
}

std::string HostCollector::HostName(const sys::HostFacts& facts) const {
  if (std::string name = Configured().hostname; !name.empty()) {
    logger.Debug(kFromHostnameSetting, {{"hostname", name}});
    return name;
  }
  if (std::string etc = Configured().host_etc; !etc.empty()) {
    std::string file = path::Join(etc, "hostname");
    if (auto content = sys::ReadFile(file, sys::kAttrMaxFileSize)) {
      std::erase(*content, '\n');
      std::string name(strings::Trim(*content));
      if (!name.empty()) {
        logger.Debug(kFromHostEtc, {{"path", file}, {"hostname", name}});
        return name;
      }
    }
  }
  if (auto name = opts_.os_hostname(); name && !name->empty()) return *name;
  return facts.hostname;
}

// A container may see no adapter with a hardware address (no network of its own, or the host's
// /sys, which does not hold the container's adapters). The machine is still the same machine:
// its machine id, firmware UUID or the name it is given identify it, and an address made from
// them keys its row instead of leaving it unregistered. Nothing at all to go by stays a failure:
// an address made from a name that changes with each container would make a new machine each time.
std::optional<std::string> HostCollector::IdentityMAC(const std::string& product_uuid) {
  const Settings s = Configured();
  std::string source, key;
  if (auto id = sys::ReadFile(path::Join(Or(s.host_etc, "/etc"), "machine-id"));
      id && !strings::Trim(*id).empty()) {
    source = "machine id";
    key = "machine-id:" + std::string(strings::Trim(*id));
  } else if (!product_uuid.empty()) {
    source = "firmware UUID";
    key = "product-uuid:" + product_uuid;
  } else if (!s.hostname.empty()) {
    source = "configured host name";
    key = "hostname:" + s.hostname;
  } else {
    return std::nullopt;
  }
  std::string mac = DerivedMAC(key);
  std::lock_guard lock(staticMu);
  if (derivedWarned != mac) {
    derivedWarned = mac;
    logger.Warn(
        "No valid MAC address found — identifying this machine by an address made from its " +
            source,
        {{"mac", mac}});
  }
  return mac;
}

// In the host view the view's interfaces are the host's, which this process cannot see the
// hardware of; its own interfaces are listed instead and the MAC comes from them.
Result<HostCollector::Candidates> HostCollector::ListCandidates(const Context& ctx) {
  Candidates c;
  hostnet::Snapshot topology = opts_.topology(ctx);
  auto list = [&]() -> Status {
    auto listed = opts_.interfaces(ctx);
    if (!listed) {
      logger.Error("Failed to collect network interfaces", {{"error", listed.error()}});
      return Fail(listed.error());
    }
    c.ifaces = std::move(*listed);
    return Ok();
  };
  if (topology && topology->HostNS) {
    if (auto listed = list(); !listed) return Fail(listed.error());
  } else if (topology) {
    c.ifaces = topology->Ifaces;
    c.primary = topology->PrimaryIP;
  }
  if (c.ifaces.empty()) {
    if (auto listed = list(); !listed) return Fail(listed.error());
  }
  return c;
}

// The adapter that carries the primary address is the one the machine is known by.
std::optional<HostCollector::Chosen> HostCollector::ChooseByPrimary(const Candidates& c) const {
  if (c.primary.empty()) return std::nullopt;
  for (std::size_t i = 0; i < c.ifaces.size(); ++i) {
    if (!UsableMAC(c.ifaces[i])) continue;
    for (const std::string& ip : IPv4sOf(c.ifaces[i])) {
      if (ip == c.primary) {
        logger.Debug(
            "Selected primary interface by IPv4",
            {{"interface", c.ifaces[i].name}, {"ip", ip}, {"mac", *UsableMAC(c.ifaces[i])}});
        return Chosen{i, ip};
      }
    }
  }
  return std::nullopt;
}

// The busiest adapter: virtual and idle ones have received little or nothing.
std::optional<HostCollector::Chosen> HostCollector::ChooseByTraffic(const Candidates& c) const {
  auto counters = opts_.counters();
  if (!counters) return std::nullopt;
  std::map<std::string, std::uint64_t> rx_by_name;
  for (const sys::NetIOCounters& n : *counters) rx_by_name[n.name] = n.bytes_recv;
  std::vector<ifaceScore> scores;
  for (std::size_t i = 0; i < c.ifaces.size(); ++i) {
    if (IsLoopbackName(c.ifaces[i].name)) continue;
    auto it = rx_by_name.find(c.ifaces[i].name);
    if (it == rx_by_name.end() || it->second == 0) continue;
    scores.push_back({i, it->second});
  }
  // Stable, so that equally busy adapters keep their listing order.
  std::stable_sort(scores.begin(), scores.end(),
                   [](const ifaceScore& a, const ifaceScore& b) { return a.rx > b.rx; });
  for (const ifaceScore& score : scores) {
    const sys::NetInterface& iface = c.ifaces[score.idx];
    auto mac = UsableMAC(iface);
    if (!mac) continue;
    std::vector<std::string> ips = IPv4sOf(iface);
    if (ips.empty()) continue;
    logger.Debug("Selected interface by received bytes (IPv4)",
                 {{"interface", iface.name}, {"rx_bytes", score.rx}, {"mac", *mac}});
    return Chosen{score.idx, ips.front()};
  }
  return std::nullopt;
}

std::optional<HostCollector::Chosen> HostCollector::ChooseFirstValid(const Candidates& c) const {
  for (std::size_t i = 0; i < c.ifaces.size(); ++i) {
    auto mac = UsableMAC(c.ifaces[i]);
    if (!mac) continue;
    std::vector<std::string> ips = IPv4sOf(c.ifaces[i]);
    if (ips.empty()) continue;
    logger.Debug("Fallback to first valid MAC address (IPv4)",
                 {{"interface", c.ifaces[i].name}, {"mac", *mac}});
    return Chosen{i, ips.front()};
  }
  return std::nullopt;
}

// In a container the host's default-route address is the machine's, not the bridge address of
// the container's own interface; an operator's pin wins while the machine still holds it.
std::string HostCollector::MachineIPv4(const Context& ctx, const std::string& iface_ipv4) {
  std::string ipv4 = opts_.host_primary_ipv4();
  if (ipv4.empty()) ipv4 = iface_ipv4;

  if (std::string pin = Configured().ipv4; !pin.empty() && sys::ParseIPv4(pin)) {
    // Without a list of the machine's addresses (a container without the host's /proc) the
    // operator's pin is all there is to go by.
    auto local = opts_.local_ipv4s(ctx);
    bool stale = local.has_value() && !ipv4.empty() && !machineHoldsIP(*local, pin);
    if (!stale) {
      ipv4 = pin;
      logger.Debug(fmt::format("IPv4 from {}", platform::envvars::kIPv4), {{"ipv4", ipv4}});
    } else if (shouldWarnStalePin(pin)) {
      logger.Warn(fmt::format("{} is pinned to an address this machine no longer holds — using the "
                              "detected one; re-attach the node (or fix the pin) to silence this",
                              platform::envvars::kIPv4),
                  {{"pinned", pin}, {"detected", ipv4}});
    }
  }
  return ipv4;
}

Result<HostInfo> HostCollector::CollectHostInfo(const Context& ctx) {
  logger.Debug("Collecting host information");

  auto identity = osIdentity(ctx);
  if (!identity) {
    logger.Error("Failed to collect host information", {{"error", identity.error()}});
    return Fail(identity.error());
  }
  const sys::HostFacts& facts = identity->facts;
  std::string name = HostName(facts);

  auto candidates = ListCandidates(ctx);
  if (!candidates) return Fail(candidates.error());
  std::optional<Chosen> chosen = ChooseByPrimary(*candidates);
  if (!chosen) chosen = ChooseByTraffic(*candidates);
  if (!chosen) chosen = ChooseFirstValid(*candidates);
  std::string mac;
  if (chosen) {
    mac = *UsableMAC(candidates->ifaces[chosen->idx]);
  } else if (auto derived = IdentityMAC(identity->product_uuid)) {
    mac = std::move(*derived);
  } else {
    logger.Error("No valid MAC address found");
    return Fail(kErrNoValidMAC);
  }
  std::string ipv4 = MachineIPv4(ctx, chosen ? chosen->ipv4 : std::string());

  std::int64_t boot_time = facts.boot_time;
  if (auto boot = opts_.boot_time(); boot && *boot > 0) boot_time = *boot;

  logger.Debug("Host information collected successfully",
               {{"hostname", name}, {"mac_address", mac}});
  return HostInfo{
      .OriginCluster = "",
      .Name = std::move(name),
      .MacAddress = std::move(mac),
      .IPv4 = std::move(ipv4),
      .OS = facts.os,
      .Platform = facts.platform,
      .PlatformFamily = facts.platform_family,
      .PlatformVersion = facts.platform_version,
      .KernelVersion = facts.kernel_version,
      .VirtualizationSystem = facts.virtualization_system,
      .VirtualizationRole = facts.virtualization_role,
      .HostID = facts.host_id,
      .HardwareUUID = identity->product_uuid,
      .BootTime = boot_time,
  };
}

}  // namespace keldra::cluster::hosts

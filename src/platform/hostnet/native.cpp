/*
 * Asks the kernel about this process's own network namespace. RouteProbe finds the local address
 * used towards a target, and ListInterfaces lists the interfaces with their addresses. The listing
 * walks the getifaddrs chain in InterfacesFromIfaddrs, which takes the MTU lookup as a callback
 * and so can be run on a hand-made chain. RouteProbe reports any failure as an empty string, while
 * ListInterfaces returns an error.
 */
#include "platform/hostnet/native.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <unordered_map>

#include <fmt/format.h>

#include "lib/sys/ipv4.h"

namespace keldra::platform::hostnet {
namespace {

// Owns one descriptor and closes it once, which is why copying is ruled out. A failed socket() may
// be stored too, so callers check get() for a negative value.
class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Names follow the order of the table and other bits are ignored: IFF_UP with IFF_RUNNING gives
// "up", "running".
std::vector<std::string> FlagNames(unsigned flags) {
  static constexpr std::pair<unsigned, const char*> kNames[] = {
      {IFF_UP, "up"},
      {IFF_BROADCAST, "broadcast"},
      {IFF_LOOPBACK, "loopback"},
      {IFF_POINTOPOINT, "pointtopoint"},
      {IFF_MULTICAST, "multicast"},
      {IFF_RUNNING, "running"},
  };
  std::vector<std::string> out;
  for (const auto& [bit, name] : kNames) {
    if (flags & bit) out.emplace_back(name);
  }
  return out;
}

// Lower-case colon-separated pairs; an all-zero address (loopback, some virtual links) is no
// hardware address at all.
std::string HardwareAddr(const sockaddr_ll& ll) {
  // The stated length can exceed the bytes the structure holds, so it is capped. A length of zero
  // also passes the all-zero test below and gives an empty string.
  std::size_t len = std::min<std::size_t>(ll.sll_halen, sizeof ll.sll_addr);
  if (std::all_of(ll.sll_addr, ll.sll_addr + len, [](unsigned char b) { return b == 0; })) {
    return "";
  }
  std::string out;
  for (std::size_t i = 0; i < len; ++i) {
    if (i > 0) out.push_back(':');
    out += fmt::format("{:02x}", ll.sll_addr[i]);
  }
  return out;
}

int PrefixLen(const unsigned char* mask, std::size_t len) {
  int ones = 0;
  for (std::size_t i = 0; i < len; ++i) ones += std::popcount(static_cast<unsigned>(mask[i]));
  return ones;
}

// "address/prefix" for an IPv4 or IPv6 entry, or nothing for other families.
std::optional<std::string> CidrText(const sockaddr* addr, const sockaddr* mask) {
  char buf[INET6_ADDRSTRLEN];
  if (addr->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(addr);
    if (::inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf) == nullptr) return std::nullopt;
    // Without a usable mask the address stands for itself alone, as a /32, and below as a /128 for
    // IPv6.
    int ones = 32;
    if (mask != nullptr && mask->sa_family == AF_INET) {
      const auto* m = reinterpret_cast<const sockaddr_in*>(mask);
      ones = PrefixLen(reinterpret_cast<const unsigned char*>(&m->sin_addr), 4);
    }
    return fmt::format("{}/{}", buf, ones);
  }
  if (addr->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(addr);
    if (::inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf) == nullptr) return std::nullopt;
    int ones = 128;
    if (mask != nullptr && mask->sa_family == AF_INET6) {
      const auto* m = reinterpret_cast<const sockaddr_in6*>(mask);
      ones = PrefixLen(m->sin6_addr.s6_addr, 16);
    }
    return fmt::format("{}/{}", buf, ones);
  }
  return std::nullopt;
}

}  // namespace

std::string RouteProbe(const ProbeTarget& target) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(target.port);
  if (::inet_pton(AF_INET, target.ip.c_str(), &to.sin_addr) != 1) return "";
  Socket s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (s.get() < 0) return "";
  // Connecting a datagram socket sends nothing; it makes the kernel choose a route and with it the
  // source address that getsockname reads.
  if (::connect(s.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) return "";
  sockaddr_in local{};
  socklen_t len = sizeof local;
  if (::getsockname(s.get(), reinterpret_cast<sockaddr*>(&local), &len) != 0) return "";
  char buf[INET_ADDRSTRLEN];
  if (::inet_ntop(AF_INET, &local.sin_addr, buf, sizeof buf) == nullptr) return "";
  return buf;
}

std::vector<sys::NetInterface> InterfacesFromIfaddrs(const ifaddrs* head,
                                                     const std::function<int(const char*)>& mtu) {
  std::vector<sys::NetInterface> out;
  // The chain has an entry per address, so one interface can appear several times. Positions are
  // stored instead of pointers because out may move its elements as it grows.
  std::unordered_map<std::string, std::size_t> by_name;
  for (const ifaddrs* ifa = head; ifa != nullptr; ifa = ifa->ifa_next) {
    if (ifa->ifa_name == nullptr) continue;
    auto [it, fresh] = by_name.try_emplace(ifa->ifa_name, out.size());
    if (fresh) {
      sys::NetInterface& added = out.emplace_back();
      added.name = ifa->ifa_name;
      added.flags = FlagNames(ifa->ifa_flags);
      added.mtu = mtu ? mtu(ifa->ifa_name) : 0;
    }
    sys::NetInterface& iface = out[it->second];
    // An interface without an address is still listed, since its name was recorded above.
    if (ifa->ifa_addr == nullptr) continue;
    if (ifa->ifa_addr->sa_family == AF_PACKET) {
      const auto* ll = reinterpret_cast<const sockaddr_ll*>(ifa->ifa_addr);
      iface.index = ll->sll_ifindex;
      iface.hardware_addr = HardwareAddr(*ll);
    } else if (auto cidr = CidrText(ifa->ifa_addr, ifa->ifa_netmask)) {
      iface.addrs.push_back(std::move(*cidr));
    }
  }
  for (sys::NetInterface& iface : out) {
    // Interfaces without a packet-level entry have no index yet; it stays 0 if the name is unknown
    // by now.
    if (iface.index == 0) iface.index = static_cast<int>(::if_nametoindex(iface.name.c_str()));
  }
  return out;
}

Result<std::vector<sys::NetInterface>> ListInterfaces(const Context& ctx) {
  if (auto alive = ctx.Err(); !alive) return Fail(Wrap("list interfaces", alive.error()));
  ifaddrs* head = nullptr;
  if (::getifaddrs(&head) != 0) {
    return Failf("list interfaces: {}", std::generic_category().message(errno));
  }
  // One socket serves every MTU question of the listing.
  Socket s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  auto mtu = [&](const char* name) {
    // A longer name would be cut and could ask about another interface. An MTU of 0 means it could
    // not be read.
    if (s.get() < 0 || std::strlen(name) >= IFNAMSIZ) return 0;
    ifreq req{};
    std::strncpy(req.ifr_name, name, IFNAMSIZ - 1);
    if (::ioctl(s.get(), SIOCGIFMTU, &req) != 0) return 0;
    return req.ifr_mtu;
  };
  std::vector<sys::NetInterface> out = InterfacesFromIfaddrs(head, mtu);
  ::freeifaddrs(head);
  // Stable, so interfaces sharing an index, such as 0 for unknown, keep the order of the chain.
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.index < b.index; });
  return out;
}

}  // namespace keldra::platform::hostnet

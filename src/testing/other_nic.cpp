// Preloaded into a keldra process (LD_PRELOAD) so that it sees this box's network cards with
// another hardware address, KELDRA_TEST_NIC_MAC ("52:54:00:3a:7c:01"): two servers on one box
// then count as two machines, as two nodes of a real cluster are.
#include <dlfcn.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>

extern "C" int getifaddrs(struct ifaddrs** ifap) {
  using Real = int (*)(struct ifaddrs**);
  static Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "getifaddrs"));
  if (real == nullptr) return -1;
  int rc = real(ifap);
  const char* mac = std::getenv("KELDRA_TEST_NIC_MAC");
  unsigned int b[6];
  if (rc != 0 || mac == nullptr ||
      std::sscanf(mac, "%x:%x:%x:%x:%x:%x", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5]) != 6) {
    return rc;
  }
  for (struct ifaddrs* ifa = *ifap; ifa != nullptr; ifa = ifa->ifa_next) {
    if (ifa->ifa_addr == nullptr || ifa->ifa_addr->sa_family != AF_PACKET) continue;
    if ((ifa->ifa_flags & IFF_LOOPBACK) != 0) continue;
    auto* ll = reinterpret_cast<sockaddr_ll*>(ifa->ifa_addr);
    if (ll->sll_halen != 6) continue;
    for (int i = 0; i < 6; ++i) ll->sll_addr[i] = static_cast<unsigned char>(b[i]);
  }
  return rc;
}

/*
 * Tests whether a TCP connection to an address can be made, without sending any data over it. The
 * name is resolved first, then the optional callback judges the resolved IPv4 and IPv6 addresses,
 * and only then is a socket opened. The connect is non-blocking, so that poll can hold the wait to
 * the caller's limit.
 */
#include "cluster/raft/control/dial.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "lib/httpclient/httpclient.h"
#include "lib/raft/addresses.h"

namespace keldra::cluster::raft::control {

namespace {

// Expects an IPv4 or IPv6 entry: any other family would be read as IPv6, so DialTCP skips those
// first.
std::string AddressText(const addrinfo& a) {
  char text[INET6_ADDRSTRLEN] = {};
  const void* addr =
      a.ai_family == AF_INET
          ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(a.ai_addr)->sin_addr)
          : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(a.ai_addr)->sin6_addr);
  return inet_ntop(a.ai_family, addr, text, sizeof text) ? text : "";
}

}  // namespace

keldra::Status DialTCP(const std::string& address, std::chrono::milliseconds limit,
                       const std::function<bool(std::string_view ip)>& allow) {
  auto split = keldra::raft::SplitHostPort(address);
  if (!split) return Fail(Wrap("dial tcp " + address, split.error()));
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  std::string port = std::to_string(split->second);
  const std::string host = split->first.empty() ? "127.0.0.1" : split->first;
  if (int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0 || !found) {
    return Failf("dial tcp {}: lookup {}: {}", address, host, gai_strerror(rc));
  }
  // Every address the name has is judged, as the HTTP client does: one refused is enough.
  for (const addrinfo* a = found; allow && a != nullptr; a = a->ai_next) {
    if (a->ai_family != AF_INET && a->ai_family != AF_INET6) continue;
    if (std::string ip = AddressText(*a); !allow(ip)) {
      freeaddrinfo(found);
      const Sentinel& refused = httpclient::kErrAddressRefused;
      return Fail(WrapAs(refused,
                         fmt::format("dial tcp {}: {}: {}", address, ip, refused.Message()),
                         Error(refused)));
    }
  }
  // Only the first resolved address is dialled, though all were judged.
  int fd = socket(found->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    freeaddrinfo(found);
    return Failf("dial tcp {}: {}", address, std::strerror(errno));
  }
  int err = 0;
  if (connect(fd, found->ai_addr, found->ai_addrlen) != 0) {
    err = errno;
    if (err == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      int ready = poll(&p, 1, static_cast<int>(limit.count()));
      if (ready == 1) {
        // Writable means the attempt has ended, not that it succeeded; SO_ERROR holds the outcome,
        // 0 when connected.
        socklen_t len = sizeof err;
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      } else {
        err = ETIMEDOUT;
      }
    }
  }
  close(fd);
  freeaddrinfo(found);
  if (err != 0) return Failf("dial tcp {}: {}", address, std::strerror(err));
  return Ok();
}

}  // namespace keldra::cluster::raft::control

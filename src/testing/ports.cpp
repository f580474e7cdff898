#include "testing/ports.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <mutex>
#include <random>
#include <set>
#include <stdexcept>

namespace keldra::testing {

namespace {

// Binds `port` on loopback (0: any) and answers the port bound, or -1.
int TryBind(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  socklen_t len = sizeof(addr);
  int bound = -1;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    bound = ntohs(addr.sin_port);
  }
  ::close(fd);
  return bound;
}

// Ports handed out stay claimed for the life of the test process that asked for them: ctest runs
// many test processes at once, and a port that was free when one of them looked is often bound
// only later, by a child process it starts. Each claim is a one-byte record lock at the port's
// offset in one file shared by every test process on the machine, so another process skips the
// port until the claimant exits (the kernel drops its locks then, however it ended).
class PortClaims {
 public:
  PortClaims() { fd_ = ::open("/tmp/keldra-test-ports.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666); }

  bool Claim(int port) {
    std::lock_guard lock(mu_);
    if (!handed_out_.insert(port).second) return false;
    if (fd_ < 0) return true;  // no shared file: the in-process set still keeps repeats away
    struct flock claim {};
    claim.l_type = F_WRLCK;
    claim.l_whence = SEEK_SET;
    claim.l_start = port;
    claim.l_len = 1;
    return ::fcntl(fd_, F_SETLK, &claim) == 0;
  }

 private:
  std::mutex mu_;
  std::set<int> handed_out_;
  int fd_ = -1;
};

PortClaims& Claims() {
  static auto* claims = new PortClaims();  // kept to the end: the claims must outlive every test
  return *claims;
}

}  // namespace

int FreePort() {
  // Below the kernel's ephemeral range (32768 and up by default): a port handed out here is
  // never taken meanwhile by some test's outgoing connection, as a port the kernel picked for
  // bind(0) can be once it is closed again.
  thread_local std::mt19937 pick{std::random_device{}()};
  std::uniform_int_distribution<int> range(20000, 32767);
  for (int attempt = 0; attempt < 256; attempt++) {
    int port = range(pick);
    if (Claims().Claim(port) && TryBind(port) > 0) return port;
  }
  int port = TryBind(0);
  if (port <= 0) throw std::runtime_error("bind failed");
  return port;
}

bool ClaimPort(int port) { return Claims().Claim(port); }

int ConnectLoopback(int port, int receive_buffer, const char* source) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  if (source != nullptr) {
    sockaddr_in from{};
    from.sin_family = AF_INET;
    if (::inet_pton(AF_INET, source, &from.sin_addr) != 1 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof(from)) != 0) {
      ::close(fd);
      return -1;
    }
  }
  if (receive_buffer > 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof(receive_buffer));
  }
  timeval tv{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace keldra::testing

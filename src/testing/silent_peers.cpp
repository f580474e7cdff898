/*
 * Opens loopback sockets that accept traffic and stay silent, each served by a background thread
 * that counts what arrives. The threads wait in short polls and check a stop flag between them.
 * Each destructor sets the flag and joins the thread before closing the sockets it uses.
 */
#include "testing/silent_peers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>

namespace keldra::testing {

namespace {

// Waits a little for something to read, so that a stop is seen between waits.
bool Readable(int fd) {
  pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
  // Each wait lasts at most 50 ms, which bounds how long a destructor waits for its thread. A
  // timeout and an error both give false.
  return ::poll(&p, 1, 50) == 1;
}

}  // namespace

SilentTcpPeer::SilentTcpPeer() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::listen(fd_, 16) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // port_ stays 0 and no thread starts; the destructor copes with both.
    return;
  }
  // Binding with port 0 let the kernel choose a free port, which getsockname has filled in.
  port_ = ntohs(addr.sin_port);
  taker_ = std::thread([this] {
    while (!stop_) {
      if (!Readable(fd_)) continue;
      const int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      // Kept open, so the client sees silence and not a closed connection. Only the thread touches
      // held_ until the destructor has joined it.
      held_.push_back(conn);
      ++taken_;
    }
  });
}

SilentTcpPeer::~SilentTcpPeer() {
  stop_ = true;
  if (taker_.joinable()) taker_.join();
  if (fd_ >= 0) ::close(fd_);
  for (int conn : held_) ::close(conn);
}

SilentNameServer::SilentNameServer() {
  std::mt19937 random{std::random_device{}()};
  // A failed bind, for instance on an address already in use, moves on to another random one, up
  // to 20 times.
  for (int attempt = 0; attempt < 20 && address_.empty(); ++attempt) {
    const std::string address = "127." + std::to_string(10 + random() % 240) + "." +
                                std::to_string(random() % 256) + "." +
                                std::to_string(1 + random() % 254);
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(53);
    ::inet_pton(AF_INET, address.c_str(), &addr.sin_addr);
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
      fd_ = fd;
      address_ = address;
    } else if (fd >= 0) {
      ::close(fd);
    }
  }
  if (fd_ < 0) return;
  reader_ = std::thread([this] {
    char buf[4096];
    while (!stop_) {
      // poll can report a datagram that the kernel then drops for a bad checksum; MSG_DONTWAIT
      // keeps recv from blocking there, out of reach of the stop flag. An empty datagram counts as
      // a query.
      if (Readable(fd_) && ::recv(fd_, buf, sizeof(buf), MSG_DONTWAIT) >= 0) ++queries_;
    }
  });
}

SilentNameServer::~SilentNameServer() {
  if (fd_ < 0) return;
  stop_ = true;
  if (reader_.joinable()) reader_.join();
  ::close(fd_);
}

}  // namespace keldra::testing

#pragma once

#include <atomic>
#include <string>
#include <thread>
#include <vector>

// Peers that take what is sent to them and never answer: a server whose outgoing calls must not
// outlive a stop meets them in place of a release source or a name server out of reach.
namespace keldra::testing {

// Takes TCP connections on a free loopback port and never reads or writes on them.
class SilentTcpPeer {
 public:
  SilentTcpPeer();
  ~SilentTcpPeer();
  SilentTcpPeer(const SilentTcpPeer&) = delete;
  SilentTcpPeer& operator=(const SilentTcpPeer&) = delete;

  int Port() const { return port_; }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The connections taken so far.
  int Taken() const { return taken_.load(); }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::vector<int> held_;
  std::atomic<int> taken_{0};
  std::atomic<bool> stop_{false};
  std::thread taker_;
};

// Reads DNS queries on UDP port 53 of a loopback address of its own (127.x.y.z, so that it meets
// no other name server of the machine) and never replies. Binding port 53 needs root: Address()
// is empty where it could not bind.
class SilentNameServer {
 public:
  SilentNameServer();
  ~SilentNameServer();
  SilentNameServer(const SilentNameServer&) = delete;
  SilentNameServer& operator=(const SilentNameServer&) = delete;

  const std::string& Address() const { return address_; }
  // The queries read so far.
  int Queries() const { return queries_.load(); }

 private:
  int fd_ = -1;
  std::string address_;
  std::atomic<int> queries_{0};
  std::atomic<bool> stop_{false};
  std::thread reader_;
};

}  // namespace keldra::testing

#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testing/self_signed.h"

// Loopback servers for the NetBird infrastructure probes: a TLS or plain HTTP endpoint with a
// fixed answer (a relay's 101 or 426, a redirect, a 5xx), one that accepts and then says nothing,
// and a STUN responder. They speak the bytes on the wire only and share nothing with the probes.
namespace keldra::testing {

// Accepts TCP connections on 127.0.0.1 and hands each to its own thread.
class TcpTestServer {
 public:
  explicit TcpTestServer(std::function<void(int fd, const std::atomic<bool>& stop)> serve);
  virtual ~TcpTestServer();
  TcpTestServer(const TcpTestServer&) = delete;
  TcpTestServer& operator=(const TcpTestServer&) = delete;

  int Port() const { return port_; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  int Accepted() const { return accepted_.load(); }

 protected:
  void Shutdown();

 private:
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_ = false;
  std::atomic<int> accepted_ = 0;
  std::function<void(int, const std::atomic<bool>&)> serve_;
  std::mutex mu_;
  std::vector<std::thread> conns_;
  std::thread acceptor_;
};

struct HttpAnswer {
  int status = 200;
  // Extra header lines, each ending in CRLF.
  std::string headers;
  // Bytes sent after the head; a large body shows that a client reads no more than it needs.
  std::size_t body_bytes = 0;
};

// Answers every request with the same status line. With a certificate it speaks TLS.
class HttpTestServer : public TcpTestServer {
 public:
  explicit HttpTestServer(HttpAnswer answer, std::optional<Pem> tls = std::nullopt);
  ~HttpTestServer() override;
  // The request heads received, in order.
  std::vector<std::string> Requests() const;

 private:
  void Serve(int fd, const std::atomic<bool>& stop);

  HttpAnswer answer_;
  void* ssl_ctx_ = nullptr;  // SSL_CTX*, kept out of this header
  mutable std::mutex mu_;
  std::vector<std::string> requests_;
};

// A relay that upgrades (101) and one that refuses without the right protocol (426).
inline HttpAnswer RelayUpgrades() {
  return {101, "Upgrade: websocket\r\nConnection: Upgrade\r\n", 0};
}
inline HttpAnswer RelayWantsUpgrade() { return {426, "Upgrade: websocket\r\n", 0}; }

// Accepts connections and never sends a byte, as a TLS server that stalls its handshake.
class StallServer : public TcpTestServer {
 public:
  StallServer();
  ~StallServer() override;
};

// A STUN responder on a loopback UDP port.
class StunTestServer {
 public:
  enum class Mode {
    kSuccess,     // a Binding success answer
    kError,       // a Binding error answer (0x0111)
    kStrayFirst,  // an answer with another transaction id, then the right one
    kTruncated,   // a success answer whose one attribute is cut short
    kShort,       // a 12-byte datagram only
    kSilent,      // never answers
  };
  explicit StunTestServer(Mode mode);
  ~StunTestServer();
  StunTestServer(const StunTestServer&) = delete;
  StunTestServer& operator=(const StunTestServer&) = delete;

  int Port() const { return port_; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  int Requests() const { return requests_.load(); }

 private:
  void Loop();

  Mode mode_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_ = false;
  std::atomic<int> requests_ = 0;
  std::thread thread_;
};

}  // namespace keldra::testing

#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace keldra::http {

// New TLS handshakes a server starts, as token buckets per client and in all. A handshake costs
// the server a key exchange and a signature, the client who asks for it one write: without a
// budget a few hundred clients asking over and over leave the server no time for anyone else.
// Every attempt spends from the client's own bucket, refused ones too, and past it the client is
// refused until it slows down. Past the shared bucket only clients that have been quiet lately
// (at least half their own bucket left) are let in, from a quarter of it kept for them, so a
// flood from many addresses still leaves room for the one health check from another.
//
// A client is an IPv4 address, or the /64 network of an IPv6 address (what one host is given).
// Thread-safe.
class HandshakeBudget {
 public:
  using Clock = std::chrono::steady_clock;

  struct Limits {
    double per_client_burst = 64;
    double per_client_rate = 32;  // per second
    double total_burst = 600;
    double total_rate = 600;
  };

  explicit HandshakeBudget(Limits limits);

  // Takes one handshake's tokens for the client at address; false refuses it.
  bool Take(std::string_view address, Clock::time_point now = Clock::now());

  // Clients with a bucket of their own (full ones are dropped once kSweepAt are kept).
  std::size_t Clients() const;

  // Buckets kept before full ones are dropped, and at most: further clients share one.
  static constexpr std::size_t kSweepAt = 4096;
  static constexpr std::size_t kMaxClients = 16384;

 private:
  struct Bucket {
    double tokens;
    Clock::time_point last;
  };
  static void Refill(Bucket& b, double burst, double rate, Clock::time_point now);

  const Limits limits_;
  mutable std::mutex mu_;
  Bucket total_;
  std::map<std::string, Bucket, std::less<>> clients_;
};

// The budget's key of a client address: an IPv4 address as it is, an IPv6 address as its /64
// ("2001:db8:1:2::/64"); text that is no address as it is.
std::string HandshakeClient(std::string_view address);

}  // namespace keldra::http

#pragma once

#include <chrono>
#include <string>

#include "lib/base/result.h"
#include "lib/log/logger.h"

struct raft_uv_transport;
struct uv_loop_s;

namespace keldra::raft {

// The protocol number sent inside the channel before any of the engine's own messages.
inline constexpr std::uint64_t kTransportProtocol = 1;

struct TransportOptions {
  // Where to listen: "host:port", "[v6]:port" or ":port" (every address). A name listens on
  // every address it resolves to.
  std::string bind_address;
  // The cluster transport key (32 bytes) and the cluster it belongs to; both ends must hold the
  // same pair.
  std::string key;
  std::string cluster_id;
  // A peer that has not finished the TLS handshake and named itself within this is dropped.
  std::chrono::milliseconds handshake_timeout{5000};
  // Connections still in their handshake, in all and from one address. A newcomer is never
  // refused: the oldest handshake goes instead (first its own address's), so that a host holding
  // silent sockets cannot keep the members out.
  unsigned max_handshakes = 64;
  unsigned max_handshakes_per_address = 16;
  // A connection whose data the peer has not acknowledged for this long, or that stays silent
  // through the keep-alive probes, is dropped. A peer whose address went away (moved to another
  // one, no reset ever comes) would otherwise hold it for the kernel's quarter of an hour of
  // retransmissions, and the engine dials a member's current address only once its connection
  // has failed.
  std::chrono::milliseconds unacknowledged_timeout{10000};
  // Refusals are logged at most once per peer address and interval.
  std::chrono::milliseconds log_interval{30000};
};

// Fills `t` with the engine's transport: every connection is TLS 1.3 authenticated by a key
// derived from the cluster transport key (an external PSK with ECDHE), and the engine's
// (protocol, id, address) greeting travels inside it. The engine is handed one end of a socket
// pair per connection; the transport pumps the other end through TLS. Everything runs on `loop`.
Status InitTransport(struct raft_uv_transport* t, struct uv_loop_s* loop, TransportOptions options,
                     log::Logger logger);

// Hands what the engine has just written for the member at `address` on to TLS and the network
// at once, instead of on the loop's next turn, when the socket pair shows readable. The engine
// writes its messages as it makes them, so its connections get them in the same order as
// before. On the loop's thread.
void SendWritten(struct raft_uv_transport* t, const char* address);

// Closes the open connections this node dialled to the address: a member that moved from it is
// dialled at its new address from then on, not after the old connection has timed out. On the
// loop's thread.
void DropConnectionsTo(struct raft_uv_transport* t, const std::string& address);

// Closes the connections made from a local address this machine no longer holds (the node
// moved): they would hang until the silence limit, while the engine's next dial goes out from an
// address the machine holds. On the loop's thread.
void DropConnectionsFromLostAddresses(struct raft_uv_transport* t);

// Frees what InitTransport allocated. Only once the engine has closed the transport (or never
// started it).
void FreeTransport(struct raft_uv_transport* t);

}  // namespace keldra::raft

#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "lib/http/request.h"
#include "platform/stream/broker.h"
#include "platform/stream/keepalive.h"

namespace keldra::platform::stream {

struct HandlerOptions {
  // Between the comments of a stream that carries no events.
  std::chrono::nanoseconds keepalive_interval = std::chrono::seconds(25);
};

// GET /api/v1/stream: every message of the broker as a server-sent event named "metrics".
//
// No thread waits per stream: the handler returns at once, the subscription tells the
// connection when a message can be pulled, and one shared thread writes the keep-alives, on
// every stream that has carried nothing for a whole interval. The
// broker must outlive the HTTP server, whose connections unsubscribe when they end.
class Handler {
 public:
  // Whether the host registry knows a host id; streams for unknown hosts carry keep-alives only.
  using HostKnown = std::function<bool(std::uint32_t host_id)>;

  Handler(Broker& broker, HostKnown host_known, HandlerOptions options = {});

  void HandleStream(http::Request& req, http::Response& resp);

 private:
  // A host_id naming a host this server cannot find: such a stream gets keep-alives only.
  bool NamesUnknownHost(const http::Request& req);
  void Follow(const std::shared_ptr<http::EventStream>& events);
  void KeepAliveOnly(const std::shared_ptr<http::EventStream>& events);
  // Hands the stream to the shared ticker until it ends.
  void TickWhileOpen(const std::shared_ptr<http::EventStream>& events,
                     KeepAliveTicker::LastEvent last_event);

  Broker& broker_;
  HostKnown host_known_;
  // Shared with the close callbacks of streams, which may outlive the handler.
  std::shared_ptr<KeepAliveTicker> keepalive_;
};

}  // namespace keldra::platform::stream

#pragma once

#include <functional>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>

#include "lib/base/result.h"
#include "lib/http/certificate.h"
#include "lib/http/handshake_budget.h"
#include "lib/http/request.h"
#include "lib/log/logger.h"

namespace keldra::http {

struct ServerOptions {
  // Threads running network I/O; they never run handlers.
  int io_threads = 2;
  // Threads running handlers, which may block; the pool grows up to max_workers under load.
  std::size_t min_workers = 4;
  std::size_t max_workers = 64;
  // A worker beyond min_workers that has had nothing to do for this long ends.
  std::chrono::nanoseconds worker_linger = std::chrono::seconds(20);

  // Reading one request, from its first byte (or the connection's start) to its last.
  std::chrono::nanoseconds read_timeout = std::chrono::seconds(30);
  // Writing the answer, counted from when the request has been read; a request may extend it
  // (Request::ExtendWriteDeadline). A streamed answer has no overall deadline: each of its writes
  // gets this long, so a stream lasts while its client reads.
  std::chrono::nanoseconds write_timeout = std::chrono::seconds(60);
  // Waiting for the next request on a kept-alive connection.
  std::chrono::nanoseconds idle_timeout = std::chrono::seconds(120);
  // Waiting for a new connection's first byte, which tells TLS from plain HTTP. A real client
  // sends it within a round trip of connecting.
  std::chrono::nanoseconds sniff_timeout = std::chrono::seconds(5);
  // Connections still waiting for their first byte, from one client address and in all. A new
  // connection is never refused for them: past a cap the oldest silent one of its address, or
  // else of all, is closed instead, so a client holding many silent sockets locks out no one but
  // itself. A real client is silent for a round trip, so a small fleet (even behind one NAT or
  // proxy) never has tens at once from one address.
  std::size_t max_sniffing_per_address = 32;
  std::size_t max_sniffing = 1024;
  // TLS handshakes in progress, from one client address and in all, and how long one may take.
  // Each holds far more memory than a silent socket; past a cap the oldest handshake of the
  // address, or else of all, is abandoned for the new one. A real handshake takes a round trip or
  // two, so a small fleet stays far below these.
  std::size_t max_handshakes_per_address = 32;
  std::size_t max_handshakes = 128;
  std::chrono::nanoseconds handshake_timeout = std::chrono::seconds(10);
  // New TLS handshakes started, per client and in all (see HandshakeBudget): a connection past
  // the budget is closed as soon as its first byte shows TLS, before the server does any work for
  // it. A browser opens a handful of connections and keeps them, and another node opens one per
  // call; these leave a client a burst of 64 and 32 a second, and the server 600 a second in all,
  // a fifth of what one core answered in bench/tls_flood.sh, so that a flood leaves time to serve.
  HandshakeBudget::Limits handshake_budget;

  // Requests announcing or sending a larger body are answered 413 before the body is read.
  std::size_t body_limit = 1 << 20;
  // A route's own limit in place of body_limit (Router::BodyLimit); none keeps body_limit.
  std::function<std::optional<std::size_t>(std::string_view method, std::string_view path)>
      body_limit_for;
  std::size_t header_limit = 64 << 10;

  // Serve plain HTTP only; otherwise each connection is TLS or plain by its first byte.
  bool plain_only = false;
  // Required unless plain_only.
  GetCertificate get_certificate;
  // Called once, from an I/O thread, when the listener fails for good and no further connection
  // will be taken; the owner decides whether the process goes on.
  std::function<void(const Error&)> on_fatal;
};

// An HTTP/1.1 server that answers TLS and plain HTTP on one port. Handlers run on a worker pool
// and may block; their answers are written back on the connection that asked.
class Server {
 public:
  Server(ServerOptions options, Handler handler, log::Logger logger);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  // Closes everything still open and waits for running handlers to return.
  ~Server();

  // Binds host:port (port 0 picks a free one) and starts serving.
  Status Listen(std::string_view host, unsigned short port);
  unsigned short Port() const;
  // Handler threads alive now, busy or idle.
  std::size_t WorkerThreads() const;

  // Stops accepting, closes idle connections, ends event streams, lets in-flight requests
  // finish (answered with Connection: close) for up to grace, then closes what is left. An error
  // tells that the grace ran out; handlers still running then are waited for by the destructor.
  Status Shutdown(std::chrono::nanoseconds grace);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace keldra::http

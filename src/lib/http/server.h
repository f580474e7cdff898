#pragma once

#include <functional>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string_view>

#include "lib/base/result.h"
#include "lib/http/certificate.h"
#include "lib/http/request.h"
#include "lib/log/logger.h"

namespace keldra::http {

struct ServerOptions {
  // Threads running network I/O; they never run handlers.
  int io_threads = 2;
  // Threads running handlers, which may block; the pool grows up to max_workers under load.
  std::size_t min_workers = 4;
  std::size_t max_workers = 64;

  // Reading one request, from its first byte (or the connection's start) to its last.
  std::chrono::nanoseconds read_timeout = std::chrono::seconds(30);
  // Writing the answer, counted from when the request has been read; a request may extend it
  // (Request::ExtendWriteDeadline). A streamed answer has no overall deadline: each of its writes
  // gets this long, so a stream lasts while its client reads.
  std::chrono::nanoseconds write_timeout = std::chrono::seconds(60);
  // Waiting for the next request on a kept-alive connection.
  std::chrono::nanoseconds idle_timeout = std::chrono::seconds(120);
  // Waiting for a new connection's first byte, which tells TLS from plain HTTP.
  std::chrono::nanoseconds sniff_timeout = std::chrono::seconds(10);
  // Connections still waiting for their first byte; beyond it new connections are refused, so
  // silent clients cannot pile up unbounded.
  std::size_t max_sniffing = 1024;

  // Requests announcing or sending a larger body are answered 413 before the body is read.
  std::size_t body_limit = 1 << 20;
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

  // Stops accepting, closes idle connections, ends event streams, lets in-flight requests
  // finish (answered with Connection: close) for up to grace, then closes what is left. An error
  // tells that the grace ran out; handlers still running then are waited for by the destructor.
  Status Shutdown(std::chrono::nanoseconds grace);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace keldra::http

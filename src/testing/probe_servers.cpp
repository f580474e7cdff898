/*
 * Runs small servers on threads inside the test process, each giving fixed answers to clients on
 * 127.0.0.1. For TCP, one acceptor thread polls the listening socket and starts a thread per
 * connection, which runs the handler a derived class passed to the base. The UDP responder has a
 * single thread that shapes its reply by mode. Loops test an atomic stop flag between bounded
 * waits, and shutdown joins the threads before it closes the sockets they use.
 */
#include "testing/probe_servers.h"

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <array>
#include <cstring>
#include <stdexcept>

namespace keldra::testing {

namespace {

// Binds a socket of the given type to 127.0.0.1 on a port the kernel picks.
int BindLoopback(int type, int* port) {
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    throw std::runtime_error("bind failed");
  }
  // The bind asked for port 0, so the real number is known only by reading the address back.
  socklen_t len = sizeof(addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  *port = ntohs(addr.sin_port);
  return fd;
}

// Waits up to 100 ms for fd to become readable.
bool Readable(int fd) {
  // A hang-up or socket error also makes poll return above zero, so the caller's next recv sees
  // the end. The short wait bounds how long a loop takes to notice its stop flag.
  pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
  return ::poll(&p, 1, 100) > 0;
}

}  // namespace

TcpTestServer::TcpTestServer(std::function<void(int, const std::atomic<bool>&)> serve)
    : serve_(std::move(serve)) {
  listen_fd_ = BindLoopback(SOCK_STREAM, &port_);
  ::listen(listen_fd_, 64);
  // The socket already listens here, so a client may connect as soon as the constructor returns,
  // even before this thread runs.
  acceptor_ = std::thread([this] {
    while (!stop_) {
      if (!Readable(listen_fd_)) continue;
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      ++accepted_;
      std::lock_guard lock(mu_);
      conns_.emplace_back([this, fd] {
        // A client that hangs up early must not end the test process.
        sigset_t pipe;
        // The mask belongs to this connection thread alone. It matters for SSL_write, since the
        // plain path already passes MSG_NOSIGNAL.
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
        // The handler borrows fd: it must return without closing it, because the close follows
        // here.
        serve_(fd, stop_);
        ::close(fd);
      });
    }
  });
}

// The exchange lets the first call do the work and makes later ones return at once, so a derived
// destructor can call this and the base destructor can call it again.
void TcpTestServer::Shutdown() {
  if (stop_.exchange(true)) return;
  // With the acceptor gone nothing adds to conns_, so the swap below takes every connection
  // thread.
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> conns;
  {
    std::lock_guard lock(mu_);
    conns.swap(conns_);
  }
  for (auto& t : conns) t.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  listen_fd_ = -1;
}

// Too late for a handler that uses members of a derived class, as those are destroyed by now; such
// a class calls Shutdown in its own destructor.
TcpTestServer::~TcpTestServer() { Shutdown(); }

HttpTestServer::HttpTestServer(HttpAnswer answer, std::optional<Pem> tls)
    : TcpTestServer([this](int fd, const std::atomic<bool>& stop) { Serve(fd, stop); }),
      answer_(std::move(answer)) {
  // ssl_ctx_ then stays null, which Serve takes as the choice of plain HTTP.
  if (!tls) return;
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  BIO* cb = BIO_new_mem_buf(tls->cert.data(), static_cast<int>(tls->cert.size()));
  X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
  BIO* kb = BIO_new_mem_buf(tls->key.data(), static_cast<int>(tls->key.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
  SSL_CTX_use_certificate(ctx, cert);
  SSL_CTX_use_PrivateKey(ctx, key);
  // The context holds its own references to the certificate and key, so the local ones are
  // released.
  X509_free(cert);
  EVP_PKEY_free(key);
  BIO_free(cb);
  BIO_free(kb);
  ssl_ctx_ = ctx;
}

HttpTestServer::~HttpTestServer() {
  // Connection threads run Serve on this object, so they must end before the context and the other
  // members go.
  Shutdown();
  SSL_CTX_free(static_cast<SSL_CTX*>(ssl_ctx_));
}

std::vector<std::string> HttpTestServer::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

// Handles one request per connection: reads to the blank line, records what came, sends the fixed
// answer and returns. Bytes that arrive in the same read as the end of the head are recorded with
// it.
void HttpTestServer::Serve(int fd, const std::atomic<bool>& stop) {
  // Bounds each blocking socket call to 5 seconds, so a silent client cannot hold up the join in
  // Shutdown for good.
  timeval tv{.tv_sec = 5, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
  SSL* ssl = nullptr;
  if (ssl_ctx_ != nullptr) {
    ssl = SSL_new(static_cast<SSL_CTX*>(ssl_ctx_));
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) != 1) {
      // A client that rejects the certificate ends here.
      SSL_free(ssl);
      ERR_clear_error();
      return;
    }
  }
  auto read = [&](char* buf, int n) {
    return ssl != nullptr ? SSL_read(ssl, buf, n) : static_cast<int>(::recv(fd, buf, n, 0));
  };
  auto write = [&](const std::string& s) {
    if (ssl != nullptr) {
      SSL_write(ssl, s.data(), static_cast<int>(s.size()));
    } else {
      (void)::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    }
  };
  std::string head;
  std::array<char, 1024> buf{};
  // Searches all the text so far, so a blank line split across two reads is still found.
  while (!stop && head.find("\r\n\r\n") == std::string::npos) {
    int n = read(buf.data(), static_cast<int>(buf.size()));
    if (n <= 0) break;
    head.append(buf.data(), static_cast<std::size_t>(n));
  }
  if (head.find("\r\n\r\n") != std::string::npos) {
    {
      std::lock_guard lock(mu_);
      requests_.push_back(head);
    }
    std::string out = "HTTP/1.1 " + std::to_string(answer_.status) + " Test\r\n" + answer_.headers;
    if (answer_.status != 101) {
      out += "Content-Length: " + std::to_string(answer_.body_bytes) + "\r\n";
    }
    out += "\r\n";
    write(out);
    std::string chunk(16 * 1024, 'x');
    // The last piece is cut to fit: 40000 bytes go out as 16384, 16384 and 7232. Testing stop lets
    // a shutdown end a large body early.
    for (std::size_t sent = 0; sent < answer_.body_bytes && !stop; sent += chunk.size()) {
      write(chunk.substr(0, std::min(chunk.size(), answer_.body_bytes - sent)));
    }
  }
  if (ssl != nullptr) {
    // Freeing the session leaves fd open, as SSL_set_fd does not hand over ownership.
    SSL_shutdown(ssl);
    SSL_free(ssl);
  }
  ERR_clear_error();
}

StallServer::StallServer()
    : TcpTestServer([](int fd, const std::atomic<bool>& stop) {
        // Reads what comes (a TLS client hello) and never answers, until the client gives up.
        std::array<char, 1024> buf{};
        while (!stop) {
          if (!Readable(fd)) continue;
          if (::recv(fd, buf.data(), buf.size(), 0) <= 0) return;
        }
      }) {}

StallServer::~StallServer() { Shutdown(); }

StunTestServer::StunTestServer(Mode mode) : mode_(mode) {
  fd_ = BindLoopback(SOCK_DGRAM, &port_);
  thread_ = std::thread([this] { Loop(); });
}

StunTestServer::~StunTestServer() {
  stop_ = true;
  // Loop uses fd_, so the thread ends before the descriptor is closed.
  thread_.join();
  ::close(fd_);
}

void StunTestServer::Loop() {
  std::array<unsigned char, 1500> buf{};
  while (!stop_) {
    if (!Readable(fd_)) continue;
    sockaddr_storage from{};
    socklen_t from_len = sizeof(from);
    ssize_t n =
        ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_len);
    // A STUN header is 20 bytes; anything shorter is neither counted nor answered.
    if (n < 20) continue;
    ++requests_;
    // Copies the request's header so that the transaction id matches, then overwrites type and
    // length. The stray flag flips the last id byte. The declared length is separate from the
    // attributes so that the two can disagree.
    auto reply = [&](unsigned type_hi, unsigned type_lo, bool stray,
                     const std::vector<unsigned char>& attrs, std::size_t declared) {
      std::vector<unsigned char> out(buf.begin(), buf.begin() + 20);
      out[0] = static_cast<unsigned char>(type_hi);
      out[1] = static_cast<unsigned char>(type_lo);
      out[2] = static_cast<unsigned char>(declared >> 8);
      out[3] = static_cast<unsigned char>(declared & 0xFF);
      if (stray) out[19] ^= 0xFF;
      out.insert(out.end(), attrs.begin(), attrs.end());
      ::sendto(fd_, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&from), from_len);
    };
    // XOR-MAPPED-ADDRESS of 127.0.0.1:port, as a real server adds.
    std::vector<unsigned char> mapped = {0x00, 0x20, 0x00, 0x08, 0x00, 0x01,
                                         0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    switch (mode_) {
      case Mode::kSuccess:
        reply(0x01, 0x01, false, mapped, mapped.size());
        break;
      case Mode::kError:
        reply(0x01, 0x11, false, {}, 0);
        break;
      case Mode::kStrayFirst:
        reply(0x01, 0x01, true, mapped, mapped.size());
        reply(0x01, 0x01, false, mapped, mapped.size());
        break;
      case Mode::kTruncated:
        // Declares 12 bytes of attributes but sends 6, so the attribute's own length of 8 also
        // runs past the datagram.
        reply(0x01, 0x01, false, {0x00, 0x20, 0x00, 0x08, 0x00, 0x01}, 12);
        break;
      case Mode::kShort: {
        std::vector<unsigned char> out(buf.begin(), buf.begin() + 12);
        out[0] = 0x01;
        out[1] = 0x01;
        ::sendto(fd_, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&from), from_len);
        break;
      }
      case Mode::kSilent:
        break;
    }
  }
}

}  // namespace keldra::testing

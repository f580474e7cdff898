// All of Asio and Beast lives in this one file, and HTTP reading and writing is instantiated
// once, over a type-erased stream: compile time and memory are the real cost of these templates.
// The rest of the code base sees only the plain request and response types.
#include <utility>  // before Asio: its coroutine support uses std::exchange

#include "lib/http/server.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include "lib/base/admission.h"
#include "lib/http/memory_trim.h"
#include "lib/http/proxies.h"

namespace keldra::http {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace ssl = boost::asio::ssl;
using tcp = net::ip::tcp;

namespace {

// Runs handlers off the I/O threads. It grows when every thread is busy, up to a ceiling, so a
// few slow handlers (outside calls, long database work) do not queue the fast ones behind them,
// and shrinks back to its floor once the extra threads have had nothing to do for `linger`: a
// burst of requests must not leave its threads and their stacks behind for good.
class WorkerPool {
 public:
  WorkerPool(std::size_t min_threads, std::size_t max_threads, std::chrono::nanoseconds linger)
      : min_(std::min(min_threads, std::max<std::size_t>(1, max_threads))),
        max_(std::max<std::size_t>(1, max_threads)),
        linger_(linger) {
    std::lock_guard lock(mu_);
    for (std::size_t i = 0; i < min_; ++i) SpawnLocked();
  }
  ~WorkerPool() { Stop(); }

  void Submit(std::function<void()> task) {
    std::vector<std::thread> ended;
    {
      std::lock_guard lock(mu_);
      ended.swap(ended_);
      tasks_.push_back(std::move(task));
      if (idle_ < tasks_.size() && threads_.size() < max_) SpawnLocked();
    }
    cv_.notify_one();
    // An ended thread has at most its last instructions left.
    for (std::thread& t : ended) t.join();
  }

  // Runs what is queued, then joins every thread.
  void Stop() {
    {
      std::lock_guard lock(mu_);
      if (stopped_) return;
      stopped_ = true;
    }
    cv_.notify_all();
    std::unordered_map<std::thread::id, std::thread> threads;
    std::vector<std::thread> ended;
    {
      // Once stopped_ is set no thread leaves threads_ on its own (it is never idle for long).
      std::lock_guard lock(mu_);
      threads.swap(threads_);
      ended.swap(ended_);
    }
    for (auto& [id, t] : threads) t.join();
    for (std::thread& t : ended) t.join();
  }

  // Threads alive now, busy or idle.
  std::size_t Threads() {
    std::lock_guard lock(mu_);
    return threads_.size();
  }

 private:
  void SpawnLocked() {
    std::thread t([this] { Run(); });
    // The new thread takes mu_ before anything else, so it finds itself here.
    threads_.emplace(t.get_id(), std::move(t));
  }

  void Run() {
    std::unique_lock lock(mu_);
    while (true) {
      ++idle_;
      bool woken = cv_.wait_for(lock, linger_, [&] { return stopped_ || !tasks_.empty(); });
      --idle_;
      if (!woken && threads_.size() > min_) {
        // Idle for `linger` with more threads than the floor: leave, and let the next Submit
        // (or Stop) join this thread.
        auto self = threads_.extract(std::this_thread::get_id());
        ended_.push_back(std::move(self.mapped()));
        return;
      }
      if (!woken) continue;
      if (tasks_.empty()) return;
      std::function<void()> task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      task();
      task = nullptr;
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  std::unordered_map<std::thread::id, std::thread> threads_;
  std::vector<std::thread> ended_;  // left on their own, not yet joined
  std::size_t idle_ = 0;
  const std::size_t min_;
  const std::size_t max_;
  const std::chrono::nanoseconds linger_;
  bool stopped_ = false;
};

std::string PeerAddress(const tcp::endpoint& ep) {
  net::ip::address a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return net::ip::make_address_v4(net::ip::v4_mapped, a.to_v6()).to_string();
  }
  return a.to_string();
}

bool IsHttpParseError(const beast::error_code& ec) {
  return ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
         ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
}

bool BodilessStatus(int status) {
  return (status >= 100 && status < 200) || status == 204 || status == 304;
}

bool ContainsToken(std::string_view header, std::string_view token) {
  std::size_t start = 0;
  while (start <= header.size()) {
    std::size_t comma = header.find(',', start);
    std::string_view item =
        header.substr(start, comma == std::string_view::npos ? header.npos : comma - start);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (EqualsIgnoreCase(item, token)) return true;
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return false;
}

constexpr unsigned char kAlpnHttp11[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};

int SelectAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned int inlen, void*) {
  unsigned char* selected = nullptr;
  if (SSL_select_next_proto(&selected, outlen, kAlpnHttp11, sizeof(kAlpnHttp11), in, inlen) !=
      OPENSSL_NPN_NEGOTIATED) {
    // Only HTTP/1.1 is spoken here; a client that offers nothing else is told so (RFC 7301)
    // instead of being let through to speak a protocol this server cannot parse.
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  }
  *out = selected;
  return SSL_TLSEXT_ERR_OK;
}

}  // namespace

class Connection;

struct Server::Impl {
  Impl(ServerOptions o, Handler h, log::Logger l)
      : options(std::move(o)),
        handler(std::move(h)),
        logger(std::move(l)),
        ioc(std::max(1, options.io_threads)),
        acceptor(net::make_strand(ioc)),
        retry_timer(acceptor.get_executor()),
        work(net::make_work_guard(ioc)),
        pool(options.min_workers, options.max_workers, options.worker_linger) {}

  ~Impl();

  Status SetUpTls();
  void Accept();
  void OnAccept(beast::error_code ec, tcp::socket socket);
  void StartConnection(tcp::socket socket);

  void Register(const std::shared_ptr<Connection>& c) {
    std::lock_guard lock(mu);
    conns.emplace(c.get(), c);
  }
  void Unregister(Connection* c) {
    std::lock_guard lock(mu);
    conns.erase(c);
    cv.notify_all();
  }
  std::vector<std::shared_ptr<Connection>> Snapshot() {
    std::lock_guard lock(mu);
    std::vector<std::shared_ptr<Connection>> out;
    for (auto& [raw, weak] : conns) {
      if (auto c = weak.lock()) out.push_back(std::move(c));
    }
    return out;
  }
  void Stop();

  // Connections taken but not yet trusted with a request, at one stage of it (see Admission).
  struct Stage {
    Admission<std::weak_ptr<Connection>> admitted;
    // Since the last log line about evictions.
    std::size_t evicted = 0;
  };
  using Ticket = Admission<std::weak_ptr<Connection>>::Ticket;
  // Admits c to stage, closing the connections it displaces.
  Ticket Admit(Stage& stage, std::string_view address, const std::shared_ptr<Connection>& c);
  void Release(Stage& stage, Ticket ticket) {
    std::lock_guard lock(admission_mu);
    stage.admitted.Release(ticket);
  }

  // Declared before the io_context so that they outlive the handlers it destroys last.
  ServerOptions options;
  Handler handler;
  log::Logger logger;
  MemoryTrimmer trimmer;
  std::atomic<bool> shutting_down{false};
  std::mutex admission_mu;
  Stage silent{{options.max_sniffing_per_address, options.max_sniffing}};
  Stage handshaking{{options.max_handshakes_per_address, options.max_handshakes}};
  std::chrono::steady_clock::time_point last_eviction_log{};
  HandshakeBudget handshake_budget{options.handshake_budget};
  // Handshakes refused since the last log line about them.
  std::size_t over_budget = 0;
  std::chrono::steady_clock::time_point last_budget_log{};
  // Whether a TLS handshake from address may start now; logs refusals now and then.
  bool HandshakeAllowed(std::string_view address);
  std::mutex mu;
  std::condition_variable cv;
  std::unordered_map<Connection*, std::weak_ptr<Connection>> conns;
  std::size_t running_io = 0;
  bool stopped = false;

  net::io_context ioc;
  std::optional<ssl::context> tls;
  tcp::acceptor acceptor;
  net::steady_timer retry_timer;
  std::chrono::milliseconds retry_delay{0};
  net::executor_work_guard<net::io_context::executor_type> work;
  std::vector<std::thread> io_threads;
  WorkerPool pool;
  unsigned short port = 0;
};

// What shutdown needs of a connection, whatever its stream type.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  virtual ~Connection() = default;
  // Closes the connection when it is between requests; ends a stream; otherwise lets the
  // request in flight finish (its answer will close the connection).
  virtual void Nudge() = 0;
  virtual void CloseNow() = 0;
  // Closes the connection if it is still being admitted (silent, or in its TLS handshake); one
  // that has moved on meanwhile is left alone.
  virtual void Evict() = 0;
  // Once the I/O threads have stopped: lets go of whatever ties the connection to threads
  // outside the server (a producer waking its stream), so that none of them reaches the
  // connection, or the I/O context it belongs to, after the server is gone.
  virtual void Abandon() = 0;
};

namespace {

int ServerNameCallback(SSL* ssl, int* alert, void* arg) {
  auto* impl = static_cast<Server::Impl*>(arg);
  const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
  Result<Certificate> cert = Failf("no certificate source");
  try {
    if (impl->options.get_certificate) cert = impl->options.get_certificate(name ? name : "");
  } catch (const std::exception& e) {
    cert = Failf("certificate source failed: {}", e.what());
  }
  if (!cert) {
    impl->logger.Debug("TLS handshake refused: no certificate",
                       {{"server_name", name ? name : ""}, {"error", cert.error()}});
    *alert = SSL_AD_INTERNAL_ERROR;
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  }
  bool ok =
      SSL_use_certificate(ssl, cert->Leaf()) == 1 && SSL_use_PrivateKey(ssl, cert->Key()) == 1;
  for (X509* x : cert->Chain()) ok = ok && SSL_add1_chain_cert(ssl, x) == 1;
  if (!ok) {
    *alert = SSL_AD_INTERNAL_ERROR;
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  }
  return SSL_TLSEXT_ERR_OK;
}

// A move-only completion handler with the signature every stream operation here uses.
class IoHandler {
 public:
  template <typename H>
  explicit IoHandler(H&& h) : impl_(std::make_unique<Impl<std::decay_t<H>>>(std::forward<H>(h))) {}
  void operator()(beast::error_code ec, std::size_t n) {
    auto impl = std::move(impl_);
    impl->Call(ec, n);
  }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void Call(beast::error_code ec, std::size_t n) = 0;
  };
  template <typename H>
  struct Impl : Base {
    explicit Impl(H&& handler) : h(std::move(handler)) {}
    explicit Impl(const H& handler) : h(handler) {}
    void Call(beast::error_code ec, std::size_t n) override { std::move(h)(ec, n); }
    H h;
  };
  std::unique_ptr<Base> impl_;
};

// The byte stream under one connection, plain or TLS, behind one interface: Beast's HTTP reading
// and writing is then compiled once, over ErasedStream, instead of once per stream type.
class Transport {
 public:
  virtual ~Transport() = default;
  virtual bool Tls() const = 0;
  virtual beast::tcp_stream& Lowest() = 0;
  virtual void ReadSome(net::mutable_buffer buffer, IoHandler handler) = 0;
  virtual void WriteSome(std::vector<net::const_buffer> buffers, IoHandler handler) = 0;
  // TLS only: the handshake over bytes already read (the sniffed one), and the close_notify.
  virtual void Handshake(net::const_buffer already_read, IoHandler handler) = 0;
  virtual void Shutdown(IoHandler handler) = 0;
};

class PlainTransport final : public Transport {
 public:
  explicit PlainTransport(beast::tcp_stream stream) : stream_(std::move(stream)) {}
  bool Tls() const override { return false; }
  beast::tcp_stream& Lowest() override { return stream_; }
  void ReadSome(net::mutable_buffer buffer, IoHandler handler) override {
    stream_.async_read_some(buffer, std::move(handler));
  }
  void WriteSome(std::vector<net::const_buffer> buffers, IoHandler handler) override {
    stream_.async_write_some(buffers, std::move(handler));
  }
  void Handshake(net::const_buffer, IoHandler handler) override {
    net::post(stream_.get_executor(),
              [h = std::move(handler)]() mutable { h(beast::error_code(), 0); });
  }
  void Shutdown(IoHandler handler) override {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    net::post(stream_.get_executor(),
              [h = std::move(handler)]() mutable { h(beast::error_code(), 0); });
  }

 private:
  beast::tcp_stream stream_;
};

class TlsTransport final : public Transport {
 public:
  TlsTransport(beast::tcp_stream stream, ssl::context& ctx) : stream_(std::move(stream), ctx) {}
  bool Tls() const override { return true; }
  beast::tcp_stream& Lowest() override { return beast::get_lowest_layer(stream_); }
  void ReadSome(net::mutable_buffer buffer, IoHandler handler) override {
    stream_.async_read_some(buffer, std::move(handler));
  }
  void WriteSome(std::vector<net::const_buffer> buffers, IoHandler handler) override {
    stream_.async_write_some(buffers, std::move(handler));
  }
  void Handshake(net::const_buffer already_read, IoHandler handler) override {
    stream_.async_handshake(ssl::stream_base::server, already_read, std::move(handler));
  }
  void Shutdown(IoHandler handler) override {
    // Send our close_notify without waiting for the client's: the answer is complete, and a
    // client that never replies must not hold the connection (or a graceful shutdown) open.
    SSL_set_shutdown(stream_.native_handle(), SSL_RECEIVED_SHUTDOWN);
    stream_.async_shutdown([h = std::move(handler)](beast::error_code ec) mutable { h(ec, 0); });
  }

 private:
  beast::ssl_stream<beast::tcp_stream> stream_;
};

// The stream Beast's HTTP functions see.
class ErasedStream {
 public:
  using executor_type = beast::tcp_stream::executor_type;

  explicit ErasedStream(Transport& t) : t_(&t) {}
  executor_type get_executor() { return t_->Lowest().get_executor(); }

  template <typename MutableBuffers, typename Handler>
  auto async_read_some(const MutableBuffers& buffers, Handler&& handler) {
    return net::async_initiate<Handler, void(beast::error_code, std::size_t)>(
        [t = t_](auto&& h, const MutableBuffers& b) {
          // Reading into the first buffer alone is what a read_some may do.
          net::mutable_buffer first;
          for (auto it = net::buffer_sequence_begin(b); it != net::buffer_sequence_end(b); ++it) {
            if (net::mutable_buffer(*it).size() > 0) {
              first = *it;
              break;
            }
          }
          t->ReadSome(first, IoHandler(std::forward<decltype(h)>(h)));
        },
        handler, buffers);
  }

  template <typename ConstBuffers, typename Handler>
  auto async_write_some(const ConstBuffers& buffers, Handler&& handler) {
    return net::async_initiate<Handler, void(beast::error_code, std::size_t)>(
        [t = t_](auto&& h, const ConstBuffers& b) {
          std::vector<net::const_buffer> list;
          for (auto it = net::buffer_sequence_begin(b); it != net::buffer_sequence_end(b); ++it) {
            list.emplace_back(*it);
          }
          t->WriteSome(std::move(list), IoHandler(std::forward<decltype(h)>(h)));
        },
        handler, buffers);
  }

 private:
  Transport* t_;
};

// A handler's answer on its way to its connection. The server may stop before it arrives (the
// I/O threads ran out of work a moment before the handler returned): a stream in an answer that
// never reached its connection is ended then, so that its producer sees it end.
class Answer {
 public:
  explicit Answer(Response resp) : resp_(std::move(resp)) {}
  Answer(const Answer&) = delete;
  Answer& operator=(const Answer&) = delete;
  ~Answer() {
    if (!taken_ && resp_.stream) resp_.stream->Finish();
  }
  Response Take() {
    taken_ = true;
    return std::move(resp_);
  }

 private:
  Response resp_;
  bool taken_ = false;
};

// One connection and the requests it carries, over a plain or a TLS stream. Everything here
// runs on the connection's strand except the handler, which runs on the worker pool.
class Session : public Connection {
 public:
  Session(Server::Impl& srv, beast::flat_buffer buffer, std::string remote_ip,
          unsigned short remote_port, std::unique_ptr<Transport> transport)
      : transport_(std::move(transport)),
        stream_(*transport_),
        buffer_(std::move(buffer)),
        srv_(srv),
        remote_ip_(std::move(remote_ip)),
        remote_port_(remote_port) {}

  ~Session() override {
    if (event_stream_) event_stream_->Finish();
  }

  void Start() {
    srv_.Register(shared_from_this());
    if (srv_.shutting_down) return Close();
    if (transport_->Tls()) {
      handshake_ticket_ = srv_.Admit(srv_.handshaking, remote_ip_, shared_from_this());
      Lowest().expires_after(srv_.options.handshake_timeout);
      state_ = State::kHandshake;
      transport_->Handshake(
          buffer_.data(), IoHandler([self = Self()](beast::error_code ec, std::size_t used) {
            self->srv_.Release(self->srv_.handshaking, self->handshake_ticket_);
            self->buffer_.consume(used);
            if (ec) {
              self->srv_.logger.Debug("TLS handshake failed",
                                      {{"remote", self->remote_ip_}, {"error", ec.message()}});
              return self->Close();
            }
            self->AwaitRequest(self->srv_.options.read_timeout);
          }));
    } else {
      AwaitRequest(srv_.options.read_timeout);
    }
  }

  void Nudge() override {
    net::post(stream_.get_executor(), [self = Self()] {
      if (self->closed_) return;
      if (self->state_ == State::kIdle || self->state_ == State::kHandshake) return self->Close();
      if (self->state_ == State::kStreaming && self->event_stream_) self->EndStreamForShutdown();
    });
  }

  void CloseNow() override {
    net::post(stream_.get_executor(), [self = Self()] { self->Close(); });
  }

  void Evict() override {
    net::post(stream_.get_executor(), [self = Self()] {
      if (self->state_ == State::kHandshake) self->Close();
    });
  }

  void Abandon() override {
    if (event_stream_) event_stream_->Finish();
  }

 private:
  enum class State { kHandshake, kIdle, kReading, kHandling, kWriting, kStreaming, kClosing };

  std::shared_ptr<Session> Self() { return std::static_pointer_cast<Session>(shared_from_this()); }
  beast::tcp_stream& Lowest() { return transport_->Lowest(); }

  // Between requests: wait for the next request's first byte. Until it comes the connection
  // counts as idle, so a shutdown may close it at once.
  void AwaitRequest(std::chrono::nanoseconds wait) {
    state_ = State::kIdle;
    if (srv_.shutting_down) return Close();
    if (buffer_.size() > 0) return ReadHeader();
    Lowest().expires_after(wait);
    stream_.async_read_some(buffer_.prepare(4096),
                            [self = Self()](beast::error_code ec, std::size_t n) {
                              if (ec) return self->Close();
                              self->buffer_.commit(n);
                              self->ReadHeader();
                            });
  }

  void ReadHeader() {
    state_ = State::kReading;
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(srv_.options.header_limit));
    // Without per-route limits the parser refuses an announced oversized body by itself;
    // with them the limit is known only once the header names the route (OnHeader).
    // (Not boost::none: this Beast compares an announced length against it as "over".)
    if (srv_.options.body_limit_for) {
      parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    } else {
      parser_->body_limit(srv_.options.body_limit);
    }
    Lowest().expires_after(srv_.options.read_timeout);
    bhttp::async_read_header(
        stream_, buffer_, *parser_,
        [self = Self()](beast::error_code ec, std::size_t) { self->OnHeader(ec); });
  }

  void OnHeader(beast::error_code ec) {
    if (ec) return OnReadError(ec);
    const auto& msg = parser_->get();
    bool has_body =
        parser_->chunked() || (parser_->content_length() && *parser_->content_length() > 0);
    if (srv_.options.body_limit_for) {
      std::size_t limit = srv_.options.body_limit;
      if (has_body) {
        Request probe;
        probe.SetTarget(std::string_view(msg.target()));
        limit = srv_.options.body_limit_for(std::string_view(msg.method_string()), probe.path)
                    .value_or(limit);
      }
      if (parser_->content_length() && *parser_->content_length() > limit) {
        return Reject(413, "request body too large");
      }
      // A chunked body is counted as it arrives.
      parser_->body_limit(limit);
    }
    if (has_body && ContainsToken(std::string_view(msg[bhttp::field::expect]), "100-continue")) {
      // Clients that ask first (curl does for large bodies) would otherwise wait a while before
      // sending; the body limit has already been checked against Content-Length.
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      net::async_write(stream_, net::buffer(kContinue.data(), kContinue.size()),
                       [self = Self()](beast::error_code ec, std::size_t) {
                         if (ec) return self->Close();
                         self->ReadBody();
                       });
      return;
    }
    ReadBody();
  }

  void ReadBody() {
    bhttp::async_read(stream_, buffer_, *parser_,
                      [self = Self()](beast::error_code ec, std::size_t) {
                        if (ec) return self->OnReadError(ec);
                        self->Dispatch();
                      });
  }

  void OnReadError(beast::error_code ec) {
    if (ec == bhttp::error::body_limit) return Reject(413, "request body too large");
    if (ec == bhttp::error::header_limit) return Reject(431, "request header fields too large");
    if (IsHttpParseError(ec)) return Reject(400, "malformed request");
    Close();  // the client went away or was too slow: nothing to answer
  }

  // Answers a request that cannot be read to its end, then closes: the rest of what the client
  // sends is not a request.
  void Reject(int status, std::string_view text) {
    keep_alive_ = false;
    reject_ = true;
    Response resp;
    resp.SetText(status, std::string(text));
    Request req;
    req.method = "GET";
    req.write_deadline = std::chrono::steady_clock::now() + srv_.options.write_timeout;
    Write(std::make_shared<Request>(std::move(req)), std::move(resp));
  }

  void Dispatch() {
    state_ = State::kHandling;
    auto msg = parser_->release();
    parser_.reset();
    auto req = std::make_shared<Request>();
    req->method = std::string(msg.method_string());
    req->SetTarget(std::string_view(msg.target()));
    for (const auto& field : msg) {
      req->headers.Add(std::string_view(field.name_string()), std::string_view(field.value()));
    }
    req->body = std::move(msg.body());
    req->remote_ip = remote_ip_;
    req->remote_port = remote_port_;
    req->client_ip = remote_ip_;
    req->tls = transport_->Tls();
    req->write_deadline = std::chrono::steady_clock::now() + srv_.options.write_timeout;
    keep_alive_ = msg.keep_alive();
    head_ = req->method == "HEAD";

    ArmLateAnswer(req);
    srv_.pool.Submit([self = Self(), req] {
      Response resp;
      try {
        self->srv_.handler(*req, resp);
      } catch (const std::exception& e) {
        self->srv_.logger.Error("HTTP handler failed",
                                {{"path", req->path}, {"error", std::string_view(e.what())}});
        resp = Response{};
        resp.status = 500;
      } catch (...) {
        self->srv_.logger.Error("HTTP handler failed", {{"path", req->path}});
        resp = Response{};
        resp.status = 500;
      }
      self->srv_.trimmer.Note(std::max(req->body.size(), resp.body.size()));
      auto shared = std::make_shared<Answer>(std::move(resp));
      net::post(self->stream_.get_executor(), [self, req, shared]() mutable {
        Response taken = shared->Take();
        if (self->answered_late_ == req.get()) {
          // The client has had its 503 already.
          if (taken.stream) taken.stream->Finish();
          return;
        }
        self->late_timer_.cancel();
        self->Write(req, std::move(taken));
      });
    });
  }

  // How long before its write deadline a handler still running is answered for it: enough to
  // write a short answer, a small part of the whole.
  static std::chrono::nanoseconds LateReserve(std::chrono::nanoseconds write_timeout) {
    return std::min<std::chrono::nanoseconds>(write_timeout / 8, std::chrono::seconds(5));
  }

  // Answers 503 for a handler that has not answered shortly before its write deadline, which it
  // may have moved meanwhile; its own answer is dropped when it comes.
  void ArmLateAnswer(const std::shared_ptr<Request>& req) {
    late_timer_.expires_at(req->write_deadline.Get() - LateReserve(srv_.options.write_timeout));
    late_timer_.async_wait([self = Self(), req](beast::error_code ec) {
      if (ec || self->closed_ || self->state_ != State::kHandling) return;
      const auto reserve = LateReserve(self->srv_.options.write_timeout);
      if (std::chrono::steady_clock::now() < req->write_deadline.Get() - reserve) {
        return self->ArmLateAnswer(req);
      }
      self->srv_.logger.Warn("HTTP handler outlived its write deadline; answered 503",
                             {{"path", req->path}});
      self->answered_late_ = req.get();
      self->keep_alive_ = false;
      Response resp;
      resp.SetJSON(503, R"({"code":"deadline_exceeded","error":"the server did not finish this )"
                        R"(request within its time limit; what it was doing may still complete"})");
      self->Write(req, std::move(resp));
    });
  }

  void Write(const std::shared_ptr<Request>& req, Response resp) {
    if (closed_) {
      if (resp.stream) resp.stream->Finish();
      return;
    }
    state_ = State::kWriting;
    if (req->write_deadline.Get() <= std::chrono::steady_clock::now()) {
      // The handler outlived the time it had to answer; a late answer is not sent half-way.
      srv_.logger.Debug("HTTP answer dropped: write deadline passed", {{"path", req->path}});
      if (resp.stream) resp.stream->Finish();
      return Close();
    }
    bool keep = keep_alive_ && !srv_.shutting_down &&
                !ContainsToken(resp.headers.Get("Connection"), "close");
    if (resp.stream) return StartStream(req, std::move(resp), keep);

    auto res = std::make_shared<bhttp::response<bhttp::string_body>>();
    res->result(static_cast<unsigned>(resp.status));
    std::string_view reason =
        resp.reason.empty() || resp.reason.find_first_of("\r\n") != std::string::npos
            ? StatusText(resp.status)
            : std::string_view(resp.reason);
    if (!reason.empty()) res->reason(beast::string_view(reason.data(), reason.size()));
    std::string_view declared_length;
    for (const auto& [name, value] : resp.headers.Entries()) {
      if (EqualsIgnoreCase(name, "Content-Length")) {
        declared_length = value;
        continue;
      }
      if (EqualsIgnoreCase(name, "Transfer-Encoding") || EqualsIgnoreCase(name, "Connection")) {
        continue;
      }
      if (!SafeField(name, value, req->path)) continue;
      res->insert(name, value);
    }
    if (BodilessStatus(resp.status)) {
      // 304 may describe the body it stands for; the others have none at all.
    } else if (head_) {
      res->set(bhttp::field::content_length, resp.body.empty() && !declared_length.empty()
                                                 ? std::string(declared_length)
                                                 : std::to_string(resp.body.size()));
    } else {
      res->body() = std::move(resp.body);
      res->content_length(res->body().size());
    }
    res->keep_alive(keep);

    Lowest().expires_at(req->write_deadline);
    bhttp::async_write(stream_, *res,
                       [self = Self(), res, keep](beast::error_code ec, std::size_t) {
                         if (ec) return self->Close();
                         if (self->reject_) return self->Linger();
                         if (!keep) return self->Shutdown();
                         self->AwaitRequest(self->srv_.options.idle_timeout);
                       });
  }

  // Beast writes field values as given: an unsafe one is left out rather than let split the
  // answer.
  bool SafeField(std::string_view name, std::string_view value, std::string_view path) const {
    if (IsSafeHeaderField(name, value)) return true;
    srv_.logger.Warn("HTTP answer header left out: it holds characters a header cannot carry",
                     {{"header", name}, {"path", path}});
    return false;
  }

  void StartStream(const std::shared_ptr<Request>& req, Response resp, bool keep) {
    event_stream_ = std::move(resp.stream);
    stream_keep_ = keep;
    stream_head_ = {};
    stream_head_.result(static_cast<unsigned>(resp.status));
    for (const auto& [name, value] : resp.headers.Entries()) {
      if (EqualsIgnoreCase(name, "Content-Length") || EqualsIgnoreCase(name, "Transfer-Encoding") ||
          EqualsIgnoreCase(name, "Connection")) {
        continue;
      }
      if (!SafeField(name, value, req->path)) continue;
      stream_head_.insert(name, value);
    }
    // The chunked framing marks the stream's end, so the connection may carry further requests
    // after it, as the handler asked; a stream only ends early when the client goes away.
    stream_head_.keep_alive(keep);
    if (keep && ContainsToken(resp.headers.Get("Connection"), "keep-alive")) {
      stream_head_.set(bhttp::field::connection, "keep-alive");
    }
    if (head_) {
      event_stream_->Finish();
      event_stream_.reset();
      stream_head_.content_length(0);
    } else {
      stream_head_.chunked(true);
    }
    serializer_.emplace(stream_head_);
    Lowest().expires_at(req->write_deadline);
    bhttp::async_write_header(
        stream_, *serializer_, [self = Self()](beast::error_code ec, std::size_t) {
          // Closed meanwhile (a shutdown) after the head went out: the stream has ended.
          if (ec || self->closed_) return self->Close();
          if (!self->event_stream_) return self->AfterStream();
          self->state_ = State::kStreaming;
          // Nothing else is pending while the stream is quiet, so the
          // stream's wake-up holds the session; Finish drops it again.
          auto executor = self->stream_.get_executor();
          self->event_stream_->Attach(
              [self, executor] { net::post(executor, [self] { self->Pump(); }); });
          if (self->srv_.shutting_down) self->EndStreamForShutdown();
          self->Pump();
        });
  }

  // Writes what the producer has queued, or else the next chunk of its source, one chunk per
  // chunk so each reaches the client at once.
  //
  // A stream lasts as long as its client reads: no deadline covers the whole answer. Each write
  // gets the server's write time-out of its own instead, so a client that stops reading is still
  // cut off (and the stream's byte limit bounds what waits for it meanwhile), while a quiet
  // stream, which writes nothing, is not timed at all.
  void Pump() {
    if (closed_ || writing_ || !event_stream_) return;
    bool close_requested = false;
    for (EventStream::Chunk& chunk : event_stream_->Take(close_requested)) {
      if (ChunkSize(chunk) > 0) pending_.push_back(std::move(chunk));
    }
    close_requested_ = close_requested_ || close_requested;
    // Without the last chunk the client knows the answer is incomplete; the connection cannot
    // carry another request after a message cut short.
    if (close_requested_ && event_stream_->Aborted()) return Close();
    while (pending_.empty() && !close_requested_) {
      EventStream::Chunk chunk = event_stream_->Pull();
      if (chunk.empty()) break;
      if (ChunkSize(chunk) > 0) pending_.push_back(std::move(chunk));
    }
    if (pending_.empty()) {
      if (close_requested_) {
        writing_ = true;
        Lowest().expires_after(srv_.options.write_timeout);
        net::async_write(stream_, bhttp::make_chunk_last(),
                         [self = Self()](beast::error_code ec, std::size_t) {
                           self->writing_ = false;
                           if (ec) return self->Close();
                           self->event_stream_->Finish();
                           self->AfterStream();
                         });
        return;
      }
      Lowest().expires_never();
      return;
    }
    writing_ = true;
    chunk_buffers_.clear();
    for (const auto& part : pending_.front()) {
      if (part && !part->empty()) chunk_buffers_.emplace_back(part->data(), part->size());
    }
    Lowest().expires_after(srv_.options.write_timeout);
    net::async_write(stream_, bhttp::make_chunk(chunk_buffers_),
                     [self = Self()](beast::error_code ec, std::size_t) {
                       self->writing_ = false;
                       if (ec) return self->Close();
                       self->pending_.pop_front();
                       self->Pump();
                     });
  }

  // A feed of events ends cleanly on shutdown; a document cut short must not look complete.
  void EndStreamForShutdown() {
    if (event_stream_->Document()) return event_stream_->Abort();
    event_stream_->Close();
  }

  // After a stream's last chunk: the next request on a kept-alive connection, or the end.
  void AfterStream() {
    event_stream_.reset();
    serializer_.reset();
    pending_.clear();
    close_requested_ = false;
    if (!stream_keep_ || srv_.shutting_down) return Shutdown();
    AwaitRequest(srv_.options.idle_timeout);
  }

  // Ends a connection after its last answer: the TLS close_notify, then the write side, so the
  // client reads everything before it sees the end.
  void Shutdown() {
    state_ = State::kClosing;
    Lowest().expires_after(std::chrono::seconds(5));
    transport_->Shutdown(
        IoHandler([self = Self()](beast::error_code, std::size_t) { self->Close(); }));
  }

  // After refusing a request whose body is still arriving: stop writing, read and drop what the
  // client still sends for a moment, then close. Closing at once with unread data would make
  // the kernel reset the connection, and the client could lose the answer.
  void Linger() {
    state_ = State::kClosing;
    if (transport_->Tls()) return Shutdown();
    beast::error_code ignored;
    Lowest().socket().shutdown(tcp::socket::shutdown_send, ignored);
    Lowest().expires_after(std::chrono::seconds(1));
    Drain();
  }

  void Drain() {
    buffer_.clear();
    Lowest().async_read_some(buffer_.prepare(64 * 1024),
                             [self = Self()](beast::error_code ec, std::size_t n) {
                               self->drained_ += n;
                               if (ec || self->drained_ > (4u << 20)) return self->Close();
                               self->Drain();
                             });
  }

  void Close() {
    if (closed_) return;
    closed_ = true;
    state_ = State::kClosing;
    late_timer_.cancel();
    beast::error_code ec;
    Lowest().socket().shutdown(tcp::socket::shutdown_both, ec);
    Lowest().close();
    if (event_stream_) event_stream_->Finish();
    srv_.Release(srv_.handshaking, handshake_ticket_);
    srv_.Unregister(this);
  }

  std::unique_ptr<Transport> transport_;
  ErasedStream stream_;
  beast::flat_buffer buffer_;
  Server::Impl& srv_;
  std::string remote_ip_;
  unsigned short remote_port_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  State state_ = State::kReading;
  bool keep_alive_ = true;
  bool head_ = false;
  bool reject_ = false;
  bool closed_ = false;
  // Answers for a handler that runs into its write deadline (ArmLateAnswer), and the request it
  // answered, whose handler's own answer is then dropped.
  net::steady_timer late_timer_{stream_.get_executor()};
  const Request* answered_late_ = nullptr;
  Server::Impl::Ticket handshake_ticket_ = 0;
  std::size_t drained_ = 0;

  std::shared_ptr<EventStream> event_stream_;
  bhttp::response<bhttp::empty_body> stream_head_;
  std::optional<bhttp::response_serializer<bhttp::empty_body>> serializer_;
  std::deque<EventStream::Chunk> pending_;
  std::vector<net::const_buffer> chunk_buffers_;
  bool writing_ = false;
  bool close_requested_ = false;
  bool stream_keep_ = false;
};

// A new connection until its first byte shows whether it speaks TLS.
class Sniffer : public Connection {
 public:
  Sniffer(Server::Impl& srv, tcp::socket socket, std::string remote_ip, unsigned short port)
      : srv_(srv), stream_(std::move(socket)), remote_ip_(std::move(remote_ip)), port_(port) {}

  ~Sniffer() override { srv_.Release(srv_.silent, ticket_); }

  // Before Start: the sniffer's place among the silent connections.
  void Admitted(Server::Impl::Ticket ticket) { ticket_ = ticket; }

  void Start() {
    srv_.Register(shared_from_this());
    stream_.expires_after(srv_.options.sniff_timeout);
    // Exactly one byte: the rest belongs to the TLS handshake or the HTTP parser, which get
    // this byte handed on in the buffer.
    stream_.async_read_some(
        buffer_.prepare(1),
        [self = Self()](beast::error_code ec, std::size_t n) { self->OnByte(ec, n); });
  }

  void Nudge() override { CloseNow(); }
  void Evict() override { CloseNow(); }
  void Abandon() override {}
  void CloseNow() override {
    net::post(stream_.get_executor(), [self = Self()] {
      if (self->done_) return;
      self->done_ = true;
      beast::error_code ec;
      self->stream_.socket().close(ec);
      self->srv_.Unregister(self.get());
    });
  }

 private:
  std::shared_ptr<Sniffer> Self() { return std::static_pointer_cast<Sniffer>(shared_from_this()); }

  void OnByte(beast::error_code ec, std::size_t n) {
    if (done_) return;
    done_ = true;
    srv_.Release(srv_.silent, ticket_);
    srv_.Unregister(this);
    if (ec || n == 0 || srv_.shutting_down) {
      // Silent, gone or too late: closed without a word, never seen by a handler.
      beast::error_code ignored;
      stream_.socket().close(ignored);
      return;
    }
    buffer_.commit(n);
    auto first = static_cast<unsigned char>(*static_cast<const char*>(buffer_.data().data()));
    if (first == 0x16 && !srv_.HandshakeAllowed(remote_ip_)) {
      // Closed unanswered: refusing costs the server no more than the client's connect did.
      beast::error_code ignored;
      stream_.socket().close(ignored);
      return;
    }
    stream_.expires_never();
    std::unique_ptr<Transport> transport;
    if (first == 0x16) {
      transport = std::make_unique<TlsTransport>(std::move(stream_), *srv_.tls);
    } else {
      transport = std::make_unique<PlainTransport>(std::move(stream_));
    }
    std::make_shared<Session>(srv_, std::move(buffer_), remote_ip_, port_, std::move(transport))
        ->Start();
  }

  Server::Impl& srv_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::string remote_ip_;
  unsigned short port_;
  Server::Impl::Ticket ticket_ = 0;
  bool done_ = false;
};

}  // namespace

Server::Impl::~Impl() {
  Stop();
  pool.Stop();
  std::lock_guard lock(mu);
  conns.clear();
}

void Server::Impl::Stop() {
  {
    std::lock_guard lock(mu);
    if (stopped) return;
    stopped = true;
  }
  shutting_down = true;
  net::post(acceptor.get_executor(), [this] {
    beast::error_code ec;
    acceptor.close(ec);
    retry_timer.cancel();
  });
  for (auto& c : Snapshot()) c->CloseNow();
  work.reset();
  // With every socket closed the I/O threads run out of work and return; whatever still lingers
  // (a peer that never finishes a TLS close) is abandoned rather than waited for.
  {
    std::unique_lock lock(mu);
    cv.wait_for(lock, std::chrono::seconds(2), [&] { return running_io == 0; });
  }
  ioc.stop();
  for (std::thread& t : io_threads) t.join();
  io_threads.clear();
  for (auto& c : Snapshot()) c->Abandon();
}

Status Server::Impl::SetUpTls() {
  if (!options.get_certificate) return Failf("TLS needs a certificate source");
  tls.emplace(ssl::context::tls_server);
  SSL_CTX* ctx = tls->native_handle();
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_options(
      ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  SSL_CTX_set_alpn_select_cb(ctx, SelectAlpn, nullptr);
  SSL_CTX_set_tlsext_servername_callback(ctx, ServerNameCallback);
  SSL_CTX_set_tlsext_servername_arg(ctx, this);
  return Ok();
}

void Server::Impl::Accept() {
  acceptor.async_accept(net::make_strand(ioc), [this](beast::error_code ec, tcp::socket socket) {
    OnAccept(ec, std::move(socket));
  });
}

void Server::Impl::OnAccept(beast::error_code ec, tcp::socket socket) {
  if (!acceptor.is_open() || shutting_down) return;
  if (ec) {
    const int code = ec.value();
    const bool passing = ec.category() == boost::system::system_category() &&
                         (code == EMFILE || code == ENFILE || code == ENOBUFS || code == ENOMEM ||
                          code == ECONNABORTED || code == EPROTO || code == EPERM ||
                          code == EINTR || code == EAGAIN || code == ETIMEDOUT);
    if (!passing) {
      logger.Error("HTTP server stopped accepting connections", {{"error", ec.message()}});
      if (options.on_fatal) options.on_fatal(Error(ec.message()));
      return;
    }
    // Usually out of descriptors: wait a little instead of spinning, and keep serving.
    retry_delay = std::min(std::chrono::milliseconds(1000),
                           std::max(std::chrono::milliseconds(5), retry_delay * 2));
    logger.Warn("HTTP accept failed; retrying",
                {{"error", ec.message()}, {"delay", std::chrono::duration<double>(retry_delay)}});
    retry_timer.expires_after(retry_delay);
    retry_timer.async_wait([this](beast::error_code wait_ec) {
      if (!wait_ec) Accept();
    });
    return;
  }
  retry_delay = std::chrono::milliseconds(0);
  StartConnection(std::move(socket));
  Accept();
}

void Server::Impl::StartConnection(tcp::socket socket) {
  beast::error_code ec;
  tcp::endpoint peer = socket.remote_endpoint(ec);
  if (ec) return;
  socket.set_option(tcp::no_delay(true), ec);
  std::string ip = PeerAddress(peer);
  if (options.plain_only) {
    auto executor = socket.get_executor();
    auto s = std::make_shared<Session>(
        *this, beast::flat_buffer(), ip, peer.port(),
        std::make_unique<PlainTransport>(beast::tcp_stream(std::move(socket))));
    // Start on the connection's own strand, where everything else about it runs.
    net::post(executor, [s] { s->Start(); });
    return;
  }
  auto executor = socket.get_executor();
  auto s = std::make_shared<Sniffer>(*this, std::move(socket), ip, peer.port());
  // Here, on the acceptor's strand, connections are admitted in the order they arrived.
  s->Admitted(Admit(silent, ip, s));
  net::post(executor, [s] { s->Start(); });
}

Server::Impl::Ticket Server::Impl::Admit(Stage& stage, std::string_view address,
                                         const std::shared_ptr<Connection>& c) {
  // One line now and then says how many were evicted: a flood of connections must not become a
  // flood of log lines.
  constexpr auto kEvictionLogInterval = std::chrono::minutes(1);
  std::vector<std::weak_ptr<Connection>> evicted;
  Ticket ticket;
  {
    std::lock_guard lock(admission_mu);
    ticket = stage.admitted.Admit(address, c, evicted);
    stage.evicted += evicted.size();
    const auto now = std::chrono::steady_clock::now();
    if (!evicted.empty() && (last_eviction_log == std::chrono::steady_clock::time_point{} ||
                             now - last_eviction_log >= kEvictionLogInterval)) {
      logger.Warn("HTTP connections evicted: too many silent or in their TLS handshake",
                  {{"silent", silent.evicted}, {"handshakes", handshaking.evicted}});
      silent.evicted = 0;
      handshaking.evicted = 0;
      last_eviction_log = now;
    }
  }
  for (const auto& weak : evicted) {
    if (auto victim = weak.lock()) victim->Evict();
  }
  return ticket;
}

bool Server::Impl::HandshakeAllowed(std::string_view address) {
  if (handshake_budget.Take(address)) return true;
  constexpr auto kLogInterval = std::chrono::minutes(1);
  std::lock_guard lock(admission_mu);
  ++over_budget;
  const auto now = std::chrono::steady_clock::now();
  if (last_budget_log == std::chrono::steady_clock::time_point{} ||
      now - last_budget_log >= kLogInterval) {
    logger.Warn("TLS handshakes refused: over the budget of their client or of the server",
                {{"refused", over_budget}, {"last_client", address}});
    over_budget = 0;
    last_budget_log = now;
  }
  return false;
}

Server::Server(ServerOptions options, Handler handler, log::Logger logger)
    : impl_(std::make_unique<Impl>(std::move(options), std::move(handler), std::move(logger))) {}

Server::~Server() = default;

Status Server::Listen(std::string_view host, unsigned short port) {
  Impl& s = *impl_;
  if (!s.options.plain_only) {
    if (auto st = s.SetUpTls(); !st) return st;
  }
  beast::error_code ec;
  net::ip::address addr = host.empty() ? net::ip::address(net::ip::address_v6::any())
                                       : net::ip::make_address(std::string(host), ec);
  if (ec) return Failf("listen: invalid address \"{}\": {}", host, ec.message());
  tcp::endpoint ep(addr, port);
  s.acceptor.open(ep.protocol(), ec);
  if (ec && host.empty()) {
    // No IPv6 on this machine: all IPv4 addresses will do.
    ep = tcp::endpoint(net::ip::address_v4::any(), port);
    ec.clear();
    s.acceptor.open(ep.protocol(), ec);
  }
  if (!ec && ep.address().is_v6()) s.acceptor.set_option(net::ip::v6_only(false), ec);
  if (!ec) s.acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) s.acceptor.bind(ep, ec);
  if (!ec) s.acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return Failf("listen on {}:{}: {}", host, port, ec.message());
  s.port = s.acceptor.local_endpoint().port();
  net::post(s.acceptor.get_executor(), [&s] { s.Accept(); });
  for (int i = 0; i < std::max(1, s.options.io_threads); ++i) {
    {
      std::lock_guard lock(s.mu);
      ++s.running_io;
    }
    s.io_threads.emplace_back([&s] {
      s.ioc.run();
      std::lock_guard lock(s.mu);
      --s.running_io;
      s.cv.notify_all();
    });
  }
  return Ok();
}

unsigned short Server::Port() const { return impl_->port; }

std::size_t Server::WorkerThreads() const { return impl_->pool.Threads(); }

Status Server::Shutdown(std::chrono::nanoseconds grace) {
  Impl& s = *impl_;
  if (s.io_threads.empty()) return Ok();
  s.shutting_down = true;
  net::post(s.acceptor.get_executor(), [&s] {
    beast::error_code ec;
    s.acceptor.close(ec);
    s.retry_timer.cancel();
  });
  for (auto& c : s.Snapshot()) c->Nudge();

  bool drained;
  {
    std::unique_lock lock(s.mu);
    drained = s.cv.wait_for(lock, grace, [&] { return s.conns.empty(); });
  }
  std::size_t left = 0;
  if (!drained) {
    std::lock_guard lock(s.mu);
    left = s.conns.size();
  }
  s.Stop();
  if (!drained)
    return Failf("HTTP shutdown: {} connections still busy after the grace period", left);
  return Ok();
}

}  // namespace keldra::http

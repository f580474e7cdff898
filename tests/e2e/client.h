// A small HTTP/1.1 client for the end-to-end tests, written with plain POSIX calls and OpenSSL so
// that it shares nothing with the server it checks, and the fixture that starts the server.
#pragma once

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "testing/process.h"
#include "testing/temp_dir.h"

namespace keldra::e2e {

struct Reply {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names; the last value of each
  std::vector<std::string> set_cookies;        // every Set-Cookie value, in order
  std::string body;

  std::string Header(const std::string& name) const;
};

// The answer's body as JSON; null when it is not JSON.
nlohmann::json Body(const Reply& r);

// The deployment controller's netbird-agents.json for a machine whose one managed NetBird agent
// holds the mesh address 100.64.0.1 of the peer "this-node" and talks to `management`.
nlohmann::json ManagedNetBirdAgent(const std::string& management);

// The gateway configuration body that has this machine (host 1) render the gateway's files into
// `dynamic_dir` for a Traefik run outside keldra.
std::string ExternalGatewayConfig(const std::string& dynamic_dir);

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct TlsOptions {
  // Trusted authorities (PEM); empty: the server is not verified.
  std::string ca_pem;
  // An address the certificate must name (checked with ca_pem).
  std::string verify_ip;
  std::string server_name = "localhost";
  int min_version = 0;
  int max_version = 0;
  // Wire form: HTTP/2 first, as browsers offer it.
  std::string alpn = std::string("\x02h2\x08http/1.1", 12);
};

class Conn {
 public:
  // From 127.0.0.1, or from source (another loopback address: another client).
  static std::unique_ptr<Conn> Dial(int port, const char* source = nullptr);
  // To an IPv4 address of another machine (a fleet member in its own network namespace).
  static std::unique_ptr<Conn> Dial(const std::string& ipv4, int port);
  ~Conn();

  // Offers HTTP/2 before HTTP/1.1, as browsers do.
  bool StartTls(std::string* why = nullptr) { return StartTls(TlsOptions{}, why); }
  bool StartTls(const TlsOptions& opts, std::string* why = nullptr);
  int Version() const { return SSL_version(ssl_); }
  // The certificate the server presented; null before a handshake.
  std::unique_ptr<X509, decltype(&X509_free)> PeerCertificate() const {
    return {SSL_get1_peer_certificate(ssl_), X509_free};
  }
  std::string Alpn() const;
  std::string PeerCommonName() const;
  SSL* Ssl() const { return ssl_; }

  // Sends one request (Connection: close) and reads the answer until the server closes; status
  // 0 when none came.
  Reply Do(const std::string& method, const std::string& target, const HeaderList& headers = {},
           std::string_view body = {});
  // How long Do waits for each part of the answer, its first byte too: unless set, 90 s, longer
  // than the server's own write deadline (60 s), so that a slow answer is ended by the server,
  // which says why (a move still under way answers 202 before it), never by the test giving up
  // first with no answer at all. A route that legitimately works longer needs more.
  void SetReplyWait(std::chrono::milliseconds wait) { reply_wait_ = wait; }

  // Sends a request and reads a streamed answer, calling on_data with what has arrived so far
  // until it returns true, the server closes or the time is up. Returns the status line's code.
  int Stream(const std::string& target, const HeaderList& headers,
             const std::function<bool(const std::string&)>& on_data,
             std::chrono::milliseconds timeout);

  bool Write(std::string_view data);
  // One read; 0 at the end, negative on time-out or error.
  long Read(char* buf, std::size_t n, std::chrono::milliseconds timeout);

 private:
  explicit Conn(int fd) : fd_(fd) {}
  static Reply Parse(const std::string& raw, bool head);

  int fd_;
  std::chrono::milliseconds reply_wait_{std::chrono::seconds(90)};
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
};

// A browser's view of one server: cookies kept from one answer to the next as the server sets
// and clears them (Path rules are not applied: every cookie goes with every request).
class Browser {
 public:
  // forwarded_for, when set, goes with every request as X-Forwarded-For: a server that trusts
  // loopback as its proxy then sees each browser as a client of its own (and rate-limits it so).
  explicit Browser(int port, std::string forwarded_for = {})
      : port_(port), forwarded_for_(std::move(forwarded_for)) {}
  // A browser on another machine than the server's: it reaches the server at ipv4.
  Browser(std::string ipv4, int port) : port_(port), host_(std::move(ipv4)) {}

  Reply Do(const std::string& method, const std::string& target, std::string_view json_body = {},
           HeaderList extra = {});
  Reply Get(const std::string& target) { return Do("GET", target); }
  Reply Post(const std::string& target, std::string_view json) { return Do("POST", target, json); }

  std::string Cookie(const std::string& name) const;
  bool HasCookie(const std::string& name) const { return cookies_.contains(name); }
  void SetCookie(const std::string& name, const std::string& value) { cookies_[name] = value; }
  void ForgetCookies() { cookies_.clear(); }
  HeaderList CookieHeader() const;
  // As Conn::SetReplyWait, for every request from now on.
  void SetReplyWait(std::chrono::milliseconds wait) { reply_wait_ = wait; }

 private:
  std::chrono::milliseconds reply_wait_{std::chrono::seconds(90)};
  int port_;
  std::string host_;  // empty: this machine (loopback)
  std::string forwarded_for_;
  std::map<std::string, std::string> cookies_;
};

// One cookie as the server set it: name, value and attributes ("Path", "Max-Age", "HttpOnly",
// "SameSite", "Secure"), names as written.
struct SetCookie {
  std::string name;
  std::string value;
  std::map<std::string, std::string> attrs;
};
SetCookie ParseSetCookie(std::string_view header);

// Starts keldra on a free loopback port with its own data directory.
class ServerFixture : public ::testing::Test {
 protected:
  void TearDown() override;

  // Starts keldra and returns once its port accepts connections.
  void Start(std::map<std::string, std::string> env = {});
  // Stops it and returns what it wrote.
  testing::ProcessResult Stop();
  Reply Get(const std::string& target, const std::string& method = "GET");

  // env with the token signing secrets the signed-in tests share.
  static std::map<std::string, std::string> WithSecrets(std::map<std::string, std::string> env);
  // Makes the first account, admin@example.com, the administrator, signed in on browser; the
  // registration's status (200 when it was made).
  int RegisterAdmin(Browser& browser);

  testing::TempDir dir_;
  int port_ = 0;
  std::map<std::string, std::string> env_;
  std::unique_ptr<testing::Process> server_;
};

// A PostgreSQL schema of its own for one server of a test, dropped again at the end. Nothing is
// made when the test PostgreSQL is not configured (Available is false then).
class PostgresSchema {
 public:
  PostgresSchema();
  ~PostgresSchema();
  PostgresSchema(const PostgresSchema&) = delete;
  PostgresSchema& operator=(const PostgresSchema&) = delete;

  bool Available() const { return !name_.empty(); }
  const std::string& Name() const { return name_; }
  // DB_TYPE and DB_DSN for a server that keeps its tables in this schema.
  std::map<std::string, std::string> Env() const;

 private:
  std::string name_;
};

// Moves this test process (and the servers it starts from now on) into a network namespace of
// its own, whose only interface is a loopback, and brings that up: the machine's interfaces,
// which other tests add and remove, are out of sight. False where namespaces are not allowed.
bool OnlyALoopback();

}  // namespace keldra::e2e

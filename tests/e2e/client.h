// A minimal HTTP/1.1 client over plain sockets and OpenSSL (Connection: close, read to the end),
// and the fixture that starts the built server on a free loopback port. They share nothing with
// the server's own code.
#pragma once

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "testing/ports.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace keldra::e2e {

using namespace std::chrono_literals;

struct Reply {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;

  std::string Header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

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
  static std::unique_ptr<Conn> Dial(int port) {
    int fd = testing::ConnectLoopback(port);
    if (fd < 0) return nullptr;
    return std::unique_ptr<Conn>(new Conn(fd));
  }

  ~Conn() {
    if (ssl_) SSL_free(ssl_);
    if (ctx_) SSL_CTX_free(ctx_);
    ::close(fd_);
  }

  // Offers HTTP/2 before HTTP/1.1, as browsers do.
  bool StartTls(std::string* why = nullptr) { return StartTls(TlsOptions{}, why); }

  bool StartTls(const TlsOptions& opts, std::string* why = nullptr) {
    ctx_ = SSL_CTX_new(TLS_client_method());
    if (opts.min_version) SSL_CTX_set_min_proto_version(ctx_, opts.min_version);
    if (opts.max_version) SSL_CTX_set_max_proto_version(ctx_, opts.max_version);
    if (opts.max_version && opts.max_version < TLS1_2_VERSION) {
      // OpenSSL's own client no longer offers these at its default level.
      SSL_CTX_set_security_level(ctx_, 0);
      SSL_CTX_set_cipher_list(ctx_, "DEFAULT@SECLEVEL=0");
    }
    if (!opts.ca_pem.empty()) {
      BIO* bio = BIO_new_mem_buf(opts.ca_pem.data(), static_cast<int>(opts.ca_pem.size()));
      X509_STORE* store = SSL_CTX_get_cert_store(ctx_);
      while (X509* ca = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
        X509_STORE_add_cert(store, ca);
        X509_free(ca);
      }
      ERR_clear_error();
      BIO_free(bio);
      SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    }
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    SSL_set_tlsext_host_name(ssl_, opts.server_name.c_str());
    if (!opts.verify_ip.empty()) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), opts.verify_ip.c_str());
    }
    SSL_set_alpn_protos(ssl_, reinterpret_cast<const unsigned char*>(opts.alpn.data()),
                        static_cast<unsigned>(opts.alpn.size()));
    if (SSL_connect(ssl_) == 1) return true;
    if (why) {
      char buf[256] = "handshake failed";
      if (unsigned long code = ERR_get_error()) ERR_error_string_n(code, buf, sizeof(buf));
      *why = buf;
    }
    ERR_clear_error();
    return false;
  }

  int Version() const { return SSL_version(ssl_); }

  // The certificate the server presented; null before a handshake.
  std::unique_ptr<X509, decltype(&X509_free)> PeerCertificate() const {
    return {SSL_get1_peer_certificate(ssl_), X509_free};
  }

  std::string Alpn() const {
    const unsigned char* p = nullptr;
    unsigned len = 0;
    SSL_get0_alpn_selected(ssl_, &p, &len);
    return std::string(reinterpret_cast<const char*>(p), len);
  }

  std::string PeerCommonName() const {
    X509* cert = SSL_get1_peer_certificate(ssl_);
    if (!cert) return {};
    char buf[256] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, buf, sizeof(buf));
    X509_free(cert);
    return buf;
  }

  // Sends one request and reads the answer until the server closes; status 0 when none came.
  Reply Do(const std::string& method, const std::string& target) {
    std::string req =
        method + " " + target +
        " HTTP/1.1\r\nHost: localhost\r\nUser-Agent: e2e\r\nConnection: close\r\n\r\n";
    if (!Write(req)) return {};
    std::string raw;
    char buf[8192];
    for (;;) {
      long n = ssl_ ? SSL_read(ssl_, buf, sizeof(buf)) : ::recv(fd_, buf, sizeof(buf), 0);
      if (n <= 0) break;
      raw.append(buf, static_cast<std::size_t>(n));
    }
    return Parse(raw, method == "HEAD");
  }

 private:
  explicit Conn(int fd) : fd_(fd) {}

  bool Write(std::string_view data) {
    while (!data.empty()) {
      long n = ssl_ ? SSL_write(ssl_, data.data(), static_cast<int>(data.size()))
                    : ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  static Reply Parse(const std::string& raw, bool head) {
    Reply r;
    std::size_t end = raw.find("\r\n\r\n");
    if (end == std::string::npos || raw.size() < 12 || !raw.starts_with("HTTP/1.1 ")) return r;
    r.status = std::stoi(raw.substr(9, 3));
    std::size_t pos = raw.find("\r\n") + 2;
    while (pos < end) {
      std::size_t eol = raw.find("\r\n", pos);
      std::string line = raw.substr(pos, eol - pos);
      std::size_t colon = line.find(':');
      std::string name = line.substr(0, colon);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      r.headers[name] = value;
      pos = eol + 2;
    }
    if (!head) r.body = raw.substr(end + 4);
    return r;
  }

  int fd_;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
};

// ---------------------------------------------------------------------------------------------

class ServerTest : public ::testing::Test {
 protected:
  // Starts keldra and returns once its port accepts connections.
  void Start(std::map<std::string, std::string> env = {}) {
    port_ = testing::FreePort();
    testing::ProcessOptions options;
    options.env = {{"KELDRA_DATA_DIR", dir_.Path()},
                   {"ADDR", "127.0.0.1:" + std::to_string(port_)}};
    for (auto& [k, v] : env) options.env[k] = v;
    options.working_dir = dir_.Path();
    server_ = std::make_unique<testing::Process>(testing::KeldraBinary(), options);
    ASSERT_TRUE(server_->WaitForOutput("Starting server", 30s)) << server_->ErrSoFar();
    for (int i = 0; i < 400; ++i) {
      if (Conn::Dial(port_)) return;
      std::this_thread::sleep_for(50ms);
    }
    FAIL() << "the server never accepted a connection\n" << server_->ErrSoFar();
  }

  Reply Get(const std::string& target, const std::string& method = "GET") {
    auto c = Conn::Dial(port_);
    return c ? c->Do(method, target) : Reply{};
  }

  testing::TempDir dir_;
  int port_ = 0;
  std::unique_ptr<testing::Process> server_;
};

}  // namespace keldra::e2e

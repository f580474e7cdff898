#include "client.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <thread>

#include "lib/base/timefmt.h"
#include "lib/db/database.h"
#include "testing/db_fixture.h"
#include "testing/ports.h"

namespace keldra::e2e {

using namespace std::chrono_literals;

std::string Reply::Header(const std::string& name) const {
  auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

std::string ExternalGatewayConfig(const std::string& dynamic_dir) {
  return nlohmann::json{{"enabled", true},
                        {"mode", "external"},
                        {"node_mac", "pending"},
                        {"node_host_id", 1},
                        {"dynamic_dir", dynamic_dir}}
      .dump();
}

nlohmann::json ManagedNetBirdAgent(const std::string& management) {
  using nlohmann::json;
  return json{{"taken_at", FormatRFC3339(std::chrono::system_clock::now())},
              {"agents",
               {{{"container", "netbird"},
                 {"managed", true},
                 {"status",
                  {{"daemonVersion", "0.30.1"},
                   {"netbirdIp", "100.64.0.1/16"},
                   {"fqdn", "this-node.netbird.cloud"},
                   {"management", {{"url", management}, {"connected", true}}}}}}}}};
}

nlohmann::json Body(const Reply& r) {
  auto j = nlohmann::json::parse(r.body, nullptr, false);
  return j.is_discarded() ? nlohmann::json() : j;
}

std::unique_ptr<Conn> Conn::Dial(int port, const char* source) {
  int fd = testing::ConnectLoopback(port, 0, source);
  if (fd < 0) return nullptr;
  return std::unique_ptr<Conn>(new Conn(fd));
}

std::unique_ptr<Conn> Conn::Dial(const std::string& ipv4, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return nullptr;
  timeval tv{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::inet_pton(AF_INET, ipv4.c_str(), &addr.sin_addr) != 1 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return nullptr;
  }
  return std::unique_ptr<Conn>(new Conn(fd));
}

Conn::~Conn() {
  if (ssl_) SSL_free(ssl_);
  if (ctx_) SSL_CTX_free(ctx_);
  ::close(fd_);
}

bool Conn::StartTls(const TlsOptions& opts, std::string* why) {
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

std::string Conn::Alpn() const {
  const unsigned char* p = nullptr;
  unsigned len = 0;
  SSL_get0_alpn_selected(ssl_, &p, &len);
  return std::string(reinterpret_cast<const char*>(p), len);
}

std::string Conn::PeerCommonName() const {
  X509* cert = SSL_get1_peer_certificate(ssl_);
  if (!cert) return {};
  char buf[256] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, buf, sizeof(buf));
  X509_free(cert);
  return buf;
}

bool Conn::Write(std::string_view data) {
  while (!data.empty()) {
    long n = ssl_ ? SSL_write(ssl_, data.data(), static_cast<int>(data.size()))
                  : ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

long Conn::Read(char* buf, std::size_t n, std::chrono::milliseconds timeout) {
  if (!ssl_ || SSL_pending(ssl_) == 0) {
    pollfd p{fd_, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(timeout.count()));
    if (ready <= 0) return -1;
  }
  return ssl_ ? SSL_read(ssl_, buf, static_cast<int>(n)) : ::recv(fd_, buf, n, 0);
}

namespace {

std::string RequestText(const std::string& method, const std::string& target,
                        const HeaderList& headers, std::string_view body) {
  std::string req = method + " " + target +
                    " HTTP/1.1\r\nHost: localhost\r\nUser-Agent: e2e\r\nConnection: close\r\n";
  for (const auto& [name, value] : headers) req += name + ": " + value + "\r\n";
  if (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  req += "\r\n";
  req.append(body);
  return req;
}

// Undoes chunked framing; text that is not chunked comes back as it is.
std::string Dechunk(const std::string& raw) {
  std::string out;
  std::size_t pos = 0;
  while (pos < raw.size()) {
    std::size_t eol = raw.find("\r\n", pos);
    if (eol == std::string::npos) break;
    std::size_t size = std::stoul(raw.substr(pos, eol - pos), nullptr, 16);
    if (size == 0) break;
    out.append(raw, eol + 2, size);
    pos = eol + 2 + size + 2;
  }
  return out;
}

}  // namespace

Reply Conn::Do(const std::string& method, const std::string& target, const HeaderList& headers,
               std::string_view body) {
  if (!Write(RequestText(method, target, headers, body))) return {};
  std::string raw;
  char buf[8192];
  for (;;) {
    long n = Read(buf, sizeof(buf), reply_wait_);
    if (n <= 0) break;
    raw.append(buf, static_cast<std::size_t>(n));
  }
  return Parse(raw, method == "HEAD");
}

int Conn::Stream(const std::string& target, const HeaderList& headers,
                 const std::function<bool(const std::string&)>& on_data,
                 std::chrono::milliseconds timeout) {
  if (!Write(RequestText("GET", target, headers, {}))) return 0;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string raw;
  int status = 0;
  std::size_t body_start = std::string::npos;
  char buf[8192];
  while (std::chrono::steady_clock::now() < deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    long n = Read(buf, sizeof(buf), std::max(left, 1ms));
    if (n <= 0) break;
    raw.append(buf, static_cast<std::size_t>(n));
    if (body_start == std::string::npos) {
      std::size_t end = raw.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      status = std::stoi(raw.substr(9, 3));
      body_start = end + 4;
    }
    // The stream's chunks, framing removed (an event may span chunks; the caller reparses).
    if (on_data(Dechunk(raw.substr(body_start)))) break;
  }
  if (status == 0 && raw.size() >= 12) status = std::stoi(raw.substr(9, 3));
  return status;
}

Reply Conn::Parse(const std::string& raw, bool head) {
  Reply r;
  std::size_t end = raw.find("\r\n\r\n");
  if (end == std::string::npos || raw.size() < 12 || !raw.starts_with("HTTP/1.1 ")) return r;
  r.status = std::stoi(raw.substr(9, 3));
  std::size_t pos = raw.find("\r\n") + 2;
  bool chunked = false;
  while (pos < end) {
    std::size_t eol = raw.find("\r\n", pos);
    std::string line = raw.substr(pos, eol - pos);
    std::size_t colon = line.find(':');
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    if (name == "set-cookie") r.set_cookies.push_back(value);
    if (name == "transfer-encoding" && value == "chunked") chunked = true;
    r.headers[name] = value;
    pos = eol + 2;
  }
  if (!head) r.body = chunked ? Dechunk(raw.substr(end + 4)) : raw.substr(end + 4);
  return r;
}

SetCookie ParseSetCookie(std::string_view header) {
  SetCookie c;
  bool first = true;
  while (!header.empty()) {
    std::size_t semi = header.find(';');
    std::string_view part = header.substr(0, semi);
    header = semi == std::string_view::npos ? std::string_view() : header.substr(semi + 1);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    std::size_t eq = part.find('=');
    std::string name(part.substr(0, eq));
    std::string value(eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1));
    if (first) {
      c.name = name;
      c.value = value;
      first = false;
    } else {
      c.attrs[name] = value;
    }
  }
  return c;
}

HeaderList Browser::CookieHeader() const {
  if (cookies_.empty()) return {};
  std::string joined;
  for (const auto& [name, value] : cookies_) {
    if (!joined.empty()) joined += "; ";
    joined += name + "=" + value;
  }
  return {{"Cookie", joined}};
}

Reply Browser::Do(const std::string& method, const std::string& target, std::string_view json_body,
                  HeaderList extra) {
  auto conn = host_.empty() ? Conn::Dial(port_) : Conn::Dial(host_, port_);
  if (!conn) return {};
  HeaderList headers = CookieHeader();
  if (!json_body.empty()) headers.emplace_back("Content-Type", "application/json");
  if (!forwarded_for_.empty()) headers.emplace_back("X-Forwarded-For", forwarded_for_);
  for (auto& h : extra) headers.push_back(std::move(h));
  conn->SetReplyWait(reply_wait_);
  Reply r = conn->Do(method, target, headers, json_body);
  for (const std::string& raw : r.set_cookies) {
    e2e::SetCookie c = ParseSetCookie(raw);
    auto max_age = c.attrs.find("Max-Age");
    if (c.value.empty() || (max_age != c.attrs.end() && max_age->second == "0") ||
        (max_age != c.attrs.end() && max_age->second.starts_with("-"))) {
      cookies_.erase(c.name);
    } else {
      cookies_[c.name] = c.value;
    }
  }
  return r;
}

std::string Browser::Cookie(const std::string& name) const {
  auto it = cookies_.find(name);
  return it == cookies_.end() ? std::string() : it->second;
}

void ServerFixture::TearDown() {
  if (server_) server_->Stop();
}

std::map<std::string, std::string> ServerFixture::WithSecrets(
    std::map<std::string, std::string> env) {
  env.emplace("JWT_SECRET", "e2e-access-secret-0123456789abcdef");
  env.emplace("REFRESH_SECRET", "e2e-refresh-secret-0123456789abcdef");
  return env;
}

int ServerFixture::RegisterAdmin(Browser& browser) {
  return browser
      .Post("/api/v1/auth/register", R"({"email":"admin@example.com","password":"adminpass1"})")
      .status;
}

void ServerFixture::Start(std::map<std::string, std::string> env) {
  port_ = testing::FreePort();
  testing::ProcessOptions options;
  options.env = {{"KELDRA_DATA_DIR", dir_.Path()}, {"ADDR", "127.0.0.1:" + std::to_string(port_)}};
  for (auto& [k, v] : env_) options.env[k] = v;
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

testing::ProcessResult ServerFixture::Stop() {
  testing::ProcessResult r = server_->Stop();
  server_.reset();
  return r;
}

Reply ServerFixture::Get(const std::string& target, const std::string& method) {
  auto c = Conn::Dial(port_);
  return c ? c->Do(method, target) : Reply{};
}

PostgresSchema::PostgresSchema() {
  const std::string dsn = testing::TestPostgresDSN();
  if (dsn.empty()) return;
  auto admin = db::Database::OpenPostgres(dsn, {});
  if (!admin) return;
  static std::mt19937 random{std::random_device{}()};
  std::string name = "e2e_" + std::to_string(::getpid()) + "_" + std::to_string(random() % 1000000);
  if ((*admin)->Exec("CREATE SCHEMA " + name)) name_ = std::move(name);
}

PostgresSchema::~PostgresSchema() {
  if (name_.empty()) return;
  auto admin = db::Database::OpenPostgres(testing::TestPostgresDSN(), {});
  if (admin) (void)(*admin)->Exec("DROP SCHEMA " + name_ + " CASCADE");
}

std::map<std::string, std::string> PostgresSchema::Env() const {
  return {{"DB_TYPE", "postgres"},
          {"DB_DSN", testing::TestPostgresDSN() + " options='-csearch_path=" + name_ + "'"}};
}

bool OnlyALoopback() {
  if (::unshare(CLONE_NEWNET) != 0 && ::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return false;
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq req{};
  std::strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = ::ioctl(fd, SIOCGIFFLAGS, &req) == 0;
  req.ifr_flags |= IFF_UP;
  up = up && ::ioctl(fd, SIOCSIFFLAGS, &req) == 0;
  ::close(fd);
  return up;
}

}  // namespace keldra::e2e

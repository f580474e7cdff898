#include "app/server/run.h"

#include <fcntl.h>
#include <netdb.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>

#include "app/config/config.h"
#include "app/database/database.h"
#include "app/database/migrate.h"
#include "app/dist/files.h"
#include "app/dockerenv/dockerenv.h"
#include "app/help/help.h"
#include "app/logbuffer/buffer.h"
#include "app/middleware/ratelimit.h"
#include "app/server/router.h"
#include "cluster/hosts/node_alert_store.h"
#include "cluster/hosts/repository.h"
#include "cluster/hosts/service.h"
#include "cluster/raft/replicator.h"
#include "cluster/raft/service.h"
#include "docs/docs.h"
#include "lib/base/strings.h"
#include "lib/flags/flags.h"
#include "lib/http/server.h"
#include "lib/log/logger.h"
#include "platform/health/service.h"

namespace keldra::app::server {

namespace {

using namespace std::chrono_literals;

// How long in-flight requests may take to finish once shut-down has begun.
constexpr auto kShutdownGrace = 8s;

// ---------------------------------------------------------------------------------------------
// Stop requests and termination signals meet in one pipe, so that the waiting start-up code
// sleeps in a single read and a signal handler can wake it with the one call it may make.

constexpr char kStopRequested = 'r';
constexpr char kSignalled = 's';
constexpr char kServeFailed = 'f';

struct WakePipe {
  int read_fd = -1;
  int write_fd = -1;
  // The one token of the stop request: set while a request waits to be read.
  std::atomic<bool> stop_pending{false};

  WakePipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    read_fd = fds[0];
    write_fd = fds[1];
    // A writer must never block: not a signal handler, not RequestStop. A full pipe already
    // holds a wake-up, so a lost byte loses nothing.
    ::fcntl(write_fd, F_SETFL, ::fcntl(write_fd, F_GETFL) | O_NONBLOCK);
  }

  void Wake(char why) const {
    if (write_fd < 0) return;
    ssize_t n;
    do {
      n = ::write(write_fd, &why, 1);
    } while (n < 0 && errno == EINTR);
  }

  // Blocks until something arrives; returns what woke it.
  char Wait() const {
    char why = 0;
    for (;;) {
      ssize_t n = ::read(read_fd, &why, 1);
      if (n == 1) return why;
      if (n < 0 && errno == EINTR) continue;
      return 0;
    }
  }
};

// Created at start, before any thread: the signal handler reads its descriptor.
WakePipe& Wakeups() {
  static WakePipe pipe;
  return pipe;
}
[[maybe_unused]] const WakePipe& kCreateAtStart = Wakeups();

extern "C" void OnTerminationSignal(int) {
  const int saved = errno;
  Wakeups().Wake(kSignalled);
  errno = saved;
}

void CatchTerminationSignals() {
  struct sigaction sa {};
  sa.sa_handler = OnTerminationSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
}

// ---------------------------------------------------------------------------------------------

// Parses the one server flag. Returns an exit status when the process should end now.
std::optional<int> ParseFlags(const std::string& program, const std::vector<std::string>& args) {
  flags::FlagSet set(program);
  bool* help_flag =
      set.Bool("help", false, "Show help message with environment variables description");
  auto parsed = set.Parse(args);
  if (!parsed) {
    if (parsed.error().Is(flags::kErrHelp)) {
      std::cerr << set.Usage();
      return 0;
    }
    std::cerr << parsed.error().Message() << "\n" << set.Usage();
    return 2;
  }
  if (*help_flag) {
    help::Show(std::cout);
    std::cout << std::endl;
    return 0;
  }
  return std::nullopt;
}

log::Logger NewLogger(const config::Config& cfg) {
  log::Options options;
  options.level = cfg.Debug ? log::Level::kDebug : log::Level::kInfo;
  options.caller = cfg.Debug;
  options.prefix = "corvane";
  log::Logger logger(options);
  // Every line also goes to the in-memory ring that the logs endpoint reads.
  logger.AddSink(std::make_shared<logbuffer::Sink>(logbuffer::Default()));
  return logger;
}

struct Endpoint {
  std::string host;  // empty: every interface
  unsigned short port = 0;
};

// "host:port", "[v6]:port" or ":port". A host that is no address literal is resolved, and the
// first address is taken (IPv4 first, as most peers will dial that).
Result<Endpoint> ResolveListenAddr(std::string_view addr) {
  std::string_view host, port;
  if (addr.starts_with('[')) {
    std::size_t close = addr.find(']');
    if (close == std::string_view::npos || close + 1 >= addr.size() || addr[close + 1] != ':') {
      return Failf("address {}: missing port in address", addr);
    }
    host = addr.substr(1, close - 1);
    port = addr.substr(close + 2);
  } else {
    std::size_t colon = addr.rfind(':');
    if (colon == std::string_view::npos) return Failf("address {}: missing port in address", addr);
    host = addr.substr(0, colon);
    port = addr.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) {
      return Failf("address {}: too many colons in address", addr);
    }
  }
  unsigned int p = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || p > 65535) {
    return Failf("address {}: invalid port \"{}\"", addr, port);
  }
  Endpoint ep{std::string(host), static_cast<unsigned short>(p)};
  if (ep.host.empty()) return ep;

  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(ep.host.c_str(), nullptr, &hints, &found); rc != 0) {
    return Failf("lookup {}: {}", ep.host, ::gai_strerror(rc));
  }
  const addrinfo* pick = found;
  for (const addrinfo* a = found; a; a = a->ai_next) {
    if (a->ai_family == AF_INET) {
      pick = a;
      break;
    }
  }
  char text[NI_MAXHOST] = {};
  int rc = ::getnameinfo(pick->ai_addr, pick->ai_addrlen, text, sizeof(text), nullptr, 0,
                         NI_NUMERICHOST);
  ::freeaddrinfo(found);
  if (rc != 0) return Failf("lookup {}: {}", ep.host, ::gai_strerror(rc));
  ep.host = text;
  return ep;
}

std::optional<std::string> ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Certificates for the TLS side of the port. No certificate authority runs in this build, so
// every handshake is refused and plain HTTP keeps answering on the same port.
//
// Test hook, not a setting: KELDRA_TEST_TLS_CERT and KELDRA_TEST_TLS_KEY name PEM files of a
// certificate chain and its key; only when both are set, handshakes are answered with them.
// End-to-end tests use it to check real TLS on the shared port.
http::GetCertificate CertificateSource(const log::Logger& logger) {
  const char* cert_path = std::getenv("KELDRA_TEST_TLS_CERT");
  const char* key_path = std::getenv("KELDRA_TEST_TLS_KEY");
  if (cert_path && *cert_path && key_path && *key_path) {
    auto chain = ReadWholeFile(cert_path);
    auto key = ReadWholeFile(key_path);
    Result<http::Certificate> cert = Failf("cannot read {} or {}", cert_path, key_path);
    if (chain && key) cert = http::Certificate::FromPem(*chain, *key);
    if (cert) {
      logger.Warn("TLS uses the test certificate from KELDRA_TEST_TLS_CERT", {{"cert", cert_path}});
      return [cert = *cert](std::string_view) -> Result<http::Certificate> { return cert; };
    }
    logger.Error("Test certificate not usable", {{"error", cert.error()}});
  }
  return [](std::string_view) -> Result<http::Certificate> {
    return Failf("tlsca: no certificate issued yet");
  };
}

// This node's name in X-Node-Id while no cluster layer runs.
std::string StandaloneIdentity() {
  char name[256] = {};
  std::string host = ::gethostname(name, sizeof(name) - 1) == 0 && name[0] ? name : "node";
  return "standalone-" + host + "/" + host;
}

// Shut-down, in order. Later subsystems slot in where they belong: stopping collection and
// cancelling the application context before the rate limiter's sweeper, the live-stream broker
// after it.
void ShutDown(const log::Logger& logger, http::Server& server) {
  app::middleware::StopRateLimiterCleanup();
  // Keep-alives end with it: in-flight answers go out with "Connection: close".
  if (auto st = server.Shutdown(kShutdownGrace); !st) {
    logger.Error("Server forced to shutdown", {{"error", st.error()}});
  } else {
    logger.Info("Server exited gracefully");
  }
}

}  // namespace

void RequestStop() {
  WakePipe& pipe = Wakeups();
  if (pipe.stop_pending.exchange(true)) return;
  pipe.Wake(kStopRequested);
}

std::string listenAddr(std::string_view addr) {
  std::string_view trimmed = strings::Trim(addr);
  if (trimmed.empty()) return ":8080";
  if (trimmed.find(':') == std::string_view::npos) return ":" + std::string(trimmed);
  return std::string(trimmed);
}

bool tlsDisabled() {
  const char* raw = std::getenv("KELDRA_TLS");
  if (!raw) return false;
  const std::string v = strings::ToLower(strings::Trim(raw));
  return v == "0" || v == "no" || v == "off" || v == "false";
}

std::string gatewayDataDirFor(const std::string& root) { return dockerenv::DataDir(root); }

int Run(const std::string& program, const std::vector<std::string>& args) {
  docs::RegisterDocs();
  if (auto status = ParseFlags(program, args)) return *status;

  auto cfg = config::Load();
  if (!cfg) {
    std::fprintf(stderr, "Failed to load configuration: %s\n", cfg.error().Message().c_str());
    return 1;
  }

  log::Logger logger = NewLogger(*cfg);
  log::SetDefault(logger);
  const auto start_time = std::chrono::steady_clock::now();
  const std::string_view db_type = config::DatabaseTypeName(cfg->Database.Type);
  logger.Info("Initializing dependency injection container...",
              {{"db_type", db_type}, {"db_dsn", config::MaskDSN(cfg->Database.DSN)}});
  auto db = database::Initialize(db_type, cfg->Database.DSN);
  if (!db) logger.Fatal("Failed to initialize DI container", {{"error", db.error()}});
  if (auto migrated = database::Migrate(**db); !migrated) {
    logger.Fatal("Failed to initialize DI container", {{"error", migrated.error()}});
  }
  logger.Info("Database ready", {{"database_type", db_type}});

  // The host registry with the consensus layer held disabled; this machine is row 1.
  auto consensus = cluster::raft::NewSwappableService();
  cluster::raft::Replicator replicator(consensus.get());
  auto host_repo = cluster::hosts::NewRepository(**db);
  auto node_alerts = cluster::hosts::NewNodeAlertStore(std::chrono::seconds(180));
  cluster::hosts::HostService host_service(logger, *host_repo);
  host_service.AttachRaftReplicator(&replicator);
  host_service.AttachNodeAlertSource(node_alerts.get());
  {
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(30));
    if (auto host = host_service.RegisterOrUpdateCurrentHost(ctx); !host) {
      logger.Error("Failed to register local collector host (fixed host_id=1)",
                   {{"error", host.error()}});
    }
  }

  platform::health::HealthService health(logger, *host_repo, start_time);
  const std::string node_identity = StandaloneIdentity();
  auto router = setupRouter({.logger = logger,
                             .cfg = *cfg,
                             .health = health,
                             .dashboard = dist::Files(),
                             .node_identity = [node_identity] { return node_identity; },
                             .known_node_origins = {}});
  if (!router) logger.Fatal("Failed to build the HTTP router", {{"error", router.error()}});

  const bool plain_only = tlsDisabled();
  http::ServerOptions options;
  options.read_timeout = 30s;
  options.write_timeout = 60s;
  options.idle_timeout = 120s;
  options.plain_only = plain_only;
  if (!plain_only) options.get_certificate = CertificateSource(logger);
  // A listener that dies after start ends the wait like a signal does, but as a failure.
  auto serve_error = std::make_shared<std::optional<Error>>();
  std::mutex serve_error_mu;
  options.on_fatal = [serve_error, &serve_error_mu](const Error& err) {
    {
      std::lock_guard lock(serve_error_mu);
      *serve_error = err;
    }
    Wakeups().Wake(kServeFailed);
  };
  // Declared after everything its handlers use, so that it is destroyed (and its running
  // handlers waited for) before they are.
  http::Server server(std::move(options), (*router)->AsHandler(), logger);

  if (Wakeups().read_fd < 0) logger.Fatal("Failed to set up the stop and signal pipe");
  CatchTerminationSignals();
  logger.Info("Starting server", {{"address", cfg->Addr}});

  Status listening = [&]() -> Status {
    auto ep = ResolveListenAddr(listenAddr(cfg->Addr));
    if (!ep) return Fail(ep.error());
    return server.Listen(ep->host, ep->port);
  }();
  if (!listening) {
    // Reported as a failure: a server that cannot take its port must not look like one that
    // ran and was stopped, or a supervisor would never restart it.
    logger.Error("Server failed to listen", {{"error", listening.error()}});
    logger.Error("Server exited unexpectedly", {{"error", listening.error()}});
    ShutDown(logger, server);
    return 1;
  }
  if (plain_only) logger.Warn("HTTPS disabled by KELDRA_TLS=off — serving plain HTTP only");

  WakePipe& wakeups = Wakeups();
  const char why = wakeups.Wait();
  if (why == kServeFailed) {
    Error err = [&] {
      std::lock_guard lock(serve_error_mu);
      return serve_error->value_or(Error("listener failed"));
    }();
    logger.Error("Server failed", {{"error", err}});
    logger.Error("Server exited unexpectedly", {{"error", err}});
    ShutDown(logger, server);
    // Like a failed listen: a server that stopped taking connections must not look as if it had
    // been stopped on purpose.
    return 1;
  }
  if (why == kStopRequested) {
    wakeups.stop_pending = false;
    logger.Info("Stop requested by the service manager, shutting down gracefully...");
  } else {
    logger.Info("Received interrupt signal, shutting down gracefully...");
  }
  ShutDown(logger, server);
  return 0;
}

}  // namespace keldra::app::server

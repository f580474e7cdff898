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
#include <stop_token>
#include <thread>

#include <fmt/format.h>

#include "api/middleware/ratelimit.h"
#include "app/config/config.h"
#include "app/config/names.h"
#include "app/configdump/configdump.h"
#include "app/di/container.h"
#include "app/dist/files.h"
#include "app/help/help.h"
#include "app/server/router.h"
#include "app/server/secrets.h"
#include "app/server/server_routes.h"
#include "app/server/tls.h"
#include "auth/handlers/local_reset.h"
#include "auth/nodetoken/keys.h"
#include "auth/users/service.h"
#include "auth/users/token_service.h"
#include "cluster/hosts/service.h"
#include "cluster/hosts/settings.h"
#include "cluster/raft/capabilities.h"
#include "cluster/raft/config_cell.h"
#include "cluster/raft/membership.h"
#include "cluster/raft/replicator.h"
#include "cluster/raft/service.h"
#include "collection/loop.h"
#include "collection/starter.h"
#include "deploy/state/requests.h"
#include "docs/docs.h"
#include "lib/base/strings.h"
#include "lib/flags/flags.h"
#include "lib/http/server.h"
#include "lib/httpclient/httpclient.h"
#include "lib/log/logger.h"
#include "module/services.h"
#include "platform/dockerenv/dockerenv.h"
#include "platform/hostnet/hostnet.h"
#include "platform/logbuffer/buffer.h"
#include "platform/runtimetune/release.h"
#include "platform/runtimetune/runtimetune.h"
#include "platform/setup/envfile.h"
#include "platform/setup/hints.h"
#include "platform/stream/broker.h"
#include "platform/tlsca/manager.h"

namespace keldra::app::server {

namespace {

using namespace std::chrono_literals;

// How long in-flight requests may take to finish once shut-down has begun.
constexpr auto kShutdownGrace = 8s;

// This node as a member of a cluster: provided by the module list's last entry.
cluster::raft::Membership& Node(di::Container& container) {
  return *container.Find<cluster::raft::Membership>();
}

// ---------------------------------------------------------------------------------------------
// Stop requests and termination signals meet in one pipe, so that the waiting start-up code
// sleeps in a single read and a signal handler can wake it with the one call it may make.

constexpr char kStopRequested = 'r';
constexpr char kSignalled = 's';
constexpr char kServeFailed = 'f';
constexpr char kRestartRequested = 'u';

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
  logger.AddSink(std::make_shared<platform::logbuffer::Sink>(platform::logbuffer::Default()));
  log::SetDefault(logger);
  for (const config::Config::Ignored& ignored : cfg.IgnoredSettings) {
    logger.Warn(
        "Setting cannot be read; using its default",
        {{"variable", ignored.Variable}, {"value", ignored.Value}, {"default", ignored.Default}});
  }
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

// Where a browser opens this server: the listen address's own host, or, when it listens on
// every address, the machine's address as the setup wizard proposes it (KELDRA_IPV4, the host's
// own seen from a container, the one the host reaches others from, else an address of one of its
// interfaces); empty where it has none but the loopback's. In a compose stack the port is the one
// the machine publishes, not the container's.
std::string BrowserHost(const Endpoint& ep, const config::Config& cfg) {
  std::string host = ep.host;
  if (host.empty() || host == "0.0.0.0" || host == "::") {
    host = platform::setup::DetectMachineHints(Context::Background(), HintSourcesOf(cfg))
               .suggested_ipv4;
  }
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return host;
}

std::string BrowserURL(std::string_view scheme, std::string_view host, const Endpoint& ep,
                       const config::Config& cfg) {
  const std::string port = cfg.PublishedPort.empty() ? std::to_string(ep.port) : cfg.PublishedPort;
  return fmt::format("{}://{}:{}/", scheme, host.empty() ? "localhost" : host, port);
}

// Says in the log where to open the server: the http URL once the port is taken, the https one
// as soon as this node holds a certificate, at start or when a pass after set-up issues it.
class OpenURLs {
 public:
  void Listening(const log::Logger& logger, const Endpoint& ep, const config::Config& cfg,
                 bool has_certificate) {
    std::lock_guard lock(mu_);
    const std::string host = BrowserHost(ep, cfg);
    https_ = cfg.TLS ? BrowserURL("https", host, ep, cfg) : std::string();
    if (host.empty()) {
      // localhost opens it here only: another machine needs an address this one was not found to
      // have.
      logger.Info("Open " + BrowserURL("http", host, ep, cfg) +
                  " in a browser on this machine; no address of this machine was found for "
                  "another machine to open it at (set KELDRA_IPV4 to name one)");
    } else {
      logger.Info("Open " + BrowserURL("http", host, ep, cfg) + " in a browser");
    }
    if (https_.empty()) return;
    if (has_certificate) {
      Announce(logger);
    } else {
      logger.Info(
          "HTTPS on the same port follows once this server is set up and has issued "
          "its certificate");
    }
  }
  // After each certificate pass.
  void CertificateReady(const log::Logger& logger) {
    std::lock_guard lock(mu_);
    if (!https_.empty()) Announce(logger);
  }

 private:
  void Announce(const log::Logger& logger) {
    if (announced_) return;
    announced_ = true;
    logger.Info("HTTPS is ready: open " + https_ +
                " (the browser trusts it once this server's authority from /api/v1/tls/ca is "
                "installed)");
  }

  std::mutex mu_;
  std::string https_;  // empty until the port is taken, and without TLS
  bool announced_ = false;
};

std::optional<std::string> ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Certificates for the TLS side of the port: this node's certificate from the manager; while it
// has none, handshakes are refused and plain HTTP keeps answering on the same port.
//
// Test hook: KELDRA_TEST_TLS_CERT and KELDRA_TEST_TLS_KEY name PEM files of a certificate chain
// and its key; only when both are set, handshakes are answered with them. End-to-end tests use
// it to check real TLS on the shared port.
http::GetCertificate CertificateSource(const log::Logger& logger, const config::Config& cfg,
                                       const platform::tlsca::Manager& certificates) {
  const std::string& cert_path = cfg.TestTLSCert;
  const std::string& key_path = cfg.TestTLSKey;
  if (!cert_path.empty() && !key_path.empty()) {
    auto chain = ReadWholeFile(cert_path);
    auto key = ReadWholeFile(key_path);
    Result<http::Certificate> cert = Failf("cannot read {} or {}", cert_path, key_path);
    if (chain && key) cert = http::Certificate::FromPem(*chain, *key);
    if (cert) {
      logger.Warn(fmt::format("TLS uses the test certificate from {}", config::var::kTestTLSCert),
                  {{"cert", cert_path}});
      return [cert = *cert](std::string_view) -> Result<http::Certificate> { return cert; };
    }
    logger.Error("Test certificate not usable", {{"error", cert.error()}});
  }
  return certificates.CertificateSource();
}

std::string HostName() {
  char name[256] = {};
  return ::gethostname(name, sizeof(name) - 1) == 0 ? std::string(name) : std::string();
}

// The node certificate manager, sealing the authority's key under the cluster's signing secret
// (the configured JWT_SECRET while no consensus layer runs here).
std::unique_ptr<platform::tlsca::Manager> NewCertificateManager(const log::Logger& logger,
                                                                const config::Config& cfg,
                                                                di::Container& container) {
  cluster::raft::Replicator& replicator = container.GetRaftReplicator();
  platform::tlsca::Deps deps;
  deps.Logger = logger;
  deps.Store = std::make_unique<cluster::raft::ClusterConfigCell<platform::tlsca::Store>>(
      cluster::raft::NewClusterConfigStore(&container.GetDB(), &replicator, "tls_ca"));
  cluster::raft::Membership& node = Node(container);
  deps.Secret = [&node] { return node.CurrentClusterHMACSecret(); };
  deps.FallbackSecrets = [&node] { return node.BootSecrets(); };
  deps.MayCreate = [&node] { return node.MayMintClusterState(); };
  deps.Replicated = [&replicator] { return replicator.Enabled(); };
  deps.RefusedSecrets = help::ExampleSecrets();
  deps.DataDir = serverDataDirFor(cfg.DataDir);
  // The node's identity and advertised addresses as they stand now: a cluster started, joined or
  // re-attached while the server runs changes them, and the certificate must follow at once.
  // Before any layer runs, the configured identity stands (a node that names itself without
  // running a cluster yet).
  auto identity = [&node, configured = node.BootConfig()] {
    cluster::raft::RaftConfig live = node.CurrentRaftConfig();
    return live.NodeID.empty() && live.AdvertiseAddr.empty() ? configured : live;
  };
  deps.NodeID = [identity] { return identity().NodeID; };
  deps.SiteName = [identity] {
    std::string id = identity().ClusterID;
    return id.empty() ? HostName() : id;
  };
  platform::hostnet::View& network = *container.Find<platform::hostnet::View>();
  LeafNameSources names{
      .local_ipv4s = [&view = network](const Context& ctx) { return view.LocalIPv4s(ctx); },
      .local_ipv6s = [&view = network](const Context& ctx) { return view.LocalIPv6s(ctx); },
      .own_ipv4s = [&view = network](const Context& ctx) { return view.OwnIPv4s(ctx); },
      .gave_up_ipv4 = [&view = network](const Context& ctx,
                                        const std::string& ip) { return view.GaveUpIPv4(ctx, ip); },
      .host_name = [] { return HostName(); },
      .ipv4_override =
          [host = *container.Find<const cluster::hosts::SettingsSource>()] { return host().ipv4; },
      .advertise_addr = [identity] { return identity().AdvertiseAddr; },
      .dashboard_url =
          [identity] {
            const auto rc = identity();
            if (!rc.AdvertiseURL.empty() || rc.AdvertiseAddr.empty()) return rc.AdvertiseURL;
            return "http://" + rc.AdvertiseAddr;
          },
      .node_id = deps.NodeID,
  };
  deps.Names = [names, &view = network](const Context& ctx) {
    // Addresses a minute old would put a new one on the certificate a pass or two late.
    view.RefreshTopology(ctx);
    return TLSLeafNames(ctx, names);
  };
  return platform::tlsca::NewManager(std::move(deps));
}

// The node-token keys: the site key in cluster_config (created here while this node may write
// cluster state), sealed under the cluster's signing secret.
std::unique_ptr<auth::nodetoken::Keys> NewNodeTokenKeys(const log::Logger& logger,
                                                        di::Container& container) {
  namespace nodetoken = auth::nodetoken;
  cluster::raft::Replicator& replicator = container.GetRaftReplicator();
  auto cell = [&](const char* key) {
    return std::make_unique<cluster::raft::ClusterConfigCell<nodetoken::Store>>(
        cluster::raft::NewClusterConfigStore(&container.GetDB(), &replicator, key));
  };
  nodetoken::Deps deps;
  deps.Logger = logger;
  deps.SiteStore = cell("auth_site_key");
  deps.FedStore = cell("auth_fed_key");
  deps.PubsStore = cell("auth_fed_pubs");
  cluster::raft::Membership& node = Node(container);
  deps.Secret = [&node] { return node.CurrentClusterHMACSecret(); };
  deps.FallbackSecrets = [&node] { return node.BootSecrets(); };
  deps.Self = [identity = container.ServerFacts().identity] {
    auto [cluster, id] = identity();
    return nodetoken::Identity{std::move(cluster), std::move(id)};
  };
  deps.MayMint = [&node] { return node.MayMintClusterState(); };
  deps.IsHub = [&node] { return node.IsFederationHub(); };
  deps.Replicated = [&replicator] { return replicator.Enabled(); };
  return std::make_unique<nodetoken::Keys>(std::move(deps));
}

// Shut-down, in order. Later subsystems slot in where they belong: stopping collection and
// cancelling the application context before the rate limiter's sweeper, the live-stream broker
// after it.
void ShutDown(const log::Logger& logger, http::Server& server, di::Container& container,
              const Canceler& cancel_app) {
  // From here on no outgoing call is waited for: a release source or a name server that never
  // answers would hold the exit up for as long as its time-out, long after the port closed.
  httpclient::StopAll();
  container.Find<collection::HistoricalMetricsService>()->StopPeriodicCollection();
  cancel_app();
  api::middleware::StopRateLimiterCleanup();
  // Every live stream ends now, so none holds the server's graceful shut-down up.
  container.GetBroker().CloseAll();
  // Keep-alives end with it: in-flight answers go out with "Connection: close".
  if (auto st = server.Shutdown(kShutdownGrace); !st) {
    logger.Error("Server forced to shutdown", {{"error", st.error()}});
  } else {
    logger.Info("Server exited gracefully");
  }
  if (auto st = Node(container).Close(); !st) {
    logger.Warn("DI container close returned error", {{"error", st.error()}});
  }
}

// The configuration, refused (with the reason on stderr) when the server must not start on it.
std::optional<config::Config> LoadConfig() {
  auto cfg = config::Load();
  if (!cfg) {
    std::fprintf(stderr, "Failed to load configuration: %s\n", cfg.error().Message().c_str());
    return std::nullopt;
  }
  for (Status st : {CheckTokenSecrets(cfg->JWTSecret, cfg->RefreshSecret, help::ExampleSecrets()),
                    di::CheckSettings(cfg->ModuleSettings)}) {
    if (!st) {
      std::fprintf(stderr, "Refusing to start: %s\n", st.error().Message().c_str());
      return std::nullopt;
    }
  }
  return std::move(*cfg);
}

// The process's hooks into the settings file and the deployment controller.
di::Process ProcessOf(const config::Config& cfg,
                      std::shared_ptr<platform::setup::ConfigWriter> env_writer,
                      const Context& app_ctx) {
  return {.app_ctx = app_ctx,
          .request_ipv4 =
              [dir = cfg.ControllerDataDir(), managed = cfg.Managed](const std::string& ipv4) {
                return deploy::RequestIPv4Change(dir, ipv4, CurrentDeployment(managed));
              },
          .deployment = [managed = cfg.Managed] { return CurrentDeployment(managed); },
          .env_writer = env_writer,
          .restart_service = RequestRestart};
}

// A configuration dump left by a database switch moves accounts and settings into this
// database, once.
void PrepareDatabase(const log::Logger& logger, const config::Config& cfg,
                     di::Container& container) {
  if (auto imported =
          configdump::ImportIfPresent(&container.GetDB(), configdump::DefaultDumpPath(cfg.DataDir));
      !imported) {
    logger.Error("db switch: failed to import config dump into the new database",
                 {{"error", imported.error()}});
  } else if (*imported) {
    logger.Info(
        "db switch: imported users + configuration into the new database (metrics start fresh)");
  }
}

// This machine is row 1 of the host registry; in a cluster the row goes to the others too, in a
// write signed with the secret in force.
void RegisterThisMachine(const log::Logger& logger, di::Container& container) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(30));
  if (auto host = container.Find<cluster::hosts::Service>()->RegisterOrUpdateCurrentHost(ctx);
      !host) {
    logger.Error("Failed to register local collector host (fixed host_id=1)",
                 {{"error", host.error()}});
  }
}

// An installation with accounts must be able to sign their tokens. True when accounts exist.
bool CheckSetup(const log::Logger& logger, const config::Config& cfg, di::Container& container) {
  auto user_count = container.Find<auth::users::UserService>()->Count(Context::Background());
  if (!user_count) logger.Fatal("Failed to check setup status", {{"error", user_count.error()}});
  if (*user_count > 0) {
    if (auto st = cfg.RequireAuthSecrets(); !st) {
      logger.Fatal("Invalid configuration for existing installation", {{"error", st.error()}});
    }
  }
  return *user_count > 0;
}

// The loopback password reset proves it comes from this machine with a secret that only a
// local user who can read the data directory has.
std::string LocalResetSecret(const log::Logger& logger, const config::Config& cfg) {
  auto secret = auth::handlers::WriteLocalResetSecret(serverDataDirFor(cfg.DataDir));
  if (secret) return std::move(*secret);
  logger.Warn("Local password reset unavailable", {{"error", secret.error()}});
  return std::string();
}

// A cluster node signs with the secrets its cluster shares (a leader first offers its own);
// the reconciler picks up later changes.
void AdoptClusterSecrets(const log::Logger& logger, const config::Config& cfg,
                         di::Container& container, const Context& app_ctx) {
  auto [boot_ctx, cancel_boot] = WithTimeout(app_ctx, 15s);
  auto boot = Node(container).BootstrapClusterSecrets(boot_ctx, cfg.JWTSecret, cfg.RefreshSecret);
  if (!boot.err) {
    logger.Warn("raft: cluster secret bootstrap returned error", {{"error", boot.err.error()}});
  }
  if (boot.jwt != cfg.JWTSecret || boot.refresh != cfg.RefreshSecret) {
    container.Find<auth::users::TokenService>()->SetSecrets(boot.jwt, boot.refresh);
    logger.Info("raft: tokens are signed with the cluster-shared secrets");
  }
  Node(container).SetClusterHMACSecret(boot.jwt);
}

// Serves HTTP and HTTPS on one port until a stop request, a signal or a failed listener, then
// shuts down; the process's exit status.
int Serve(const log::Logger& logger, const config::Config& cfg, di::Container& container,
          http::Router& router, const platform::tlsca::Manager& certificates,
          const Canceler& cancel_app, OpenURLs& urls) {
  const bool plain_only = !cfg.TLS;
  http::ServerOptions options;
  options.read_timeout = 30s;
  options.write_timeout = 60s;
  options.idle_timeout = 120s;
  options.plain_only = plain_only;
  options.body_limit_for = [&router](std::string_view method, std::string_view path) {
    return router.BodyLimit(method, path);
  };
  if (!plain_only) options.get_certificate = CertificateSource(logger, cfg, certificates);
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
  http::Server server(std::move(options), router.AsHandler(), logger);

  if (Wakeups().read_fd < 0) logger.Fatal("Failed to set up the stop and signal pipe");
  CatchTerminationSignals();
  logger.Info("Starting server", {{"address", cfg.Addr}});

  Endpoint bound;
  Status listening = [&]() -> Status {
    auto ep = ResolveListenAddr(listenAddr(cfg.Addr));
    if (!ep) return Fail(ep.error());
    bound = *ep;
    return server.Listen(ep->host, ep->port);
  }();
  if (!listening) {
    // Reported as a failure: a server that cannot take its port must not look like one that
    // ran and was stopped, or a supervisor would never restart it.
    logger.Error("Server failed to listen", {{"error", listening.error()}});
    logger.Error("Server exited unexpectedly", {{"error", listening.error()}});
    ShutDown(logger, server, container, cancel_app);
    return 1;
  }
  if (plain_only) {
    logger.Warn(
        fmt::format("HTTPS disabled by {}=off — serving plain HTTP only", config::var::kTLS));
  }
  urls.Listening(logger, bound, cfg, !plain_only && certificates.GetCertificate().has_value());

  WakePipe& wakeups = Wakeups();
  const char why = wakeups.Wait();
  if (why == kServeFailed) {
    Error err = [&] {
      std::lock_guard lock(serve_error_mu);
      return serve_error->value_or(Error("listener failed"));
    }();
    logger.Error("Server failed", {{"error", err}});
    logger.Error("Server exited unexpectedly", {{"error", err}});
    ShutDown(logger, server, container, cancel_app);
    // Like a failed listen: a server that stopped taking connections must not look as if it had
    // been stopped on purpose.
    return 1;
  }
  if (why == kRestartRequested) {
    logger.Info("Restarting for an update, shutting down gracefully...");
    ShutDown(logger, server, container, cancel_app);
    return kRestartExitStatus;
  }
  if (why == kStopRequested) {
    wakeups.stop_pending = false;
    logger.Info("Stop requested by the service manager, shutting down gracefully...");
  } else {
    logger.Info("Received interrupt signal, shutting down gracefully...");
  }
  ShutDown(logger, server, container, cancel_app);
  return 0;
}

}  // namespace

void RequestStop() {
  WakePipe& pipe = Wakeups();
  if (pipe.stop_pending.exchange(true)) return;
  pipe.Wake(kStopRequested);
}

void RequestRestart() { Wakeups().Wake(kRestartRequested); }

std::string listenAddr(std::string_view addr) {
  std::string_view trimmed = strings::Trim(addr);
  if (trimmed.empty()) return ":8080";
  if (trimmed.find(':') == std::string_view::npos) return ":" + std::string(trimmed);
  return std::string(trimmed);
}

std::string serverDataDirFor(const std::string& server_data_dir, const std::string& root) {
  return platform::dockerenv::DataDir(server_data_dir, root);
}

int Run(const std::string& program, const std::vector<std::string>& args) {
  docs::RegisterDocs();
  if (auto status = ParseFlags(program, args)) return *status;
  // Before any thread starts: the cap on the allocator's heaps holds only for threads to come.
  platform::runtimetune::TuneAllocator();
  std::optional<config::Config> loaded = LoadConfig();
  if (!loaded) return 1;
  const config::Config& cfg = *loaded;
  log::Logger logger = NewLogger(cfg);
  // The application context: every loop started here ends when shut-down cancels it.
  auto [app_ctx, cancel_app] = WithCancel(Context::Background());
  // The one writer of the .env file: the wizard, the settings routes and the cluster's identity
  // all write through it, so none loses another's change.
  auto env_writer = config::NewEnvWriter(cfg);

  const std::string_view db_type = config::DatabaseTypeName(cfg.Database.Type);
  logger.Info("Initializing dependency injection container...",
              {{"db_type", db_type}, {"db_dsn", config::MaskDSN(cfg.Database.DSN)}});
  auto built = di::NewContainer(logger, cfg, ProcessOf(cfg, env_writer, app_ctx));
  if (!built) logger.Fatal("Failed to initialize DI container", {{"error", built.error()}});
  di::Container& container = **built;
  const cluster::raft::RaftConfig& raft = Node(container).BootConfig();
  logger.Info("DI container initialized", {{"database_type", db_type},
                                           {"raft_enabled", raft.Enabled},
                                           {"raft_cluster", raft.ClusterID},
                                           {"raft_node_id", raft.NodeID}});
  PrepareDatabase(logger, cfg, container);
  // Before anything is sent to the cluster: a node whose own secret is not the cluster's would
  // sign its first writes with a key the leader refuses.
  if (Node(container).BootConfig().Enabled) AdoptClusterSecrets(logger, cfg, container, app_ctx);
  RegisterThisMachine(logger, container);

  // The code that start-up alone runs is dropped after it, and again only after a burst.
  std::jthread memory_release = platform::runtimetune::StartPeriodicRelease(
      app_ctx, platform::runtimetune::kDefaultReleasePeriod,
      platform::runtimetune::ReleaseAfterBursts(), platform::runtimetune::kFirstRelease);

  // The node certificate and the node-token keys: last run's state at once, then a pass every
  // 30 s until shut-down.
  auto certificates = NewCertificateManager(logger, cfg, container);
  certificates->loadLeafFromDisk();
  // The loop must stay the manager's own: a cluster start or join wakes it (below), so that
  // the authority and this node's certificate follow within moments, not at the next pass.
  // The code a pass runs stays resident between passes: dropping it after each one cost more
  // CPU (the drop's TLB flushes on every CPU, and the faults of the next pass) than the pass
  // itself.
  OpenURLs urls;
  std::jthread certificate_pass([&m = *certificates, ctx = app_ctx, &logger, &urls] {
    m.Run(ctx, platform::tlsca::kPassPeriod, [&m, &logger, &urls] {
      if (m.GetCertificate()) urls.CertificateReady(logger);
    });
  });
  if (cfg.TLS) container.Services().Contribute(cluster::raft::Capability{"https"});
  auto node_keys = NewNodeTokenKeys(logger, container);
  std::jthread node_key_refresh(
      [&keys = *node_keys, ctx = app_ctx] { keys.Run(ctx, auth::nodetoken::kRefreshInterval); });
  container.Services().Contribute(cluster::raft::Capability{"node-token"});

  const bool users_exist = CheckSetup(logger, cfg, container);
  std::function<void()> on_setup_complete = container.Find<collection::Starter>()->ApplyStartRules(
      users_exist, container.GetRaftService().Enabled());
  if (on_setup_complete) {
    // Set-up puts the signing secret in force that the authority's key is sealed under: the
    // certificate follows at once, and HTTPS with it, not at the next pass.
    on_setup_complete = [collect = std::move(on_setup_complete), &m = *certificates] {
      collect();
      m.Wake();
    };
  }
  // A node that joins a cluster later collects from then on, as the cluster's accounts arrive;
  // its certificate is issued for its new identity and addresses at once.
  Node(container).SetPostActivateHook(
      [collect = container.Find<collection::Starter>()->PostActivateHook(), &m = *certificates] {
        if (collect) collect();
        m.Wake();
      });
  // The pollers and feeds run for the life of the process.
  container.Tasks().Start(app_ctx);

  auto router = setupRouter({.logger = logger,
                             .env_writer = env_writer,
                             .cfg = cfg,
                             .container = container,
                             .dashboard = dist::Files(),
                             .known_node_origins = {},
                             .certificates = certificates.get(),
                             .node_keys = node_keys.get(),
                             .local_reset_secret = LocalResetSecret(logger, cfg),
                             .on_setup_complete = on_setup_complete});
  // The cluster loops follow whatever consensus layer runs, from now until shut-down.
  Node(container).SetAppContext(app_ctx);
  if (!router) logger.Fatal("Failed to build the HTTP router", {{"error", router.error()}});

  return Serve(logger, cfg, container, **router, *certificates, cancel_app, urls);
}

}  // namespace keldra::app::server

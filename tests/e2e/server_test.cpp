// Starts the built server on a free loopback port and talks to it over real sockets, plain and
// TLS on the same port, as browsers, agents and load balancers do.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <thread>

#include "client.h"
#include "fleet.h"
#include "testing/fake_docker.h"
#include "testing/ports.h"
#include "testing/process.h"
#include "testing/self_signed.h"
#include "testing/silent_peers.h"
#include "testing/temp_dir.h"

namespace keldra {
namespace {

using namespace std::chrono_literals;
using testing::ProcessOptions;
using testing::ProcessResult;

using e2e::Conn;
using e2e::Reply;
using testing::MakeSelfSigned;
using testing::Pem;

class ServerTest : public e2e::ServerFixture {};

TEST_F(ServerTest, PlainHttpAnswersWhileTlsHasNoCertificateYet) {
  Start();
  Reply r = Get("/api/v1/health");
  ASSERT_EQ(r.status, 200) << server_->ErrSoFar();
  auto health = nlohmann::json::parse(r.body);
  EXPECT_EQ(health["status"], "ok");
  EXPECT_TRUE(health["uptime"].is_string());
  EXPECT_FALSE(health.contains("host_id"));

  // Refused handshakes fail only themselves: the port goes on answering both kinds of client.
  for (int i = 0; i < 3; ++i) {
    auto c = Conn::Dial(port_);
    ASSERT_NE(c, nullptr);
    EXPECT_FALSE(c->StartTls());
  }
  EXPECT_EQ(Get("/api/v1/health").status, 200);
  EXPECT_EQ(Stop().status, 0);
}

TEST_F(ServerTest, TlsAndPlainShareThePortWithACertificate) {
  Pem pem = MakeSelfSigned("keldra-e2e");
  Start({{"KELDRA_TEST_TLS_CERT", dir_.WriteFile("tls/cert.pem", pem.cert)},
         {"KELDRA_TEST_TLS_KEY", dir_.WriteFile("tls/key.pem", pem.key)}});
  auto c = Conn::Dial(port_);
  ASSERT_NE(c, nullptr);
  std::string why;
  ASSERT_TRUE(c->StartTls(&why)) << why << "\n" << server_->ErrSoFar();
  EXPECT_EQ(c->PeerCommonName(), "keldra-e2e");
  EXPECT_EQ(c->Alpn(), "http/1.1") << "HTTP/2 must never be negotiated";
  Reply tls = c->Do("GET", "/api/v1/health");
  EXPECT_EQ(tls.status, 200);
  EXPECT_EQ(nlohmann::json::parse(tls.body)["status"], "ok");
  EXPECT_EQ(Get("/api/v1/health").status, 200);
  EXPECT_EQ(Stop().status, 0);
}

TEST_F(ServerTest, TlsOffServesPlainHttpOnly) {
  Pem pem = MakeSelfSigned("keldra-e2e");
  Start({{"KELDRA_TLS", " OFF "},
         {"KELDRA_TEST_TLS_CERT", dir_.WriteFile("tls/cert.pem", pem.cert)},
         {"KELDRA_TEST_TLS_KEY", dir_.WriteFile("tls/key.pem", pem.key)}});
  auto c = Conn::Dial(port_);
  ASSERT_NE(c, nullptr);
  EXPECT_FALSE(c->StartTls());
  EXPECT_EQ(Get("/api/v1/health").status, 200);
  ProcessResult r = Stop();
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.err.find("WARN HTTPS disabled by KELDRA_TLS=off — serving plain HTTP only"),
            std::string::npos)
      << r.err;
}

TEST_F(ServerTest, PathsThatNameNoRouteAndDashboardFiles) {
  Start();
  Reply index = Get("/");
  ASSERT_EQ(index.status, 200);
  EXPECT_NE(index.body.find("id=\"root\""), std::string::npos) << index.body;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(index.body, m, std::regex(R"re(src="(/assets/[^"]+)")re")));
  const std::string asset = m[1];

  struct Case {
    std::string method;
    std::string target;
    int status;
    std::string body;  // "index", "json404", "empty" or "asset"
    std::string cache_control;
  } cases[] = {
      {"GET", "/api/v1/nothing", 404, "json404", "no-store"},
      {"DELETE", "/api/v1/health", 404, "json404", "no-store"},
      {"GET", "/machines/7/stats", 200, "index", "no-cache"},
      {"POST", "/machines/7/stats", 200, "index", "no-cache"},
      {"GET", "/app/v1.2", 200, "index", "no-cache"},
      {"GET", asset, 200, "asset", "public, max-age=31536000, immutable"},
      {"GET", "/assets/missing.js", 404, "empty", ""},
      {"GET", "/favicon.ico", 404, "empty", ""},
      {"GET", "/logo.PNG?v=2", 404, "empty", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    Reply r = Get(c.target, c.method);
    EXPECT_EQ(r.status, c.status);
    if (c.body == "index") {
      EXPECT_EQ(r.body, index.body);
      EXPECT_EQ(r.Header("content-type"), "text/html; charset=utf-8");
    } else if (c.body == "json404") {
      EXPECT_EQ(nlohmann::json::parse(r.body),
                nlohmann::json({{"error", "API endpoint not found"}}));
    } else if (c.body == "empty") {
      EXPECT_EQ(r.body, "");
    } else {
      EXPECT_NE(r.body.find("getElementById(\"root\")"), std::string::npos) << r.body;
      EXPECT_EQ(r.Header("content-type"), "text/javascript; charset=utf-8");
    }
    if (!c.cache_control.empty()) {
      EXPECT_EQ(r.Header("cache-control"), c.cache_control);
    }
    // The request middleware runs for every answer, routed or not.
    EXPECT_EQ(r.Header("x-content-type-options"), "nosniff");
    EXPECT_EQ(r.Header("x-frame-options"), "DENY");
    EXPECT_NE(r.Header("content-security-policy").find("default-src 'self'"), std::string::npos);
    if (c.target.starts_with("/api/")) {
      EXPECT_TRUE(r.Header("x-node-id").starts_with("standalone-")) << r.Header("x-node-id");
    } else {
      EXPECT_EQ(r.Header("x-node-id"), "");
    }
  }
  // Requests are logged through the same chain, without their query strings.
  EXPECT_EQ(Get("/api/v1/nothing?token=s3cret").status, 404);
  ProcessResult r = Stop();
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.err.find("INFO HTTP Request method=GET path=/api/v1/nothing status=404"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("s3cret"), std::string::npos);
}

TEST_F(ServerTest, RedirectsNeverNameTheHostOfAnAbsoluteFormTarget) {
  Start();
  Reply r = Get("http://evil.example/api/v1/health/?x=1");
  EXPECT_EQ(r.status, 301);
  EXPECT_EQ(r.Header("location"), "/api/v1/health?x=1");
  EXPECT_EQ(Stop().status, 0);
}

TEST_F(ServerTest, VersionIsOpenAndReportsThisBuild) {
  Start();
  Reply r = Get("/api/v1/version?refresh=1");
  ASSERT_EQ(r.status, 200) << server_->ErrSoFar();
  auto body = nlohmann::json::parse(r.body);
  ASSERT_EQ(body.size(), 1u) << r.body;
  const auto& data = body["data"];
  EXPECT_TRUE(data["current"].is_string() && !data["current"].get<std::string>().empty());
  EXPECT_TRUE(data["deployment"] == "native" || data["deployment"] == "docker") << r.body;
  EXPECT_EQ(data["update_available"], false);
  EXPECT_FALSE(data.contains("checked_at"));
  EXPECT_EQ(Stop().status, 0);
}

TEST_F(ServerTest, TerminationShutsDownInOrderAndExitsZero) {
  // Collection running, and a cycle in flight when the signal comes: the container listing
  // takes longer than the interval, so there is always one.
  testing::FakeDockerEngine engine;
  engine.Delay("/containers", 3s);
  Start({{"KELDRA_TLS", "off"},
         {"DOCKER_HOST", engine.Host()},
         {"JWT_SECRET", "e2e-access-secret-0123456789abcdef"},
         {"REFRESH_SECRET", "e2e-refresh-secret-0123456789abcdef"},
         {"METRICS_INTERVAL", "1s"}});
  ASSERT_EQ(Get("/api/v1/health").status, 200);
  e2e::Browser admin(port_);
  ASSERT_EQ(
      admin
          .Post("/api/v1/auth/register", R"({"email":"admin@example.com","password":"adminpass1"})")
          .status,
      200);
  ASSERT_TRUE(server_->WaitForOutput("Started periodic metrics collection", 30s))
      << server_->ErrSoFar();
  // A later cycle's listing has reached the engine and waits there.
  const int listings = engine.Requests("/containers/json");
  for (int i = 0; i < 200 && engine.Requests("/containers/json") == listings; ++i) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_GT(engine.Requests("/containers/json"), listings) << server_->ErrSoFar();
  ProcessResult r = Stop();
  EXPECT_EQ(r.status, 0) << r.err;
  const std::size_t received =
      r.err.find("INFO Received interrupt signal, shutting down gracefully...");
  const std::size_t exited = r.err.find("INFO Server exited gracefully");
  ASSERT_NE(received, std::string::npos) << r.err;
  ASSERT_NE(exited, std::string::npos) << r.err;
  EXPECT_LT(received, exited);
  // Work cut short by an orderly stop has not failed.
  EXPECT_FALSE(std::regex_search(r.err, std::regex(R"((^|\n)[^ \n]+ [^ \n]+ ERROR )"))) << r.err;
  // The port is released: nothing answers there any more.
  EXPECT_EQ(Conn::Dial(port_), nullptr);
}

// A stop while a request waits on an outgoing call that will never be answered: the call ends
// with the stop, the server shuts down in order, and the process is gone long before the call's
// own time-out (15 s) or the name server's (30 s) would have come. On a machine without internet
// the first check for updates meets exactly that.
TEST(StopE2ETest, AStopEndsOutgoingCallsThatAreNeverAnswered) {
  struct Case {
    const char* name;
    bool name_server;  // the release source is named by a host name that no one resolves
  };
  // The name server's case needs a mount namespace of its own for its resolv.conf: last, so
  // that a machine that cannot make one still runs the first.
  const Case cases[] = {{"a release source that never answers", false},
                        {"a name server that never answers", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    testing::SilentTcpPeer source;
    testing::SilentNameServer names;
    const int port = testing::FreePort();
    testing::ProcessOptions o;
    o.env = {{"KELDRA_DATA_DIR", dir.Path()},
             {"ADDR", "127.0.0.1:" + std::to_string(port)},
             {"KELDRA_TLS", "off"},
             {"KELDRA_UPDATE_MIRROR", "off"},
             {"KELDRA_UPDATE_API_URL", source.URL()}};
    o.working_dir = dir.Path();
    std::string program = testing::KeldraBinary();
    std::function<bool()> reached = [&] { return source.Taken() > 0; };
    if (c.name_server) {
      const std::string unshare = testing::FindOnPath("unshare");
      if (names.Address().empty() || unshare.empty()) {
        GTEST_SKIP() << "needs root (a name server on port 53) and unshare";
      }
      const std::string resolv = dir.WriteFile(
          "resolv.conf", "nameserver " + names.Address() + "\noptions timeout:30 attempts:1\n");
      program = unshare;
      o.args = {"-m",   "sh",
                "-c",   "mount --bind \"$0\" /etc/resolv.conf && exec \"$@\"",
                resolv, testing::KeldraBinary()};
      o.env["KELDRA_UPDATE_API_URL"] = "https://release-source.example.test";
      reached = [&] { return names.Queries() > 0; };
    }
    testing::Process server(program, o);
    ASSERT_TRUE(server.WaitForOutput("Starting server", 30s)) << server.ErrSoFar();
    ASSERT_TRUE(e2e::Within(20s, [&] { return Conn::Dial(port) != nullptr; })) << server.ErrSoFar();
    // The dashboard's "check now": the check runs in the request.
    auto checking = std::async(std::launch::async, [port] {
      auto conn = Conn::Dial(port);
      return conn ? conn->Do("GET", "/api/v1/version?refresh=1") : Reply{};
    });
    ASSERT_TRUE(e2e::Within(30s, reached)) << server.ErrSoFar();

    const ProcessResult r = server.Stop(10s);
    EXPECT_FALSE(r.timed_out) << "still running 10 s after the stop\n" << r.err;
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("INFO Server exited gracefully"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Server forced to shutdown"), std::string::npos) << r.err;
    // The request that waited is answered, as far as the closing server still answers it.
    checking.wait();
  }
}

// A repository that restic lists slowly (a large one, a slow link): the Backups page's catalog
// is answered once restic is done, within the catalog's own limit, not 503 at the server's
// general write deadline while restic goes on.
TEST_F(ServerTest, ABackupCatalogSlowerThanTheWriteDeadlineIsAnsweredByItsOwnLimit) {
  const std::string restic =
      dir_.WriteFile("bin/restic",
                     "#!/bin/sh\n"
                     "for a in \"$@\"; do\n"
                     "  case $a in\n"
                     "    version) echo 'restic 0.17.3 compiled with go1.23.1 "
                     "on linux/amd64'; exit 0;;\n"
                     "    snapshots) sleep 62; echo '[]'; exit 0;;\n"
                     "  esac\n"
                     "done\n");
  std::filesystem::permissions(restic, std::filesystem::perms::owner_all);
  const std::string repo = dir_.Join("backups");
  std::filesystem::create_directories(repo);
  Start(WithSecrets({{"KELDRA_TLS", "off"}, {"KELDRA_RESTIC_BINARY", restic}}));
  e2e::Browser admin(port_);
  ASSERT_EQ(RegisterAdmin(admin), 200);
  Reply saved = admin.Do(
      "PUT", "/api/v1/app-backup/repo",
      nlohmann::json{{"backend", "local"}, {"path", repo}, {"password", "slow-catalog-password"}}
          .dump());
  ASSERT_EQ(saved.status, 200) << saved.body;

  admin.SetReplyWait(150s);
  Reply catalog = admin.Get("/api/v1/app-backup/catalog");
  EXPECT_EQ(catalog.status, 200) << catalog.body;
  EXPECT_EQ(e2e::Body(catalog)["snapshots"], nlohmann::json::array()) << catalog.body;
}

TEST_F(ServerTest, FailingToListenEndsWithAFailureStatus) {
  // A port someone else already listens on.
  int taken = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(taken, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(::listen(taken, 1), 0);
  ASSERT_EQ(::getsockname(taken, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string busy = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

  for (const std::string& bad : {busy, std::string("127.0.0.1:70000"), std::string("1.2.3:x")}) {
    ProcessOptions options;
    options.env = {{"KELDRA_DATA_DIR", dir_.Path()}, {"ADDR", bad}};
    options.working_dir = dir_.Path();
    options.timeout = 60s;
    ProcessResult r = testing::RunProcess(testing::KeldraBinary(), options);
    EXPECT_FALSE(r.timed_out) << bad;
    EXPECT_EQ(r.status, 1) << bad << "\n" << r.err;
    EXPECT_NE(r.err.find("ERROR Server failed to listen error="), std::string::npos) << bad << "\n"
                                                                                     << r.err;
    EXPECT_NE(r.err.find("Starting server address=" + bad), std::string::npos) << r.err;
  }
  ::close(taken);
}

// The help screen's curl examples, run as written against a real server (only the address
// differs), and each route its endpoint list names for a GET answered by that server.
TEST_F(ServerTest, TheHelpsExamplesAndRoutesWorkAsWritten) {
  Start(WithSecrets({{"PROMETHEUS_ENABLED", "true"}}));
  ProcessOptions help_options;
  help_options.args = {"-help"};
  const ProcessResult help = testing::RunProcess(testing::KeldraBinary(), help_options);
  ASSERT_EQ(help.status, 0) << help.err;
  const std::string base = "http://127.0.0.1:" + std::to_string(port_);

  std::vector<std::string> lines;
  std::istringstream in(help.out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  auto at = [&lines](std::string_view heading) {
    return std::find(lines.begin(), lines.end(), heading) - lines.begin();
  };
  const std::size_t endpoints = at("API Endpoints:");
  const std::size_t examples = at("API Usage Examples:");
  ASSERT_LT(endpoints, examples);
  ASSERT_LT(examples, lines.size());

  // Each example is a curl command, continued on the next line after a backslash.
  std::vector<std::string> commands;
  for (std::size_t i = examples + 1; i < lines.size(); ++i) {
    std::string_view l = lines[i];
    l.remove_prefix(std::min(l.find_first_not_of(' '), l.size()));
    if (l.starts_with("curl ")) {
      commands.emplace_back();
    } else if (l.empty() || commands.empty() || !commands.back().ends_with("\\\n")) {
      continue;
    }
    commands.back() += std::string(l) + "\n";
  }
  // Register, log in, CPU, memory, health.
  ASSERT_EQ(commands.size(), 5u) << help.out;
  auto run = [&](std::string command) {
    const std::string written = "http://localhost:8080";
    for (std::size_t p; (p = command.find(written)) != std::string::npos;) {
      command.replace(p, written.size(), base);
    }
    // The status on a line of its own after the answer.
    command.pop_back();
    command += " -s -w '\\n%{http_code}'";
    ProcessOptions options;
    options.args = {"-c", command};
    options.working_dir = dir_.Path();
    return testing::RunProcess("/bin/sh", options);
  };
  for (const std::string& command : commands) {
    const ProcessResult r = run(command);
    ASSERT_EQ(r.status, 0) << command << r.err;
    const std::size_t cut = r.out.rfind('\n');
    ASSERT_NE(cut, std::string::npos) << command << r.out;
    EXPECT_EQ(r.out.substr(cut + 1), "200") << command << r.out;
    EXPECT_TRUE(nlohmann::json::accept(r.out.substr(0, cut))) << command << r.out;
  }

  // The routes listed for a GET, signed in with the examples' cookies.
  int routes = 0;
  for (std::size_t i = endpoints + 1; i < examples; ++i) {
    std::istringstream words(lines[i]);
    std::string method, path;
    if (!(words >> method >> path) || method != "GET") continue;
    ++routes;
    const ProcessResult r = run("curl " + base + path + " -b cookies.txt -o /dev/null\n");
    EXPECT_EQ(r.out, "\n200") << path;
  }
  EXPECT_GE(routes, 10);
}

}  // namespace
}  // namespace keldra

// The monitoring road end to end: a fresh server waits in setup mode, collects once the first
// account exists, stores samples, and shows them to a signed-in browser over the API and the live
// stream; it shuts down cleanly with a stream open.
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstring>
#include <future>
#include <thread>

#include "client.h"
#include "lib/db/database.h"
#include "testing/process.h"

namespace keldra {
namespace {

using namespace std::chrono_literals;
using e2e::Browser;
using e2e::Reply;
using nlohmann::json;

using e2e::Body;

class MonitoringTest : public e2e::ServerFixture {
 protected:
  long long CountRows(const std::string& table) {
    auto db = db::Database::OpenSQLite(dir_.Join("stats.db"));
    if (!db) return -1;
    long long n = -1;
    (void)(*db)->With([&](db::Session& s) -> Status {
      s.Sql() << "SELECT COUNT(*) FROM " + table, soci::into(n);
      return Ok();
    });
    return n;
  }
};

TEST_F(MonitoringTest, SetupModeThenCollectionStorageApiAndLiveStream) {
  Start({{"KELDRA_TLS", "off"},
         {"JWT_SECRET", "e2e-access-secret-0123456789abcdef"},
         {"REFRESH_SECRET", "e2e-refresh-secret-0123456789abcdef"},
         {"METRICS_INTERVAL", "1s"},
         {"METRICS_PERSIST_INTERVAL", "2s"}});
  ASSERT_TRUE(server_->WaitForOutput(
      "Setup mode: waiting for initial setup to complete before collecting metrics", 10s))
      << server_->ErrSoFar();
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(CountRows("cpu_metrics"), 0) << "nothing is collected before setup";

  // Everything but the sign-in routes needs a session.
  Browser anonymous(port_);
  for (const char* path : {"/api/v1/metrics/current", "/api/v1/cpu?hours=1", "/api/v1/hosts",
                           "/api/v1/logs", "/api/v1/stream"}) {
    EXPECT_EQ(anonymous.Get(path).status, 401) << path;
  }

  Browser admin(port_);
  Reply r = admin.Post("/api/v1/auth/register",
                       R"({"email":"admin@example.com","password":"adminpass1"})");
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_TRUE(server_->WaitForOutput("Starting periodic metrics collection...", 10s))
      << server_->ErrSoFar();
  ASSERT_TRUE(server_->WaitForOutput("Metrics collected", 15s)) << server_->ErrSoFar();

  long long rows = 0;
  for (int i = 0; i < 100 && rows < 2; ++i) {
    std::this_thread::sleep_for(100ms);
    rows = CountRows("cpu_metrics");
  }
  EXPECT_GE(rows, 2) << "samples are stored at the persistence interval";

  r = admin.Get("/api/v1/metrics/current");
  ASSERT_EQ(r.status, 200) << r.body;
  json current = Body(r);
  EXPECT_TRUE(current.contains("timestamp"));
  EXPECT_TRUE(current["cpu"].is_object());
  EXPECT_TRUE(current["memory"].is_object());
  EXPECT_FALSE(current.contains("collecting_host_id"));

  for (const char* path : {"/api/v1/cpu?hours=1", "/api/v1/memory?hours=1", "/api/v1/disk?hours=1",
                           "/api/v1/network?hours=1", "/api/v1/gpu?hours=1", "/api/v1/sensors"}) {
    Reply h = admin.Get(path);
    EXPECT_EQ(h.status, 200) << path << " " << h.body;
  }
  Reply hosts = admin.Get("/api/v1/hosts");
  ASSERT_EQ(hosts.status, 200) << hosts.body;
  EXPECT_NE(hosts.body.find("\"id\":1"), std::string::npos) << hosts.body;

  Reply logs = admin.Get("/api/v1/logs");
  ASSERT_EQ(logs.status, 200);
  EXPECT_GT(Body(logs)["lines"].get<int>(), 0);
  EXPECT_NE(Body(logs)["logs"].get<std::string>().find("Metrics collected"), std::string::npos);

  // A user who is not an administrator sees the figures but not the log.
  r = admin.Post("/api/v1/invitations", R"({"email":"bob@example.com"})");
  ASSERT_EQ(r.status, 200) << r.body;
  Browser bob(port_);
  r = bob.Post("/api/v1/auth/register",
               R"({"email":"bob@example.com","password":"bobpass12","invite_token":")" +
                   Body(r)["data"]["token"].get<std::string>() + R"("})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(bob.Get("/api/v1/metrics/current").status, 200);
  EXPECT_EQ(bob.Get("/api/v1/logs").status, 403);

  // The live stream: events as they are collected; it ends when the server stops.
  auto conn = e2e::Conn::Dial(port_);
  ASSERT_NE(conn, nullptr);
  std::atomic<bool> got_event{false};
  std::promise<int> stream_status;
  std::thread reader([&] {
    int status = conn->Stream(
        "/api/v1/stream", admin.CookieHeader(),
        [&](const std::string& data) {
          if (data.find("event: metrics\ndata: {") != std::string::npos) got_event = true;
          return false;  // read until the server closes
        },
        60s);
    stream_status.set_value(status);
  });
  for (int i = 0; i < 100 && !got_event; ++i) std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(got_event) << server_->ErrSoFar();

  testing::ProcessResult stopped = Stop();
  reader.join();
  EXPECT_EQ(stream_status.get_future().get(), 200);
  EXPECT_EQ(stopped.status, 0) << stopped.err;
  // An open stream never holds the shut-down up until it is forced.
  EXPECT_NE(stopped.err.find("Server exited gracefully"), std::string::npos) << stopped.err;
  EXPECT_EQ(stopped.err.find("Server forced to shutdown"), std::string::npos) << stopped.err;
}

TEST_F(MonitoringTest, AnInstallationWithAccountsNeedsItsTokenSecrets) {
  Start({{"KELDRA_TLS", "off"},
         {"JWT_SECRET", "e2e-access-secret-0123456789abcdef"},
         {"REFRESH_SECRET", "e2e-refresh-secret-0123456789abcdef"}});
  Browser admin(port_);
  ASSERT_EQ(
      admin
          .Post("/api/v1/auth/register", R"({"email":"admin@example.com","password":"adminpass1"})")
          .status,
      200);
  ASSERT_EQ(Stop().status, 0);

  testing::ProcessOptions options;
  options.env = {{"KELDRA_DATA_DIR", dir_.Path()},
                 {"ADDR", "127.0.0.1:" + std::to_string(port_)},
                 {"KELDRA_TLS", "off"},
                 {"JWT_SECRET", "e2e-access-secret-0123456789abcdef"}};
  options.working_dir = dir_.Path();
  options.timeout = 30s;
  testing::ProcessResult r = testing::RunProcess(testing::KeldraBinary(), options);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("Invalid configuration for existing installation"), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("REFRESH_SECRET environment variable is required"), std::string::npos)
      << r.err;
}

// A container or network namespace with nothing but a loopback: the machine has no adapter to
// be registered by, so it is known by an address made from its own identifier (a locally
// administered one, never a vendor's), the same on every start; its current metrics and its
// histories are answered as any machine's, never a 500.
TEST_F(MonitoringTest, AMachineWithOnlyALoopbackIsKnownByItsOwnIdentifier) {
  if (!e2e::OnlyALoopback()) GTEST_SKIP() << "no network namespace can be made here";
  Start({{"KELDRA_TLS", "off"},
         {"JWT_SECRET", "e2e-access-secret-0123456789abcdef"},
         {"REFRESH_SECRET", "e2e-refresh-secret-0123456789abcdef"},
         {"METRICS_INTERVAL", "1s"}});
  Browser admin(port_);
  ASSERT_EQ(RegisterAdmin(admin), 200);
  ASSERT_TRUE(server_->WaitForOutput("Metrics collected", 15s)) << server_->ErrSoFar();
  EXPECT_TRUE(server_->WaitForOutput("No valid MAC address found", 15s)) << server_->ErrSoFar();

  for (const char* path : {"/api/v1/metrics/current", "/api/v1/metrics/current?host_id=0",
                           "/api/v1/metrics/current?host_id=1"}) {
    Reply r = admin.Get(path);
    ASSERT_EQ(r.status, 200) << path << " " << r.body;
    json body = Body(r);
    EXPECT_TRUE(body["cpu"].is_object()) << path << " " << r.body;
    EXPECT_TRUE(body["memory"].is_object()) << path << " " << r.body;
  }

  Reply host = admin.Get("/api/v1/hosts/current");
  ASSERT_EQ(host.status, 200) << host.body;
  const json current = Body(host);
  const json& row = current["host"];
  ASSERT_TRUE(row.is_object()) << host.body;
  EXPECT_EQ(row.value("id", 0), 1) << host.body;
  const std::string mac = row.value("mac_address", "");
  ASSERT_EQ(mac.size(), 17u) << host.body;
  const int first = std::stoi(mac.substr(0, 2), nullptr, 16);
  EXPECT_EQ(first & 0x03, 0x02) << "a locally administered unicast address: " << mac;

  for (const char* path : {"/api/v1/cpu", "/api/v1/memory"}) {
    Reply r = admin.Get(path);
    ASSERT_EQ(r.status, 200) << path << " " << r.body;
    EXPECT_TRUE(Body(r)["latest"].is_object()) << path << " " << r.body;
  }
}

}  // namespace
}  // namespace keldra

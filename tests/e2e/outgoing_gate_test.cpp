// Every outgoing call an administrator aims through the API, end to end (the deploy webhook,
// which only a managed deployment calls, is tested beside its client): whatever spelling an address
// of the instance's link-local range or its metadata service takes, the call is refused with its
// reason before anything reaches it, and the same calls still reach a server on loopback. The
// set-up window's probes, open to anyone before the first account exists, are held to the same
// gate.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "client.h"
#include "testing/fake_netbird.h"

namespace keldra {
namespace {

using e2e::Body;
using e2e::Browser;
using nlohmann::json;

class OutgoingGateTest : public e2e::ServerFixture {};

TEST_F(OutgoingGateTest, NoCallAnAdministratorAimsReachesAMetadataAddress) {
  Start(WithSecrets({{"KELDRA_TLS", "off"}}));
  Browser admin(port_);
  ASSERT_EQ(RegisterAdmin(admin), 200);

  // One address, eight ways of writing it (and the link-local range around it).
  const std::string hosts[] = {
      "169.254.169.254", "2852039166", "0xa9fea9fe",      "0251.0376.0251.0376",
      "169.254.43518",   "[fe80::1]",  "[fd00:ec2::254]", "[::ffff:169.254.169.254]"};
  struct Path {
    std::string name;
    std::function<e2e::Reply(const std::string& host)> call;
    std::string want;  // in the answer's text
  };
  auto s3 = [](const std::string& host) {
    return json{{"backend", "s3"},       {"endpoint", "http://" + host},   {"bucket", "b"},
                {"access_key_id", "AK"}, {"s3_secret_key", "very-secret"}, {"password", "pw"}}
        .dump();
  };
  auto netbird = [](const std::string& host) {
    return json{{"endpoint", "http://" + host}, {"secret", "nbp_fake_token"}}.dump();
  };
  const Path paths[] = {
      {"NetBird connector test",
       [&](const std::string& h) {
         return admin.Post("/api/v1/connectors/netbird/test", netbird(h));
       },
       "address_not_allowed"},
      {"NetBird connector create",
       [&](const std::string& h) { return admin.Post("/api/v1/connectors/netbird", netbird(h)); },
       "address_not_allowed"},
      {"S3 repository test",
       [&](const std::string& h) { return admin.Post("/api/v1/app-backup/repo/test", s3(h)); },
       "address not allowed"},
      {"S3 repository save",
       [&](const std::string& h) { return admin.Do("PUT", "/api/v1/app-backup/repo", s3(h)); },
       "address not allowed"},
      {"SFTP repository test",
       [&](const std::string& h) {
         return admin.Post(
             "/api/v1/app-backup/repo/test",
             json{{"backend", "sftp"}, {"host", h}, {"remote_path", "/r"}, {"password", "pw"}}
                 .dump());
       },
       "address not allowed"},
      {"image tag lookup",
       [&](const std::string& h) {
         return admin.Get("/api/v1/app-backup/versions?image=" + h + ":5000/x");
       },
       "address not allowed"},
  };
  for (const Path& p : paths) {
    for (const std::string& host : hosts) {
      e2e::Reply r = p.call(host);
      EXPECT_EQ(r.status, 400) << p.name << " " << host << ": " << r.body;
      EXPECT_NE(r.body.find(p.want), std::string::npos) << p.name << " " << host << ": " << r.body;
    }
  }
  // Nothing of it was kept.
  EXPECT_EQ(Body(admin.Get("/api/v1/app-backup/status"))["repo_configured"], false);

  // Loopback is no metadata service: the NetBird stand-in there is reached.
  testing::FakeNetBird nb;
  auto reached = admin.Post("/api/v1/connectors/netbird/test",
                            json{{"endpoint", nb.URL()}, {"secret", "nbp_fake_token"}}.dump());
  EXPECT_EQ(reached.status, 200) << reached.body;
}

TEST_F(OutgoingGateTest, TheSetUpProbesReachNoMetadataAddressBeforeTheFirstAccount) {
  Start(WithSecrets({{"KELDRA_TLS", "off"}}));
  // The probes share one small bucket per address; each request comes from one of its own.
  int next_source = 10;
  auto post = [&](const std::string& target, const std::string& body) {
    const std::string source = "127.0.0." + std::to_string(next_source++);
    auto conn = e2e::Conn::Dial(port_, source.c_str());
    EXPECT_NE(conn, nullptr);
    return conn == nullptr ? e2e::Reply{}
                           : conn->Do("POST", target, {{"Content-Type", "application/json"}}, body);
  };

  struct Case {
    std::string name, target, body;
    std::string flag;  // the answer's member that says whether it got through
  } cases[] = {
      {"reachability, dotted", "/api/v1/setup/check-reachable",
       json{{"addr", "169.254.169.254:80"}}.dump(), "reachable"},
      {"reachability, one number", "/api/v1/setup/check-reachable",
       json{{"addr", "2852039166:80"}}.dump(), "reachable"},
      {"reachability, link-local v6", "/api/v1/setup/check-reachable",
       json{{"addr", "[fe80::1]:80"}}.dump(), "reachable"},
      {"reachability, mapped v6", "/api/v1/setup/check-reachable",
       json{{"addr", "[::ffff:169.254.169.254]:80"}}.dump(), "reachable"},
      {"database host", "/api/v1/setup/db/test",
       json{{"db_host", "169.254.169.254"},
            {"db_port", "5432"},
            {"db_name", "x"},
            {"db_user", "u"},
            {"db_password", "p"}}
           .dump(),
       "ok"},
      {"database host in hex", "/api/v1/setup/db/test",
       json{{"db_host", "0xa9fea9fe"}, {"db_user", "u"}}.dump(), "ok"},
      {"database URL", "/api/v1/setup/db/test",
       json{{"db_dsn", "postgres://u:p@[fd00:ec2::254]:5432/x"}}.dump(), "ok"},
      {"database hostaddr among others", "/api/v1/setup/db/test",
       json{{"db_dsn", "host=localhost,localhost hostaddr=127.0.0.1,169.254.169.254 user=u"}}
           .dump(),
       "ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    e2e::Reply r = post(c.target, c.body);
    ASSERT_EQ(r.status, 200) << r.body;
    json data = Body(r)["data"];
    EXPECT_EQ(data[c.flag], false) << r.body;
    EXPECT_NE(data.value("error", "").find("address not allowed"), std::string::npos) << r.body;
  }

  // Loopback is this machine, not the metadata service: a listening port there is reached.
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in at{.sin_family = AF_INET, .sin_port = 0, .sin_addr = {htonl(INADDR_LOOPBACK)}};
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  socklen_t len = sizeof at;
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&at), &len), 0);
  e2e::Reply reached =
      post("/api/v1/setup/check-reachable",
           json{{"addr", "127.0.0.1:" + std::to_string(ntohs(at.sin_port))}}.dump());
  ::close(listener);
  EXPECT_EQ(Body(reached)["data"]["reachable"], true) << reached.body;
}

}  // namespace
}  // namespace keldra

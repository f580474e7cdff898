// Every outgoing call an administrator aims through the API, end to end (the deploy webhook,
// which only a managed deployment calls, is tested beside its client): whatever spelling an address of the
// instance's link-local range or its metadata service takes, the call is refused with its reason
// before anything reaches it, and the same calls still reach a server on loopback.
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

}  // namespace
}  // namespace keldra

// Backup-server connectors end to end: keldra pointed at a stand-in Proxmox Backup Server
// creates the connector through its API, keeps the server as a host, and serves its backup
// detail.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <thread>

#include "client.h"
#include "testing/fake_pbs.h"

namespace keldra {
namespace {

using namespace std::chrono_literals;
using e2e::Body;
using e2e::Browser;
using nlohmann::json;
using testing::FakePBS;

// Builds the one body that both the test and the create routes take. The token id stays fixed, so
// callers vary only the endpoint and the secret.
std::string PbsForm(const std::string& endpoint, const std::string& secret) {
  return json{{"endpoint", endpoint}, {"token_id", "root@pam!keldra"}, {"secret", secret}}.dump();
}

class PBSTest : public e2e::ServerFixture {};

TEST_F(PBSTest, CreatesTheConnectorAndServesTheBackupDetail) {
  FakePBS fake;
  // The two stores cover both sides of the usage figure: 500 used of 2000 gives 25 percent, while
  // a total of 0 must give 0 and not a division by zero. The snapshot carries the same type and id
  // as the group, which is how its comment can become the group's name.
  fake.SetDatastores(
      {{.usage = {{"store", "main"}, {"total", 2000}, {"used", 500}, {"avail", 1500}},
        .groups = json::array({{{"backup-type", "vm"},
                                {"backup-id", "100"},
                                {"last-backup", 5000},
                                {"backup-count", 4}}}),
        .snapshots = json::array({{{"backup-type", "vm"},
                                   {"backup-id", "100"},
                                   {"backup-time", 5000},
                                   {"comment", "web server"}}})},
       {.usage = {{"store", "new"}, {"total", 0}, {"used", 0}, {"avail", 0}}}});
  // The newer task failed and the older one succeeded, so the last error and the last good backup
  // must come from different tasks. Start and end times differ by 100 to show which of them is
  // reported.
  fake.SetTasks(json::array({{{"upid", "UPID:a"},
                              {"type", "backup"},
                              {"id", "main:vm/100"},
                              {"starttime", 5000},
                              {"endtime", 5100},
                              {"status", "ERROR: backup write data failed"}},
                             {{"upid", "UPID:b"},
                              {"type", "backup"},
                              {"id", "main:vm/100"},
                              {"starttime", 4000},
                              {"endtime", 4100},
                              {"status", "OK"}}}));
  Start(WithSecrets({{"KELDRA_TLS", "off"}}));
  Browser admin(port_);
  ASSERT_EQ(RegisterAdmin(admin), 200);

  auto r = admin.Post("/api/v1/connectors/pbs/test", PbsForm(fake.HTTPURL(), "wrong"));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(Body(r)["code"], "auth_failed");
  // The secret is the right one here, so the refusal can only come from the link-local address.
  r = admin.Post("/api/v1/connectors/pbs/test", PbsForm("https://[fe80::1]:8007", "fake-secret"));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(Body(r)["code"], "address_not_allowed");
  r = admin.Post("/api/v1/connectors/pbs/test", PbsForm(fake.HTTPURL(), "fake-secret"));
  ASSERT_EQ(r.status, 200) << r.body;
  std::string host = "127.0.0.1:" + std::to_string(fake.Port());
  EXPECT_EQ(Body(r)["preview"]["fingerprint"], "pbs/" + host);
  EXPECT_EQ(Body(r)["preview"]["guest_count"], 2);

  r = admin.Post("/api/v1/connectors/pbs", PbsForm(fake.HTTPURL(), "fake-secret"));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Body(r)["connector"]["type"], "pbs");
  // Searches the raw answer, so the secret would be caught under whatever member it appeared.
  EXPECT_EQ(r.body.find("fake-secret"), std::string::npos);

  // The create woke the poller: the server becomes a host with its backup detail.
  const std::string key = "pbs:pbs/" + host + "/pbs1";
  json row;
  // Polls up to 150 times with 100 ms pauses, about 15 seconds plus the requests. The row starts
  // as null and becomes an object only on a match, which ends the loop.
  for (int i = 0; i < 150 && !row.is_object(); ++i) {
    json hosts = Body(admin.Get("/api/v1/hosts"));
    for (const json& h : hosts["hosts"]) {
      if (h.value("external_id", "") == key) row = h;
    }
    if (!row.is_object()) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(row.is_object()) << admin.Get("/api/v1/hosts").body;
  EXPECT_EQ(row["name"], "pbs1");
  std::uint64_t id = row["id"];

  // The host row is written before the cycle stores the detail: wait for the detail too.
  json detail;
  // Each answer must already be 200 while the detail is pending; an empty or absent datastore list
  // only means another try. If it never fills, the size check below fails.
  for (int i = 0; i < 150; ++i) {
    r = admin.Get("/api/v1/pbs?host_id=" + std::to_string(id));
    ASSERT_EQ(r.status, 200) << r.body;
    detail = Body(r);
    if (!detail["datastores"].empty()) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(detail["host_id"], id);
  ASSERT_EQ(detail["datastores"].size(), 2u);
  EXPECT_EQ(detail["datastores"][0]["usage_percent"], 25.0);
  EXPECT_EQ(detail["datastores"][1]["usage_percent"], 0.0);
  // The name comes from the snapshot's comment, not from the backup id 100.
  EXPECT_EQ(detail["groups"][0]["name"], "web server");
  EXPECT_EQ(detail["backups"]["last_error"], "ERROR: backup write data failed");
  // Both times are task starts: 5000 for the failed task, not its end at 5100, and 4000 for the
  // successful one.
  EXPECT_EQ(detail["backups"]["last_error_at"], 5000);
  EXPECT_EQ(detail["backups"]["last_backup_at"], 4000);

  // Zero is answered like an absent id, not as an unknown host.
  r = admin.Get("/api/v1/pbs?host_id=0");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(Body(r)["error"], "host_id is required");
  // A fresh browser has no session, so even a valid host id gets 401.
  EXPECT_EQ(Browser(port_).Get("/api/v1/pbs?host_id=" + std::to_string(id)).status, 401);
}

}  // namespace
}  // namespace keldra

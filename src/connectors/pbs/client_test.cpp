/*
 * Checks how the PBS client and the prober read, tolerate and report what a backup server answers.
 * Tests that need a server build their own FakePBS, set its contents or a fault, call the client
 * and compare the result, at times also with the request path the fake recorded. A fault stays set
 * until it is replaced, so the order of the SetFault calls within a test matters. The prober tests
 * drive the same exchanges through Probe and look at the summary and the error wrapping built on
 * top.
 */
#include "connectors/pbs/client.h"

#include <gtest/gtest.h>

#include "connectors/pbs/prober.h"
#include "testing/fake_pbs.h"

namespace keldra::connectors::pbs {
namespace {

using keldra::testing::FakePBS;
using keldra::testing::FakePBSDatastore;
using Json = nlohmann::json;

constexpr const char* kToken = "root@pam!keldra";
constexpr const char* kSecret = "fake-secret";

// Dereferences the result unchecked, so it is only for endpoints that New accepts. A wrong secret
// still yields a client; it shows up at the first request, which FailedAnswers relies on.
Client Connect(const FakePBS& fake, const char* secret = kSecret) {
  return *Client::New(fake.HTTPURL(), kToken, secret, false);
}

TEST(ClientTest, EndpointsAndTheHostTheyName) {
  // The accepted rows show that blanks and a final slash are trimmed, that a missing port is not
  // filled in and that IPv6 brackets stay. The refused rows have another scheme, no scheme at all,
  // or a user and password in the URL.
  struct Case {
    const char* endpoint;
    const char* host;  // empty: refused
  } cases[] = {
      {"https://10.0.0.5:8007", "10.0.0.5:8007"},
      {"https://10.0.0.5:8007/", "10.0.0.5:8007"},
      {" https://backup.lan ", "backup.lan"},
      {"https://[fd00::5]:8007", "[fd00::5]:8007"},
      {"ftp://10.0.0.5", ""},
      {"file:///etc/passwd", ""},
      {"backup.lan:8007", ""},
      {"https://root:pw@10.0.0.5:8007", ""},
  };
  for (const auto& c : cases) {
    auto client = Client::New(c.endpoint, kToken, kSecret, false);
    if (*c.host == '\0') {
      ASSERT_FALSE(client) << c.endpoint;
      EXPECT_TRUE(client.error().Message().starts_with("pbs: invalid endpoint")) << c.endpoint;
      // Only the row with "root:pw@" can trip this: the refused endpoint must not carry its
      // password into an error text.
      EXPECT_EQ(client.error().Message().find("pw@"), std::string::npos);
      continue;
    }
    ASSERT_TRUE(client) << c.endpoint << ": " << client.error().Message();
    EXPECT_EQ(client->Host(), c.host) << c.endpoint;
  }
}

TEST(ClientTest, ReadsVersionNodeAndTasksAsTheServerWritesThem) {
  FakePBS fake;
  Context ctx = Context::Background();
  Client client = Connect(fake);

  fake.SetVersion("3.2.7", "1");
  EXPECT_EQ(*client.Version(ctx), "3.2.7-1");
  // An empty release drops the dash as well, so the result is "3.2.7" and not "3.2.7-".
  fake.SetVersion("3.2.7", "");
  EXPECT_EQ(*client.Version(ctx), "3.2.7");

  // Without a usable node name the server is asked about "localhost".
  for (auto nodes : {std::vector<std::string>{}, std::vector<std::string>{"", ""}}) {
    fake.SetNodes(nodes);
    EXPECT_EQ(client.NodeName(ctx), "localhost");
  }
  // The nameless first entry is passed over and the first usable name wins.
  fake.SetNodes({"", "pbs-a"});
  EXPECT_EQ(client.NodeName(ctx), "pbs-a");
  // NodeName returns a plain string, so a failed request cannot be reported and ends in the same
  // fallback.
  fake.SetFault(FakePBS::Fault::kServerError, "/nodes");
  EXPECT_EQ(client.NodeName(ctx), "localhost");
  // Cleared so that the status and task requests below, whose paths also lie under /nodes, get
  // normal answers.
  fake.SetFault(FakePBS::Fault::kNone);

  auto status = client.GetNodeStatus(ctx, "localhost");
  ASSERT_TRUE(status);
  EXPECT_EQ(fake.Requests().back(), "/api2/json/nodes/localhost/status");
  EXPECT_EQ(status->Processors.CPUs, 4);
  // 75 GiB written in bytes: 75 × 2^30.
  EXPECT_EQ(status->Root.Free, 75ull << 30);
  auto load = LoadAvgFloats(*status);
  // Exact comparison works here because 0.5, 0.25 and 0.125 have exact binary forms.
  EXPECT_EQ(load, (std::array<double, 3>{0.5, 0.25, 0.125}));

  // A limit of zero or less turns into 100, while 20 is passed on as it is. The node name is
  // escaped, its slash becoming %2F, so it stays a single path segment.
  for (auto [limit, asked] : {std::pair{0, "100"}, {-5, "100"}, {20, "20"}}) {
    ASSERT_TRUE(client.Tasks(ctx, "pbs a/..", limit));
    EXPECT_EQ(fake.Requests().back(),
              std::string("/api2/json/nodes/pbs%20a%2F../tasks?start=0&limit=") + asked);
  }
}

TEST(ClientTest, ToleratesOddValuesInLists) {
  FakePBS fake;
  // The first store has no size on one snapshot and -1 on the other; the second store carries an
  // error in place of its numbers.
  fake.SetDatastores(
      {{.usage = {{"store", "empty"}, {"total", 0}, {"used", 0}, {"avail", 0}},
        .snapshots = Json::array(
            {{{"backup-type", "vm"}, {"backup-id", "100"}, {"backup-time", 5}},
             {{"backup-type", "ct"}, {"backup-id", "101"}, {"backup-time", 6}, {"size", -1}}})},
       {.usage = {{"store", "broken"}, {"error", "ENOENT"}}}});
  Context ctx = Context::Background();
  Client client = Connect(fake);
  auto usage = client.GetDatastoreUsage(ctx);
  ASSERT_TRUE(usage);
  // A store that reports an error keeps its place in the list, with its numbers at 0.
  ASSERT_EQ(usage->size(), 2u);
  EXPECT_EQ((*usage)[1].Error, "ENOENT");
  EXPECT_EQ((*usage)[1].Total, 0u);
  auto snaps = client.DatastoreSnapshots(ctx, "empty");
  ASSERT_TRUE(snaps);
  EXPECT_EQ((*snaps)[0].Size, 0u) << "a snapshot without a size";
  // Converted straight to unsigned 64 bits, -1 would become 18446744073709551615 bytes.
  EXPECT_EQ((*snaps)[1].Size, 0u) << "a negative size is no size";
}

// The backup server writes numbers as text now and then, as the hypervisor does: what the node
// status and the task list make of awkward values.
TEST(ClientTest, ReadsNodeStatusAndTasksWithNumbersAsText) {
  FakePBS fake;
  Context ctx = Context::Background();
  Client client = Connect(fake);
  fake.SetNodeStatus(Json::parse(R"({
      "uptime": "3600", "cpu": "0.5x", "loadavg": [1, "2", "y"], "kversion": 6,
      "cpuinfo": {"model": "Epyc", "cpus": 8.9, "sockets": "2"},
      "memory": {"total": 100, "used": "40", "free": -1},
      "root": {"total": "10", "used": 3, "avail": 7, "free": 99}})"));
  auto status = client.GetNodeStatus(ctx, "localhost");
  ASSERT_TRUE(status) << status.error().Message();
  EXPECT_EQ(status->Uptime, 3600);
  // The number at the start of "0.5x" is used and the rest ignored.
  EXPECT_EQ(status->CPU, 0.5);
  // The unreadable "y" counts as 0 and keeps its place, so the array still has three entries.
  EXPECT_EQ(LoadAvgFloats(*status), (std::array<double, 3>{1, 2, 0}));
  // Leniency goes one way: text may be read as a number, but the number 6 is not turned into text.
  EXPECT_EQ(status->KVersion, "");
  EXPECT_EQ(status->Processors.Model, "Epyc");
  // The fraction of 8.9 is cut off, not rounded up to 9.
  EXPECT_EQ(status->Processors.CPUs, 8);
  EXPECT_EQ(status->Processors.Sockets, 2);
  EXPECT_EQ(status->Memory.Total, 100u);
  EXPECT_EQ(status->Memory.Used, 40u);
  EXPECT_EQ(status->Memory.Free, 0u);
  EXPECT_EQ(status->Root.Total, 10u);
  EXPECT_EQ(status->Root.Used, 3u);
  EXPECT_EQ(status->Root.Free, 7u) << "the root's free space is its \"avail\"";

  // Here whole members have the wrong shape. Each one reads as if it were absent, and the call
  // still succeeds.
  fake.SetNodeStatus(Json::parse(R"({"cpuinfo": "x", "memory": [1], "loadavg": {"a": 1}})"));
  status = client.GetNodeStatus(ctx, "localhost");
  ASSERT_TRUE(status) << status.error().Message();
  EXPECT_EQ(status->Processors.CPUs, 0);
  EXPECT_EQ(status->Memory.Total, 0u);
  // The object that was sent is replaced by an empty array, so users of LoadAvg can count on a
  // list.
  EXPECT_EQ(status->LoadAvg, Json::array());

  fake.SetTasks(Json::parse(R"([
      {"upid": "U1", "type": "backup", "id": "vm/100", "starttime": "50", "endtime": 60.5,
       "status": "OK"},
      {"upid": 2, "type": "verify", "starttime": 40},
      "not a task"])"));
  auto tasks = client.Tasks(ctx, "localhost", 10);
  ASSERT_TRUE(tasks) << tasks.error().Message();
  // The bare string is dropped, while the task with a numeric upid stays and only loses that
  // value.
  ASSERT_EQ(tasks->size(), 2u);
  EXPECT_EQ((*tasks)[0].UPID, "U1");
  EXPECT_EQ((*tasks)[0].ID, "vm/100");
  EXPECT_EQ((*tasks)[0].StartTime, 50);
  EXPECT_EQ((*tasks)[0].EndTime, 60);
  EXPECT_EQ((*tasks)[0].Status, "OK");
  EXPECT_EQ((*tasks)[1].UPID, "");
  // End time 0 together with an empty status is what BuildBackupHealth takes for a running task.
  EXPECT_EQ((*tasks)[1].EndTime, 0);
  EXPECT_EQ((*tasks)[1].Status, "");
}

TEST(ClientTest, FailedAnswers) {
  FakePBS fake;
  Context ctx = Context::Background();
  Client client = Connect(fake);
  fake.SetFault(FakePBS::Fault::kServerError);
  auto v = client.Version(ctx);
  ASSERT_FALSE(v);
  // The message names the path as the client's caller knows it, without the /api2/json prefix.
  EXPECT_EQ(v.error().Message(), "pbs: GET /version: the server answered HTTP 500");

  fake.SetFault(FakePBS::Fault::kHTML);
  v = client.Version(ctx);
  ASSERT_FALSE(v);
  EXPECT_TRUE(v.error().Message().starts_with("pbs: GET /version: decode: "));

  // Cleared so that the wrong secret is the sole reason for the next failure.
  fake.SetFault(FakePBS::Fault::kNone);
  v = Connect(fake, "wrong").Version(ctx);
  ASSERT_FALSE(v);
  // The typed detail lets a caller tell a refused token from other failures without reading the
  // text.
  ASSERT_NE(v.error().Detail<AuthError>(), nullptr);
  EXPECT_EQ(v.error().Message(), "pbs: authentication failed (401 authentication failure)");
}

TEST(ProberTest, NamesTheServerAndCountsDatastores) {
  FakePBS fake;
  Prober prober;
  Context ctx = Context::Background();
  // The slash added to the URL must not reach the fingerprint, which is "pbs/" plus host and port.
  auto r = prober.Probe(ctx, fake.HTTPURL() + "/", kToken, kSecret, false);
  ASSERT_TRUE(r) << r.error().Message();
  std::string host = "127.0.0.1:" + std::to_string(fake.Port());
  EXPECT_EQ(r->Fingerprint, "pbs/" + host);
  EXPECT_EQ(r->ClusterName, host);
  EXPECT_EQ(r->Version, "3.2.7-1");
  EXPECT_EQ(r->Nodes, std::vector<std::string>{"pbs1"});
  EXPECT_EQ(r->GuestCount, 0);

  fake.SetDatastores({{.usage = {{"store", "a"}}}, {.usage = {{"store", "b"}}}});
  r = prober.Probe(ctx, fake.HTTPSURL(), kToken, kSecret, true);
  ASSERT_TRUE(r) << r.error().Message();
  // GuestCount holds the number of datastores for a backup server: 0 above, 2 once two are set.
  EXPECT_EQ(r->GuestCount, 2);
  EXPECT_FALSE(prober.Probe(ctx, fake.HTTPSURL(), kToken, kSecret, false))
      << "the throw-away certificate is trusted only when asked";
}

TEST(ProberTest, RefusedTokensWrapTheSharedErrorWithTheRightHint) {
  FakePBS fake;
  Prober prober;
  Context ctx = Context::Background();

  auto r = prober.Probe(ctx, fake.HTTPURL(), kToken, "wrong", false);
  ASSERT_FALSE(r);
  // The shared error is put in front of the client's own message, and Is still finds it through
  // the wrapping.
  EXPECT_TRUE(r.error().Is(registry::kErrAuthFailed));
  EXPECT_EQ(r.error().Message(),
            "connector authentication failed: pbs: authentication failed (401 authentication "
            "failure)");

  // The secret is right this time, and only paths matching "/status" are refused. That must count
  // as an authentication failure too, with a hint naming the token and the role it needs.
  fake.SetFault(FakePBS::Fault::kNoPrivileges, "/status");
  r = prober.Probe(ctx, fake.HTTPURL(), kToken, kSecret, false);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(registry::kErrAuthFailed));
  EXPECT_NE(r.error().Message().find("token root@pam!keldra, role Audit"), std::string::npos)
      << r.error().Message();

  // Nothing is expected to listen on port 1, so the connection fails. This must not pass for a bad
  // token, and the secret must not appear in the message.
  r = prober.Probe(ctx, "http://127.0.0.1:1", kToken, kSecret, false);
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().Is(registry::kErrAuthFailed));
  EXPECT_TRUE(r.error().Message().starts_with("pbs: GET /version: ")) << r.error().Message();
  EXPECT_EQ(r.error().Message().find(kSecret), std::string::npos);
}

}  // namespace
}  // namespace keldra::connectors::pbs

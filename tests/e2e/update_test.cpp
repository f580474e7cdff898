// The update, wait and join commands, run through the built executable: a native keldra that
// updates itself from a fake release forge, and a fresh keldra that joins a running cluster from
// the command line alone.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "cluster_nodes.h"
#include "lib/crypto/sha256.h"
#include "testing/fake_forge.h"
#include "testing/loopback_server.h"
#include "testing/ports.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace keldra::e2e {
namespace {

namespace fs = std::filesystem;

// The release archive of this machine's platform.
std::string ArchiveName(const std::string& tag) {
  return "keldra_" + tag + "_linux_" +
#if defined(__x86_64__)
         "amd64"
#else
         "arm64"
#endif
         + ".tar.gz";
}

class SelfUpdateE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_.Join("bin"));
    fs::create_directories(dir_.Join("root"));  // no container markers: a native installation
    fs::create_directories(dir_.Join("fakebin"));
    fs::copy_file(testing::KeldraBinary(), Exe());
    original_ = crypto::Sha256Hex(testing::ReadFile(Exe()));
  }
  std::string Exe() const { return dir_.Join("bin/keldra"); }

  testing::ProcessResult Update(std::vector<std::string> args,
                                std::map<std::string, std::string> extra = {}) {
    testing::ProcessOptions o;
    o.args = std::move(args);
    o.working_dir = dir_.Path();
    o.env = {
        {"KELDRA_BUILD_VERSION", "1.0.0"},      {"KELDRA_ENV_FILE", dir_.Join("none.env")},
        {"KELDRA_DATA_DIR", dir_.Join("data")}, {"KELDRA_TEST_UPDATE_ROOT", dir_.Join("root")},
        {"KELDRA_UPDATE_MIRROR", "off"},        {"KELDRA_UPDATE_API_URL", forge_.URL()},
        {"KELDRA_REPO", "acme/keldra"},         {"KELDRA_UPDATE_SIGNING_KEY", key_.public_base64}};
    for (auto& [k, v] : extra) o.env[k] = v;
    return testing::RunProcess(Exe(), o);
  }

  testing::TempDir dir_;
  testing::FakeForge forge_;
  testing::ReleaseKey key_ = testing::NewReleaseKey();
  std::string original_;
};

TEST_F(SelfUpdateE2E, ANativeServerReplacesItselfOnlyWithAVerifiedRelease) {
  const std::string next = "#!/bin/sh\necho \"keldra 2.0.0 ($*)\"\n";
  nlohmann::json release = forge_.PublishRelease("v2.0.0", next, key_);
  forge_.SetReleases({release, forge_.PublishRelease("v2.1.0-rc.1", "rc", key_, true)});
  // PublishRelease of the pre-release replaced the checksum list: publish v2.0.0's again.
  release = forge_.PublishRelease("v2.0.0", next, key_);

  auto r = Update({"update", "--check"});
  EXPECT_EQ(r.status, 10) << r.out << r.err;
  EXPECT_EQ(r.out, "Update available (stable channel): 1.0.0 \u2192 v2.0.0\n");

  // A checksum list that names another digest: refused, nothing replaced.
  const std::string archive = ArchiveName("v2.0.0");
  const std::string wrong = std::string(64, 'b') + "  " + archive + "\n";
  forge_.SetAsset("SHA256SUMS", wrong);
  forge_.SetAsset("SHA256SUMS.sig", key_.Sign(wrong));
  r = Update({"update"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("update failed: checksum mismatch for " + archive)) << r.err;
  EXPECT_EQ(crypto::Sha256Hex(testing::ReadFile(Exe())), original_);
  EXPECT_FALSE(fs::exists(Exe() + ".old"));

  // The right list: the executable is replaced and a systemd unit restarted two seconds later.
  forge_.PublishRelease("v2.0.0", next, key_);
  const std::string calls = dir_.Join("systemd-run.args");
  dir_.WriteFile("fakebin/systemd-run", "#!/bin/sh\necho \"$@\" > " + calls + ".tmp\nmv " + calls +
                                            ".tmp " + calls + "\n");
  ::chmod(dir_.Join("fakebin/systemd-run").c_str(), 0755);
  r = Update({"update"}, {{"INVOCATION_ID", "0123abcd"},
                          {"KELDRA_SYSTEMD_UNIT", "keldra-edge"},
                          {"PATH", dir_.Join("fakebin") + ":/usr/bin:/bin"}});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out,
            "Update available (stable channel): 1.0.0 \u2192 v2.0.0\n"
            "Updated 1.0.0 \u2192 v2.0.0. Restarting now\u2026\n");
  EXPECT_EQ(crypto::Sha256Hex(testing::ReadFile(Exe() + ".old")), original_);
  EXPECT_TRUE(Eventually([&] { return fs::exists(calls); }, 30s));
  EXPECT_EQ(testing::ReadFile(calls), "--on-active=2 --collect systemctl restart keldra-edge\n");
  auto ran = testing::RunProcess(Exe(), {.args = {"update"}});
  EXPECT_EQ(ran.status, 0);
  EXPECT_EQ(ran.out, "keldra 2.0.0 (update)\n") << "the new file runs";
}

// A build made without a release key and given none: the update says where a key goes and that
// such a build is upgraded by its package, and nothing is downloaded.
TEST_F(SelfUpdateE2E, WithoutAReleaseKeyNothingIsDownloaded) {
  forge_.SetReleases({forge_.PublishRelease("v2.0.0", "#!/bin/sh\n", key_)});
  auto r = Update({"update"}, {{"KELDRA_UPDATE_SIGNING_KEY", ""}});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_TRUE(r.err.starts_with("update failed: no release key is configured")) << r.err;
  EXPECT_NE(r.err.find("Environment=KELDRA_UPDATE_SIGNING_KEY="), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("upgrade it by its package"), std::string::npos) << r.err;
  EXPECT_EQ(forge_.Requests("/download/"), 0);
  EXPECT_EQ(crypto::Sha256Hex(testing::ReadFile(Exe())), original_);
}

TEST_F(SelfUpdateE2E, UpToDateAndUnreachableSources) {
  forge_.SetReleases(nlohmann::json::array());
  auto r = Update({"update", "-check"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "keldra 1.0.0 is up to date (stable channel; latest: unknown)\n");

  forge_.SetReleases({forge_.PublishRelease("v1.0.0", "same", key_)});
  // A further argument before --check asks for the whole update: there is nothing to do.
  r = Update({"update", "now", "--check"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "keldra 1.0.0 is up to date (stable channel; latest: v1.0.0)\n");

  forge_.SetFault("/repos/", testing::ForgeFault::kHTML);
  r = Update({"update", "--check"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "update check failed: no release source answered: github releases: the answer is not "
            "a JSON list of releases\n");
  EXPECT_EQ(crypto::Sha256Hex(testing::ReadFile(Exe())), original_);
}

// "Update now" in the dashboard of a native server: each failure answers with its reason and
// the log keeps it; an install is logged with the version put in place and the restart owed.
TEST_F(SelfUpdateE2E, UpdateNowAnswersWhyItFailedAndTheLogSaysWhatWasInstalled) {
  fs::create_directories(dir_.Join("data"));
  const int port = testing::FreePort();
  testing::ProcessOptions o;
  o.working_dir = dir_.Path();
  o.env = {{"KELDRA_BUILD_VERSION", "1.0.0"},
           {"KELDRA_ENV_FILE", dir_.Join("none.env")},
           {"KELDRA_DATA_DIR", dir_.Join("data")},
           {"KELDRA_TEST_UPDATE_ROOT", dir_.Join("root")},
           {"KELDRA_UPDATE_MIRROR", "off"},
           {"KELDRA_UPDATE_API_URL", forge_.URL()},
           {"KELDRA_REPO", "acme/keldra"},
           {"KELDRA_UPDATE_SIGNING_KEY", key_.public_base64},
           {"ADDR", "127.0.0.1:" + std::to_string(port)},
           {"KELDRA_TLS", "off"},
           // Not under systemd, whatever runs the tests: the restart is left to the administrator.
           {"INVOCATION_ID", ""},
           {"JWT_SECRET", "e2e-access-secret-0123456789abcdef"},
           {"REFRESH_SECRET", "e2e-refresh-secret-0123456789abcdef"}};
  // The server runs from the copy, so an install replaces the copy and nothing of the build.
  testing::Process server(Exe(), o);
  ASSERT_TRUE(server.WaitForOutput("Starting server", 30s)) << server.ErrSoFar();
  e2e::Browser admin(port);
  ASSERT_TRUE(Eventually(
      [&] {
        return admin
                   .Post("/api/v1/auth/register",
                         R"({"email":"admin@example.com","password":"adminpass1"})")
                   .status == 200;
      },
      30s))
      << server.ErrSoFar();

  const std::string next = "#!/bin/sh\necho \"keldra 2.0.0\"\n";
  forge_.SetReleases({forge_.PublishRelease("v2.0.0", next, key_)});
  const std::string archive = ArchiveName("v2.0.0");
  const testing::ReleaseKey stranger = testing::NewReleaseKey();
  const std::string wrong_sum = std::string(64, 'b') + "  " + archive + "\n";
  // The sources' failure is a gateway's (502), never the server's own.
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string reason;  // how the answer's error text starts
    int status = 500;
    std::string code = "update_failed";
  } cases[] = {
      {"the release source is down",
       [&] { forge_.SetFault("/repos/", testing::ForgeFault::kServerError); },
       "no release source answered: github releases API returned 500 Internal Server Error", 502,
       "release_source_unavailable"},
      {"a checksum list signed by another key",
       [&] {
         forge_.SetFault("/repos/", testing::ForgeFault::kNone);
         forge_.SetAsset("SHA256SUMS", wrong_sum);
         forge_.SetAsset("SHA256SUMS.sig", stranger.Sign(wrong_sum));
       },
       "SHA256SUMS is not signed by the release key; the release is not installed"},
      {"a checksum that does not match the archive",
       [&] {
         forge_.SetAsset("SHA256SUMS", wrong_sum);
         forge_.SetAsset("SHA256SUMS.sig", key_.Sign(wrong_sum));
       },
       "checksum mismatch for " + archive},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    e2e::Reply r = admin.Post("/api/v1/settings/update-now", "{}");
    EXPECT_EQ(r.status, c.status) << r.body;
    const nlohmann::json body = e2e::Body(r);
    EXPECT_EQ(body.value("code", ""), c.code) << r.body;
    EXPECT_TRUE(body.value("error", "").starts_with(c.reason)) << r.body;
    EXPECT_TRUE(server.WaitForOutput(c.reason, 10s)) << "the log says why: " << server.ErrSoFar();
    EXPECT_EQ(crypto::Sha256Hex(testing::ReadFile(Exe())), original_) << "nothing replaced";
  }
  EXPECT_TRUE(server.WaitForOutput("update: update now failed", 10s));

  forge_.PublishRelease("v2.0.0", next, key_);
  e2e::Reply done = admin.Post("/api/v1/settings/update-now", "{}");
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(e2e::Body(done)["data"]["message"],
            "Updated 1.0.0 \u2192 v2.0.0. Restart keldra to run the new version.");
  EXPECT_TRUE(server.WaitForOutput("update: release installed", 10s)) << server.ErrSoFar();
  EXPECT_TRUE(server.WaitForOutput("needed: restart keldra", 10s)) << server.ErrSoFar();
  EXPECT_EQ(crypto::Sha256Hex(testing::ReadFile(Exe() + ".old")), original_);
  EXPECT_EQ(testing::ReadFile(Exe()), next);

  // A mirror that does not finish sending the release: "Update now" answers that the
  // installation goes on (not 503 at the write deadline while it does), the version says so for
  // the dashboard to follow, and a second press meanwhile downloads nothing beside it.
  forge_.SetFault("/download/", testing::ForgeFault::kHang);
  admin.SetReplyWait(90s);
  e2e::Reply slow = admin.Post("/api/v1/settings/update-now", "{}");
  EXPECT_EQ(slow.status, 202) << slow.body;
  EXPECT_EQ(e2e::Body(slow)["data"].value("running", false), true) << slow.body;
  const int downloads = forge_.Requests("/download/");
  EXPECT_EQ(e2e::Body(admin.Get("/api/v1/version"))["data"].value("update_running", false), true);
  e2e::Reply again = admin.Post("/api/v1/settings/update-now", "{}");
  EXPECT_EQ(again.status, 409) << again.body;
  EXPECT_EQ(e2e::Body(again).value("code", ""), "update_running") << again.body;
  EXPECT_EQ(forge_.Requests("/download/"), downloads);
  server.Stop();
}

testing::ProcessResult Command(std::vector<std::string> args, std::string stdin_data = {},
                               std::map<std::string, std::string> env = {}) {
  testing::ProcessOptions o;
  o.args = std::move(args);
  o.stdin_data = std::move(stdin_data);
  o.env = std::move(env);
  o.timeout = std::chrono::minutes(4);
  return testing::RunProcess(testing::KeldraBinary(), o);
}

TEST(WaitCommandE2E, GivesUpOnWhatIsNotAServer) {
  testing::LoopbackServer html([](http::Request&, http::Response& resp) {
    resp.SetText(200, "<html>login</html>", "text/html");
  });
  testing::LoopbackServer failing(
      [](http::Request&, http::Response& resp) { resp.SetJSON(500, R"({"status":"broken"})"); });
  const std::string closed = std::to_string(testing::FreePort());
  struct Case {
    std::string port, reason;
  } cases[] = {{closed, ""},
               {std::to_string(html.Port()), "/health: the answer is not JSON"},
               {std::to_string(failing.Port()), "/health: HTTP 500"}};
  for (const Case& c : cases) {
    auto r = Command({"wait", "--port", c.port, "-timeout=1s"});
    EXPECT_EQ(r.status, 1) << c.port << r.out;
    EXPECT_TRUE(r.out.starts_with("Waiting for keldra on port " + c.port +
                                  "...\nkeldra did not answer within 1s: " + c.reason))
        << r.out;
  }
  auto bad = Command({"wait", "--bogus"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_TRUE(bad.err.starts_with("flag provided but not defined: -bogus\nUsage of wait:"))
      << bad.err;
  EXPECT_EQ(Command({"wait", "-h"}).status, 0);
}

TEST(JoinCommandE2E, AFreshServerJoinsARunningClusterFromTheCommandLine) {
  Node a;
  a.Start({{"JWT_SECRET", "node-a-access-secret-0123456789abcdef"},
           {"REFRESH_SECRET", "node-a-refresh-secret-0123456789abcdef"},
           {"RAFT_ENABLED", "true"},
           {"RAFT_CLUSTER_ID", "c1"},
           {"RAFT_NODE_ID", "a"},
           {"RAFT_BIND_ADDR", "127.0.0.1:" + std::to_string(testing::FreePort())},
           {"RAFT_BOOTSTRAP", "true"}});
  Browser admin(a.port);
  ASSERT_EQ(
      admin
          .Post("/api/v1/auth/register", R"({"email":"admin@example.com","password":"adminpass1"})")
          .status,
      200);
  auto token =
      Body(admin.Post("/api/v1/raft/join-token", R"({"ttl_minutes":30})")).value("token", "");
  ASSERT_FALSE(token.empty());

  Node b;
  b.Start(
      {{"KELDRA_RAFT_PORT", std::to_string(testing::FreePort())}, {"KELDRA_IPV4", "127.0.0.1"}});
  const std::string port = std::to_string(b.port);

  // Refused before anything is sent.
  auto r = Command({"join", "--url", "node:8080", "--key", "k", "--port", port});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "ERROR: --url must start with http:// or https:// (got \"node:8080\")\n");
  r = Command({"join", "--url", a.URL()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "ERROR: both --url and --key are required\n");
  // A wrong key: the cluster refuses, the node stays fresh.
  r = Command({"join", "--url", a.URL(), "--key", std::string(64, '0'), "--port", port});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("ERROR: the cluster refused the join (HTTP 502): "), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\nToken expired or already used? Issue a new one under Admin -> Nodes.\n"),
            std::string::npos);

  // The key comes on standard input, so it never stands in the process list.
  const std::string log = b.dir.Join("join.log");
  r = Command({"join", "--url", a.URL() + "/", "--key", "-", "--port", port, "--node-id", "b",
               "--timeout", "3m", "--log", log},
              token + "\n");
  ASSERT_EQ(r.status, 0) << r.out << b.proc->ErrSoFar();
  EXPECT_TRUE(r.out.starts_with("Waiting for keldra on port " + port +
                                "...\nJoining the cluster at " + a.URL() + "...\nJoin accepted.\n"))
      << r.out;
  EXPECT_TRUE(r.out.ends_with("In sync with the cluster as b.\n")) << r.out;
  EXPECT_TRUE(testing::ReadFile(log).ends_with(r.out)) << "the log holds the same lines";

  // Replicated: the administrator's account signs in on the new node.
  EXPECT_TRUE(Eventually(
      [&] {
        Browser on_b(b.port);
        return on_b.Post("/api/v1/auth/login",
                         R"({"email":"admin@example.com","password":"adminpass1"})")
                   .status == 200;
      },
      60s));
  r = Command({"join", "--url", a.URL(), "--key", token, "--port", port});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.out.ends_with("This node is already part of a cluster - nothing to do.\n"))
      << r.out;
  r = Command({"wait", "--port", port}, {}, {{"ADDR", ":1"}});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Waiting for keldra on port " + port +
                       "...\nkeldra is running: http://localhost:" + port + "\n");
}

}  // namespace
}  // namespace keldra::e2e

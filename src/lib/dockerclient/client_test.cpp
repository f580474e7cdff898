/*
 * Runs the client against a fake Docker daemon that serves one prepared container, and checks both
 * the parsed results and the errors. The fixture builds the engine and the client for each test,
 * and the tests then change the engine's answers through its setters: older versions, cut streams,
 * failures and delays. The last tests need no engine, as they cover address checks and a socket
 * that does not exist.
 */
#include "lib/dockerclient/client.h"

#include <gtest/gtest.h>

#include "testing/fake_docker.h"

namespace keldra::dockerclient {
namespace {

using testing::FakeContainer;
using testing::FakeDockerEngine;

// client_ is declared after engine_, so it is destroyed first and does not outlive the daemon it
// talks to.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FakeContainer c;
    c.id = testing::FakeContainerID(1);
    c.names = {"/shop-web-1"};
    c.labels = {{"com.docker.compose.project", "shop"}};
    // The same port published on IPv4 and IPv6 gives two entries, and the listing test expects
    // both to be kept.
    c.ports = {{80, 8080, "tcp", "0.0.0.0"}, {80, 8080, "tcp", "::"}};
    c.mounts = {{"volume", "data", "/var/lib/docker/volumes/data/_data", "/data", true}};
    c.size_rw = 10;
    c.size_root_fs = 100;
    c.env = {"SECRET=x"};
    c.nano_cpus = 2'000'000'000;
    c.logs = {{1, "out one\n"}, {2, "err two\n"}, {1, "out three\n"}};
    c.files = {{"/etc/nginx/conf.d/a.conf", "server {}\n"}};
    engine_.AddContainer(c);
    // Creating the client sends nothing, so a test that does not ping explicitly also exercises
    // the negotiation on first use.
    auto cl = Client::New({.Host = engine_.Host()});
    ASSERT_TRUE(cl) << cl.error().Message();
    client_ = std::move(*cl);
  }

  FakeDockerEngine engine_;
  std::unique_ptr<Client> client_;
  Context ctx_ = Context::Background();
};

TEST_F(ClientTest, NegotiatesDownToAnOlderDaemonButNeverAboveItsOwn) {
  engine_.SetAPIVersion("1.41");
  ASSERT_TRUE(client_->Ping(ctx_));
  EXPECT_EQ(client_->APIVersion(), "1.41");
  ASSERT_TRUE(client_->ListContainers(ctx_, true, false));
  EXPECT_EQ(engine_.Requests("/containers/json"), 1);

  // The same client pings again, which shows that a later ping replaces the settled 1.41, and that
  // 1.45 is capped at the client's own maximum.
  engine_.SetAPIVersion("1.45");
  ASSERT_TRUE(client_->Ping(ctx_));
  EXPECT_EQ(client_->APIVersion(), kMaxAPIVersion);
}

TEST_F(ClientTest, ListsWithAndWithoutSizesAndInspects) {
  auto plain = client_->ListContainers(ctx_, true, false);
  ASSERT_TRUE(plain) << plain.error().Message();
  ASSERT_EQ(plain->size(), 1u);
  const auto& c = plain->front();
  EXPECT_EQ(c.Names, std::vector<std::string>{"/shop-web-1"});
  EXPECT_EQ(c.Labels.at("com.docker.compose.project"), "shop");
  ASSERT_EQ(c.Ports.size(), 2u);
  EXPECT_EQ(c.Ports[0].PublicPort, 8080);
  // The container has a size of 10, but sizes were not requested, so the field stays at its
  // default.
  EXPECT_EQ(c.SizeRw, 0);
  auto sized = client_->ListContainers(ctx_, true, true);
  ASSERT_TRUE(sized);
  EXPECT_EQ(sized->front().SizeRw, 10);
  EXPECT_EQ(sized->front().SizeRootFs, 100);

  auto in = client_->InspectContainer(ctx_, c.ID);
  ASSERT_TRUE(in) << in.error().Message();
  EXPECT_EQ(in->NanoCPUs, 2'000'000'000);
  EXPECT_EQ(in->ConfigImage, "nginx:1.25");
  EXPECT_EQ(in->FinishedAt, "0001-01-01T00:00:00Z");
  ASSERT_EQ(in->Mounts.size(), 1u);
  EXPECT_EQ(in->Mounts[0].Name, "data");

  auto missing = client_->InspectContainer(ctx_, "nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(kErrNotFound));
  // The slashes fail ValidID, so this is refused before any request is built.
  EXPECT_FALSE(client_->InspectContainer(ctx_, "../../_ping"));
}

TEST_F(ClientTest, LogsDemultiplexAndTruncatedFramesKeepWhatWasRead) {
  auto id = testing::FakeContainerID(1);
  // Tail "2" drops the first of the three log lines. The expected text has the error line before
  // the output line, as both streams are merged in their original order.
  auto raw = client_->ContainerLogs(ctx_, id, {.Tail = "2"});
  ASSERT_TRUE(raw);
  std::string text;
  ASSERT_TRUE(Demultiplex(*raw, text));
  EXPECT_EQ(text,
            "2026-12-14T10:00:00.000000000Z err two\n2026-12-14T10:00:00.000000000Z out three\n");

  engine_.TruncateLogFrames(true);
  raw = client_->ContainerLogs(ctx_, id, {.Timestamps = false});
  ASSERT_TRUE(raw);
  text.clear();
  EXPECT_FALSE(Demultiplex(*raw, text));
  // "cut" is the part of the last frame that did arrive; it has to be in the output even though
  // the call failed.
  EXPECT_EQ(text, "out one\nerr two\nout three\ncut");
}

TEST_F(ClientTest, DiskUsageArchiveAndImages) {
  engine_.SetVolumes({{"data", 4096}, {"pending", -1}});
  auto vols = client_->DiskUsageVolumes(ctx_);
  ASSERT_TRUE(vols);
  ASSERT_EQ(vols->size(), 2u);
  EXPECT_EQ((*vols)[0].Size, 4096);
  // The unknown size must come through as -1 and not as 0, which would look like an empty volume.
  EXPECT_EQ((*vols)[1].Size, -1);

  auto tar = client_->CopyFromContainer(ctx_, testing::FakeContainerID(1), "/etc/nginx/conf.d");
  ASSERT_TRUE(tar) << tar.error().Message();
  // A tar header begins with the entry's name, so the first 11 bytes show that names start at the
  // copied directory and not at the root.
  EXPECT_EQ(tar->substr(0, 11), "conf.d/a.co");
  EXPECT_NE(tar->find("server {}"), std::string::npos);

  engine_.SetImageDigests("sha256:abc", {"nginx@sha256:def"});
  auto digests = client_->ImageRepoDigests(ctx_, "sha256:abc");
  ASSERT_TRUE(digests);
  EXPECT_EQ(*digests, std::vector<std::string>{"nginx@sha256:def"});
  engine_.SetDistributionDigest("ghcr.io/team/app:1.2", "sha256:123");
  // The reference has slashes and a colon, which must survive the encoding for the lookup to
  // match.
  auto d = client_->DistributionDigest(ctx_, "ghcr.io/team/app:1.2");
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_EQ(*d, "sha256:123");
}

TEST_F(ClientTest, FaultsBecomeErrors) {
  engine_.FailWith500("/containers/json");
  auto r = client_->ListContainers(ctx_, true, false);
  ASSERT_FALSE(r);
  // The prefix comes from DaemonError and the rest from the fake's own message.
  EXPECT_EQ(r.error().Message(), "Error response from daemon: fake daemon failure");
  engine_.FailWith500("");

  engine_.TruncateBodies("/containers/json");
  EXPECT_FALSE(client_->ListContainers(ctx_, true, false));
  engine_.TruncateBodies("");

  engine_.Delay("/containers/", std::chrono::milliseconds(3000));
  // A 200 ms deadline against a 3 s delay. The error has to be the context's own, which depends on
  // Raw asking the context after the failed request.
  auto [ctx, cancel] = WithTimeout(ctx_, std::chrono::milliseconds(200));
  auto slow = client_->InspectContainer(ctx, testing::FakeContainerID(1));
  ASSERT_FALSE(slow);
  EXPECT_TRUE(slow.error().Is(kErrDeadlineExceeded));
  engine_.Delay("", {});

  // Comes last, since the other checks need a running engine.
  engine_.Stop();
  EXPECT_FALSE(client_->Ping(ctx_));
}

TEST(ClientOptionsTest, AddressesAndTLS) {
  // Passes on a machine without Docker, because New does not connect, and a configured version is
  // returned without a ping.
  auto c = Client::New({.APIVersion = "1.40"});
  ASSERT_TRUE(c);
  EXPECT_EQ((*c)->DaemonHost(), kDefaultHost);
  EXPECT_EQ((*c)->APIVersion(), "1.40");
  EXPECT_FALSE(Client::New({.Host = "ssh://me@host"}));
  EXPECT_TRUE(Client::New({.Host = "tcp://127.0.0.1:2375"}));
  // The address alone is accepted just above, so the refusal here is due to TLS.
  auto tls = Client::New({.Host = "tcp://127.0.0.1:2375", .TLS = true});
  ASSERT_FALSE(tls);
  EXPECT_EQ(tls.error().Message(), "docker: TLS daemon connections are not supported");
}

TEST(ClientOptionsTest, ASocketThatIsNotThereFailsNamingIt) {
  auto c = Client::New({.Host = "unix:///nonexistent/keldra-test/docker.sock"});
  ASSERT_TRUE(c);
  auto ping = (*c)->Ping(Context::Background());
  ASSERT_FALSE(ping);
  // The exact text shows that the answer comes from the socket check in Raw, before the HTTP
  // client is involved.
  EXPECT_EQ(ping.error().Message(),
            "docker: cannot reach /nonexistent/keldra-test/docker.sock: No such file or directory");
}

}  // namespace
}  // namespace keldra::dockerclient

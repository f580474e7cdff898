/*
 * Runs the collector against a fake Docker engine and checks the metric it returns, the requests
 * it sent and the lines it logged. The fixture fills the engine with four containers before each
 * test, and the tests then alter, delay, fail or stop the engine between collections. Statistics
 * and reuse depend on the collection before, so those tests keep one collector for their whole
 * length. The tests at the end call the stack merging and time helpers directly, without an
 * engine.
 */
#include "metrics/docker/collector.h"

#include <gtest/gtest.h>

#include <atomic>

#include <thread>

#include "testing/fake_docker.h"

namespace keldra::metrics::docker {
namespace {

using namespace std::chrono_literals;
using testing::FakeContainer;
using testing::FakeContainerID;
using testing::FakeDockerEngine;

// Keeps every line the logger writes.
class Lines final : public log::Sink {
 public:
  // Locked because the collector also works in the background, so a line may come from a thread
  // other than the test's.
  void Write(log::Level, std::string_view line) override {
    std::lock_guard lock(mu_);
    text_ += std::string(line) + "\n";
  }
  // Gives a copy taken under the lock, so the caller can search it while more lines arrive.
  std::string Text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

// The sink is shared, so the test can go on reading it after the logger has moved into the
// collector.
log::Logger DebugLogger(std::shared_ptr<Lines> lines) {
  log::Logger l(log::Options{.level = log::Level::kDebug, .to_stderr = false});
  l.AddSink(std::move(lines));
  return l;
}

// The pointer leads into `m` and is good only as long as that metric lives. Stacks is dereferenced
// unchecked, so a metric whose listing failed, where it is null, must not be passed.
const DockerContainer* Find(const DockerMetric& m, std::string_view name) {
  for (const auto& s : *m.Stacks) {
    for (const auto& c : s.Containers) {
      if (c.Name == name) return &c;
    }
  }
  return nullptr;
}

class CollectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FakeContainer web;
    web.id = FakeContainerID(1);
    web.names = {"/shop-web-1"};
    // Not a proxy image: proxy discovery inspects proxies on its own, which would blur the
    // counts of the detail inspections below.
    web.image = "shop/web:1.0";
    web.labels = {{"com.docker.compose.project", "shop"},
                  {"com.docker.compose.service", "web"},
                  {"com.docker.compose.project.config_files", "/srv/shop/compose.yml"}};
    // The first two entries are one published port bound on IPv4 and IPv6, which the collector
    // must fold into one; the third is not published.
    web.ports = {{80, 8080, "tcp", "0.0.0.0"}, {80, 8080, "tcp", "::"}, {443, 0, "tcp", ""}};
    web.mounts = {
        {"volume", "shop_data", "/var/lib/docker/volumes/shop_data/_data", "/data", true}};
    web.env = {"DB_PASSWORD=hunter2"};
    // 2,000,000,000 billionths of a processor are a limit of 2 processors.
    web.nano_cpus = 2'000'000'000;
    web.cpu_total = 5'000'000'000;
    web.system_cpu = 100'000'000'000;
    web.memory_usage = 256;
    web.memory_limit = 1024;
    // Traffic is summed over the interfaces: 100 + 1 = 101 received and 10 + 2 = 12 sent.
    web.networks = {{"eth0", {100, 10}}, {"eth1", {1, 2}}};
    web.blkio = {{"read", 4096}, {"write", 512}, {"Read", 7}};
    web.size_rw = 1000;
    web.size_root_fs = 200000;
    engine_.AddContainer(web);

    FakeContainer db;
    db.id = FakeContainerID(2);
    db.names = {"/shop-db-1"};
    db.image = "postgres:16";
    db.state = "exited";
    db.status = "Exited (0) 2 hours ago";
    // Carries a fraction and an offset of its own: the metric must drop the first and keep the
    // second.
    db.finished_at = "2026-12-13T08:00:00.5+02:00";
    db.labels = {{"com.docker.compose.project", "shop"}, {"com.docker.compose.service", "db"}};
    // The other way to state a limit: a quota of 50000 in a period of 100000 is half a processor.
    db.cpu_quota = 50000;
    db.cpu_period = 100000;
    engine_.AddContainer(db);

    // No compose labels and no processor limit: it forms a stack under its own name, and its share
    // of the limit equals its plain CPU percentage.
    FakeContainer lone;
    lone.id = FakeContainerID(3);
    lone.names = {"/nginx"};
    lone.cpu_total = 1;
    lone.system_cpu = 1;
    engine_.AddContainer(lone);

    // Without a name it appears as "unknown", both as container and as stack.
    FakeContainer nameless;
    nameless.id = FakeContainerID(4);
    nameless.names = {};
    nameless.stats_body = "{not json";
    engine_.AddContainer(nameless);
    // Matched by volume name to the mount of the web container, whose size becomes 8192.
    engine_.SetVolumes({{"shop_data", 8192}});
  }

  std::unique_ptr<DockerMetricsCollector> New(log::Logger logger = Quiet()) {
    // Copied into the lambda, so opening a client later does not reach back into the fixture. The
    // fixed count of 8 processors keeps the percentages the same on every machine.
    std::string host = engine_.Host();
    return NewDockerCollector(std::move(logger), {}, {},
                              {.processors = 8, .open_client = [host] {
                                 return dockerclient::Client::New({.Host = host});
                               }});
  }

  static log::Logger Quiet() {
    return log::Logger(log::Options{.level = log::Level::kError, .to_stderr = false});
  }

  // Sizes arrive from a background listing; collect until they show.
  DockerMetric CollectUntilSized(DockerMetricsCollector& c) {
    // Gives up after 200 rounds with 20 ms between them, about 4 s of waiting.
    for (int i = 0; i < 200; ++i) {
      auto m = c.CollectDockerMetrics(ctx_);
      const DockerContainer* web = Find(*m, "shop-web-1");
      // Container sizes and volume sizes come from two different requests, so both must have
      // arrived before the metric is handed out.
      if (web && web->SizeRw != 0 && !web->Mounts.empty() && web->Mounts[0].Size != 0) return *m;
      std::this_thread::sleep_for(20ms);
    }
    ADD_FAILURE() << "sizes never arrived";
    return {};
  }

  FakeDockerEngine engine_;
  Context ctx_ = Context::Background();
};

TEST_F(CollectorTest, FirstCollectionReadsTheWholeInventory) {
  auto lines = std::make_shared<Lines>();
  auto c = New(DebugLogger(lines));
  auto m = c->CollectDockerMetrics(ctx_);
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->DockerAvailable);
  EXPECT_EQ(m->Error, "");
  EXPECT_EQ(m->TotalContainers, 4);
  EXPECT_EQ(m->RunningContainers, 3);
  std::vector<std::string> stacks;
  for (const auto& s : *m->Stacks) stacks.push_back(s.Name);
  EXPECT_EQ(stacks, (std::vector<std::string>{"nginx", "shop", "unknown"}));

  const DockerContainer* web = Find(*m, "shop-web-1");
  ASSERT_NE(web, nullptr);
  EXPECT_EQ(web->ID, FakeContainerID(1).substr(0, 12));
  EXPECT_EQ(web->Project, "shop");
  EXPECT_EQ(web->Service, "web");
  EXPECT_EQ(web->ComposeConfigFiles, "/srv/shop/compose.yml");
  EXPECT_EQ(web->ConfigImage, "shop/web:1.0");
  ASSERT_TRUE(web->Ports);
  ASSERT_EQ(web->Ports->size(), 2u) << "one entry for the IPv4 and IPv6 bindings";
  EXPECT_EQ((*web->Ports)[0].IP, "0.0.0.0");
  EXPECT_EQ((*web->Ports)[1].IP, "") << "an unpublished port has no address";
  // SetUp gives no creation time, so this is the one the fake engine fills in by itself.
  EXPECT_EQ(web->Created, "2025-12-06T05:46:40Z");
  EXPECT_EQ(web->FinishedAt, "");
  EXPECT_EQ(web->Stats.CPUPercent, 0) << "no previous sample yet";
  EXPECT_EQ(web->Stats.CPULimit, 2);
  EXPECT_EQ(web->Stats.NetworkRx, 101u);
  EXPECT_EQ(web->Stats.NetworkTx, 12u);
  EXPECT_EQ(web->Stats.BlockRead, 4096u) << "only the lower-case operation counts";
  EXPECT_EQ(web->Stats.BlockWrite, 512u);
  EXPECT_EQ(web->Stats.MemoryPercent, 25);
  EXPECT_GE(engine_.Requests("/containers/json?size=0"), 1) << "the cycle never asks for sizes";

  const DockerContainer* db = Find(*m, "shop-db-1");
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(db->Stats.CPULimit, 0.5) << "an exited container keeps its limit";
  EXPECT_EQ(db->Stats.MemoryUsage, 0u);
  EXPECT_EQ(db->FinishedAt, "2026-12-13T08:00:00+02:00");

  const DockerContainer* nameless = Find(*m, "unknown");
  ASSERT_NE(nameless, nullptr);
  EXPECT_EQ(nameless->Stats, DockerStats{}) << "unreadable statistics give zeros";

  std::string log = lines->Text();
  // Shows that the details were logged at all; without it the two checks for absent text below
  // would prove nothing.
  EXPECT_NE(log.find("Container JSON details"), std::string::npos);
  EXPECT_EQ(log.find("hunter2"), std::string::npos) << "the environment is never logged";
  EXPECT_EQ(log.find("DB_PASSWORD"), std::string::npos);
}

TEST_F(CollectorTest, SecondCollectionComputesCPUFromTheStoredSample) {
  auto c = New();
  // Only stores the first sample, as a percentage needs the difference between two.
  ASSERT_TRUE(c->CollectDockerMetrics(ctx_));
  // One of eight processors busy for the whole interval.
  engine_.Update(FakeContainerID(1), [](FakeContainer& f) {
    f.cpu_total += 1'000'000'000;
    f.system_cpu += 8'000'000'000;
  });
  engine_.Update(FakeContainerID(3), [](FakeContainer& f) {
    f.cpu_total += 1'000'000'000;
    f.system_cpu += 8'000'000'000;
  });
  std::this_thread::sleep_for(5ms);
  auto m = c->CollectDockerMetrics(ctx_);
  ASSERT_TRUE(m);
  const DockerContainer* web = Find(*m, "shop-web-1");
  // 1 of 8 billion ns is 12.5 % of the machine. That is one whole processor out of eight, and so
  // 50 % of the limit of 2.
  EXPECT_DOUBLE_EQ(web->Stats.CPUPercent, 12.5);
  EXPECT_DOUBLE_EQ(web->Stats.CPULimit, 2);
  EXPECT_DOUBLE_EQ(web->Stats.CPUPercentOfLimit, 50);
  const DockerContainer* lone = Find(*m, "nginx");
  EXPECT_DOUBLE_EQ(lone->Stats.CPUPercent, 12.5);
  EXPECT_DOUBLE_EQ(lone->Stats.CPUPercentOfLimit, 12.5);
}

TEST_F(CollectorTest, InspectionsAreReusedAndSizesComeFromOneBackgroundListing) {
  auto c = New();
  auto m = CollectUntilSized(*c);
  const DockerContainer* web = Find(m, "shop-web-1");
  ASSERT_NE(web, nullptr);
  EXPECT_EQ(web->SizeRw, 1000);
  EXPECT_EQ(web->SizeRootFs, 200000);
  EXPECT_EQ(web->Mounts[0].Size, 8192);
  // Exactly one, although the loop above may have collected many times: a collection must not
  // start a new listing of sizes each time.
  EXPECT_EQ(engine_.Requests("/containers/json?size=1"), 1);
  EXPECT_EQ(engine_.Requests("/system/df"), 1);
  const std::string inspect = "/containers/" + FakeContainerID(1) + "/json";
  EXPECT_EQ(engine_.Requests(inspect), 1) << "reused while state and creation time hold";

  // The state is part of what decides whether a stored inspection still holds, so this change
  // alone must cause a second request.
  engine_.Update(FakeContainerID(1), [](FakeContainer& f) { f.state = "restarting"; });
  ASSERT_TRUE(c->CollectDockerMetrics(ctx_));
  EXPECT_EQ(engine_.Requests(inspect), 2) << "a new state is inspected anew";

  // A container that is gone drops out; the others stay.
  engine_.RemoveContainer(FakeContainerID(2));
  auto after = c->CollectDockerMetrics(ctx_);
  EXPECT_EQ(after->TotalContainers, 3);
  EXPECT_EQ(Find(*after, "shop-db-1"), nullptr);
}

TEST_F(CollectorTest, FailuresAreReportedInsideTheMetric) {
  auto c = New();
  // Only the listing fails while the ping still answers, so the daemon counts as available, and
  // the error and the null stacks tell of the failure.
  engine_.FailWith500("/containers/json");
  auto m = c->CollectDockerMetrics(ctx_);
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->DockerAvailable);
  EXPECT_FALSE(m->Stacks);
  EXPECT_EQ(m->Error, "Failed to list containers: Error response from daemon: fake daemon failure");
  engine_.FailWith500("");

  // An inspection slower than a container's budget leaves the listing's facts.
  engine_.Delay("/containers/" + FakeContainerID(2) + "/json", 6s);
  m = c->CollectDockerMetrics(ctx_);
  const DockerContainer* db = Find(*m, "shop-db-1");
  ASSERT_NE(db, nullptr);
  // The creation time is known from the listing, while the limit and the configured image come
  // from the inspection and stay empty.
  EXPECT_EQ(db->Created, "2025-12-06T05:46:40Z");
  EXPECT_EQ(db->Stats.CPULimit, 0);
  EXPECT_EQ(db->ConfigImage, "");
  engine_.Delay("", {});

  engine_.Stop();
  // A new collector, so that opening its client already meets the stopped daemon.
  m = New()->CollectDockerMetrics(ctx_);
  ASSERT_TRUE(m);
  // Comparing the whole text also pins the order of the keys and that missing stacks are written
  // as null, not as an empty list.
  EXPECT_EQ(
      nlohmann::ordered_json(*m).dump(),
      R"({"stacks":null,"total_containers":0,"running_containers":0,)"
      R"("docker_available":false,"error":"Cannot reach Docker daemon. Start Docker or set DOCKER_HOST."})");
}

// A daemon that stays away is said once when it goes, then every ten minutes, however often
// the cycle runs; coming back and going again is said at once.
TEST_F(CollectorTest, AnUnreachableDaemonIsLoggedWhenItGoesThenRarely) {
  auto lines = std::make_shared<Lines>();
  std::atomic<std::int64_t> seconds{0};
  std::string host = engine_.Host();
  auto c = NewDockerCollector(
      DebugLogger(lines), {}, {},
      {.processors = 8,
       .open_client = [host] { return dockerclient::Client::New({.Host = host}); },
       .now =
           [&seconds] {
             return std::chrono::steady_clock::time_point(std::chrono::seconds(seconds.load()));
           }});
  // Sets the clock before collecting. A failed ASSERT_TRUE leaves only this lambda, not the test
  // around it.
  auto collect_at = [&](std::int64_t at) {
    seconds = at;
    ASSERT_TRUE(c->CollectDockerMetrics(ctx_));
  };
  auto count = [&](std::string_view text) {
    std::string all = lines->Text();
    int n = 0;
    for (auto at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
    return n;
  };
  const std::string_view gone = "Docker daemon not reachable";
  collect_at(0);
  EXPECT_EQ(count("Docker API reachable"), 1);

  engine_.FailWith500("/_ping");
  // Steps of 6 s exceed the 5 s for which a reachability answer is reused, so each of these 99
  // cycles asks the daemon again.
  for (std::int64_t t = 6; t < 600; t += 6) collect_at(t);  // a cycle every few seconds
  EXPECT_EQ(count(gone), 1);
  // The loss was first logged at 6 s, so 606 s is the first moment at which it is due again.
  collect_at(6 + 600);
  EXPECT_EQ(count(gone), 2) << "ten minutes later it is said again";

  engine_.FailWith500("");
  collect_at(620);
  EXPECT_EQ(count("Docker API reachable"), 2);
  engine_.FailWith500("/_ping");
  // Only 20 s after the last such line, so a third one shows that coming back ended the ten-minute
  // silence.
  collect_at(626);
  EXPECT_EQ(count(gone), 3) << "going away again is news";
}

TEST_F(CollectorTest, LogsFindRecreatedContainersAndSplitStreams) {
  engine_.Update(FakeContainerID(1), [](FakeContainer& f) {
    // Docker numbers the streams of a log: 1 is standard output, 2 is standard error.
    f.logs = {{1, "out\n"}, {2, "err\n"}};
  });
  auto c = New();
  std::string out;
  // The ID stands for a container since replaced, so the search must fall back to project and
  // service, which lead to shop-web-1.
  ContainerLogRef ref{.ID = "0123456789ab", .Project = "shop", .Service = "web"};
  ASSERT_TRUE(c->GetContainerLogs(ctx_, ref, 0, out));
  // Both streams end up in one text in the order of their frames, without the frame headers.
  EXPECT_EQ(out, "2026-12-14T10:00:00.000000000Z out\n2026-12-14T10:00:00.000000000Z err\n");

  engine_.TruncateLogFrames(true);
  auto st = c->GetContainerLogs(ctx_, ref, 5, out);
  EXPECT_FALSE(st);
  EXPECT_NE(out.find("err\n"), std::string::npos) << "what was read is kept";

  // A reference that matches no container is an error, not an empty log.
  EXPECT_FALSE(c->GetContainerLogs(ctx_, {.Name = "nope"}, 10, out));
}

TEST(CollectorHelpersTest, StacksMergeByCommonPrefix) {
  auto stacks = [](std::vector<std::string> names) {
    std::vector<DockerStack> out;
    // Each stack starts with one container, so the number after a merge tells how many stacks went
    // into it.
    for (auto& n : names) out.push_back({.Name = n, .TotalContainers = 1});
    return out;
  };
  auto names = [](const std::vector<DockerStack>& s) {
    std::vector<std::string> out;
    for (const auto& x : s) out.push_back(x.Name + ":" + std::to_string(x.TotalContainers));
    return out;
  };
  // "blog-a-x" and "blog-a" share two tokens and merge under "blog-a"; "blog-b" shares just "blog"
  // with them and is left alone under that name.
  EXPECT_EQ(names(mergeStacksByCommonPrefix(stacks({"blog-b", "blog-a-x", "blog-a"}), true)),
            (std::vector<std::string>{"blog-a:2", "blog:1"}));
  EXPECT_EQ(names(mergeStacksByCommonPrefix(stacks({"app", "app-db"}), true)),
            (std::vector<std::string>{"app:2"}));
  EXPECT_EQ(names(mergeStacksByCommonPrefix(stacks({"web", "db"}), true)),
            (std::vector<std::string>{"db:1", "web:1"}));
  // With grouping off even a full shared prefix merges nothing.
  EXPECT_EQ(names(mergeStacksByCommonPrefix(stacks({"app", "app-db"}), false)),
            (std::vector<std::string>{"app:1", "app-db:1"}));
}

TEST(CollectorHelpersTest, ContainerTimes) {
  EXPECT_EQ(parseContainerCreatedTime("2026-12-01T10:00:00.123456789Z"), "2026-12-01T10:00:00Z");
  EXPECT_EQ(parseContainerCreatedTime("2026-12-01T10:00:00-05:30"), "2026-12-01T10:00:00-05:30");
  // The zero time is what Docker reports for a container that has not finished.
  EXPECT_EQ(parseContainerFinishedTime("0001-01-01T00:00:00Z"), "");
  EXPECT_EQ(parseContainerFinishedTime("garbage"), "");
  // The result is the current time, so only its length can be checked: "2026-12-01T10:00:00Z" has
  // 20 characters.
  EXPECT_EQ(parseContainerCreatedTime("").size(), 20u);
}

}  // namespace
}  // namespace keldra::metrics::docker

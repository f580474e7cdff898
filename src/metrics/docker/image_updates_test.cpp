/*
 * Runs a whole collector against a fake engine and a fake registry and looks at the update fields
 * of the collected container. SetUp describes one container whose local and distribution digests
 * differ; each test may alter the fakes before it creates a collector. CheckedContainer then
 * collects repeatedly until the background result shows up.
 */
#include "metrics/docker/image_updates.h"

#include <gtest/gtest.h>

#include "metrics/docker/collector.h"
#include "testing/eventually.h"
#include "testing/fake_docker.h"
#include "testing/fake_registry.h"

namespace keldra::metrics::docker {
namespace {

using keldra::testing::Eventually;
using keldra::testing::FakeContainer;
using keldra::testing::FakeContainerID;

const std::string kImageID =
    "sha256:2222222222222222222222222222222222222222222222222222222222222222";

class ImageUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The reference carries the fake registry's own host, so it is not resolved to the default
    // hub.
    ref_ = registry_.Host() + "/acme/web:1.25.3";
    registry_.SetTags("acme/web",
                      {"1.25.2", "1.25.4", "1.26.0", "2.0.0", "2.1.0-alpine", "latest"});
    registry_.SetImage("acme/web", "1.25.3",
                       {.labels = {{"org.opencontainers.image.version", "1.25.3-r1"}}});
    engine_.SetImageDigests(kImageID, {registry_.Host() + "/acme/web@sha256:old"});
    // The variable's base WEB equals the last segment of acme/web in upper case, so the local
    // version comes from here.
    engine_.SetImageConfig(kImageID, {ref_}, {}, {"WEB_VERSION=1.25.3"});
    engine_.SetDistributionDigest(ref_, "sha256:new");
    FakeContainer c;
    c.id = FakeContainerID(1);
    c.names = {"/web"};
    c.image = ref_;
    c.image_id = kImageID;
    engine_.AddContainer(c);
  }

  std::unique_ptr<DockerMetricsCollector> NewCollector() {
    Settings s{.daemon = {.Host = engine_.Host()}};
    return NewDockerCollector(
        quiet_, {}, {},
        {.processors = 2,
         .settings = [s] { return s; },
         .registry = {.ca_file = registry_.CAFile(), .timeout = std::chrono::seconds(5)}});
  }

  // The web container of a collection, once the background check has filled it in.
  DockerContainer CheckedContainer(DockerMetricsCollector& collector) {
    DockerContainer web;
    // EXPECT is used because gtest's ASSERT macros cannot return from a function that yields a
    // value.
    EXPECT_TRUE(Eventually([&] {
      auto m = collector.CollectDockerMetrics(ctx_);
      if (!m || !m->Stacks || m->Stacks->empty()) return false;
      web = (*m->Stacks)[0].Containers[0];
      // The version serves as the signal because every test here expects one, even when the
      // registry refuses. The cache stores a result in one piece, so the other fields arrive with
      // it.
      return !web.ImageVersion.empty();
    }));
    return web;
  }

  keldra::testing::FakeRegistry registry_;
  keldra::testing::FakeDockerEngine engine_;
  std::string ref_;
  log::Logger quiet_ = log::Logger(log::Options{.level = log::Level::kFatal, .to_stderr = false});
  Context ctx_ = Context::Background();
};

TEST_F(ImageUpdateTest, ARemoteDigestThatChangedIsAnUpdateWithNewerTags) {
  auto collector = NewCollector();
  DockerContainer web = CheckedContainer(*collector);
  EXPECT_TRUE(web.UpdateChecked);
  EXPECT_TRUE(web.UpdateAvailable);
  EXPECT_EQ(web.LocalDigest, "sha256:old");
  EXPECT_EQ(web.RemoteDigest, "sha256:new");
  EXPECT_EQ(web.ImageVersion, "1.25.3");
  EXPECT_EQ(web.RemoteVersion, "1.25.3-r1");
  // 1.25.4 and 1.26.0 both beat 1.25.3 within major 1, and the higher wins. 2.1.0-alpine is passed
  // over because its suffix differs from the empty one, which leaves 2.0.0.
  EXPECT_EQ(web.NewerVersion, "1.26.0");
  EXPECT_EQ(web.NewerMajorVersion, "2.0.0");

  // Within the hour nothing is asked again.
  int listings = registry_.Requests("/v2/acme/web/tags/list");
  // The count is compared with its own earlier value, so the test does not depend on how many
  // requests the first check made.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(collector->CollectDockerMetrics(ctx_));
  EXPECT_EQ(registry_.Requests("/v2/acme/web/tags/list"), listings);
}

TEST_F(ImageUpdateTest, ABareDigestIsShownUnderTheReferenceExamined) {
  // The listed image starts with sha256: and so counts as bare, while the engine's repository tags
  // still lead to ref_.
  engine_.Update(FakeContainerID(1), [](FakeContainer& c) { c.image = kImageID; });
  auto collector = NewCollector();
  DockerContainer web = CheckedContainer(*collector);
  EXPECT_EQ(web.Image, ref_);

  // Unchanged at the registry: checked, nothing available.
  engine_.SetDistributionDigest(ref_, "sha256:old");
  // A second collector is needed, since the first has just checked and would keep its result for
  // the hour.
  auto again = NewCollector();
  web = CheckedContainer(*again);
  EXPECT_TRUE(web.UpdateChecked);
  EXPECT_FALSE(web.UpdateAvailable);
  // The remote version is requested only when the digests differ.
  EXPECT_EQ(web.RemoteVersion, "");
}

TEST_F(ImageUpdateTest, ARegistryThatRefusesLeavesTheVersionAndNothingCompared) {
  registry_.AlwaysUnauthorized(true);
  engine_.SetImageDigests(kImageID, {});  // built locally: never compared
  auto collector = NewCollector();
  DockerContainer web = CheckedContainer(*collector);
  // Without repository digests the check returns before it sets checked, but the version from the
  // environment is already filled in.
  EXPECT_FALSE(web.UpdateChecked);
  EXPECT_EQ(web.ImageVersion, "1.25.3");
  EXPECT_EQ(web.NewerVersion, "");
  EXPECT_EQ(web.NewerMajorVersion, "");
}

}  // namespace
}  // namespace keldra::metrics::docker

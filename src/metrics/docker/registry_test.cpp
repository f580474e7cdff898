/*
 * Runs the registry client against a fake registry that serves https with its own certificate
 * authority. The tests cover the normal paths through token, pages, index and configuration, then
 * faults switched on in the fake, and finally the page limit. Request counts kept by the fake show
 * what the client asked for, not just what it returned.
 */
#include "metrics/docker/registry.h"

#include <gtest/gtest.h>

#include "testing/fake_registry.h"

namespace keldra::metrics::docker {
namespace {

using keldra::testing::FakeRegistry;

class RegistryTest : public ::testing::Test {
 protected:
  RegistryClient Client() const {
    // The fake's authority has to be passed in; without it the client refuses the connection, as
    // the last check of MisbehavingRegistriesGiveNothing shows.
    return RegistryClient({.ca_file = registry_.CAFile(), .timeout = std::chrono::seconds(5)});
  }
  // Puts the fake's host in front, so the reference is not looked up at the default hub.
  std::string Ref(const std::string& repo_tag) const { return registry_.Host() + "/" + repo_tag; }

  FakeRegistry registry_;
  Context ctx_ = Context::Background();
};

TEST_F(RegistryTest, TagsThroughAnAnonymousTokenAndPages) {
  std::vector<std::string> tags;
  for (int i = 0; i < 250; ++i) tags.push_back("1." + std::to_string(i));
  registry_.SetTags("acme/web", tags);
  EXPECT_EQ(Client().ListRepoTags(ctx_, Ref("acme/web:1.0")), tags);
  EXPECT_EQ(registry_.Requests("/token"), 1) << "one token per listing";
  // 250 tags at 100 a page take three requests: 100, 100 and 50.
  EXPECT_EQ(registry_.Requests("/v2/acme/web/tags/list"), 3);

  // A listing that never ends stops after 25 pages.
  registry_.SetPageSize(1);
  EXPECT_EQ(Client().ListRepoTags(ctx_, Ref("acme/web:1.0")).size(),
            static_cast<std::size_t>(kMaxTagPages));

  // The page size is still 1, so only the first 25 tags, 1.0 to 1.24, are read. That is why 1.24
  // comes first and not 1.249.
  EXPECT_EQ(ListImageTags(ctx_, Ref("acme/web"),
                          {.ca_file = registry_.CAFile(), .timeout = std::chrono::seconds(5)})
                .front(),
            "1.24")
      << "newest first";
}

TEST_F(RegistryTest, RemoteVersionFromTheIndexAndConfiguration) {
  registry_.SetImage("acme/web", "2",
                     {.labels = {{"org.opencontainers.image.version", "2.4.1"}}, .env = {}});
  registry_.SetImage("acme/api", "latest", {.env = {"API_VERSION=9.0"}});
  EXPECT_EQ(Client().RemoteImageVersion(ctx_, Ref("acme/web:2")), "2.4.1");
  // The reference has no tag, so this also checks that "latest" is used. The image has no version
  // label, and the version comes from its environment.
  EXPECT_EQ(Client().RemoteImageVersion(ctx_, Ref("acme/api")), "9.0");
  EXPECT_EQ(Client().RemoteImageVersion(ctx_, Ref("acme/none:1")), "");
}

// Every misbehaving registry gives an empty answer, never more than it should have.
TEST_F(RegistryTest, MisbehavingRegistriesGiveNothing) {
  registry_.SetTags("acme/web", {"1.0", "1.1", "1.2"});
  registry_.SetImage("acme/web", "1.0", {.labels = {{"org.opencontainers.image.version", "1"}}});
  // The tags field is the expected number of listed tags; the version must be empty in each case.
  // Unreadable manifests do not disturb the listing, so that case still expects 3.
  struct Case {
    std::string name;
    std::function<void(FakeRegistry&)> fault;
    std::size_t tags;
  } cases[] = {
      {"401 forever", [](FakeRegistry& r) { r.AlwaysUnauthorized(true); }, 0},
      {"429", [](FakeRegistry& r) { r.TooManyRequests(true); }, 0},
      {"unknown manifest type", [](FakeRegistry& r) { r.UnknownManifests(true); }, 3},
      // A realm over plain http is not asked: no token, so nothing is listed.
      {"plain realm", [](FakeRegistry& r) { r.PlainRealm(true); }, 0},
  };
  for (const auto& c : cases) {
    // A new fake for each case keeps one fault from carrying over into the next and starts the
    // request counts at zero.
    FakeRegistry r;
    r.SetTags("acme/web", {"1.0", "1.1", "1.2"});
    r.SetImage("acme/web", "1.0", {.labels = {{"org.opencontainers.image.version", "1"}}});
    c.fault(r);
    RegistryClient client({.ca_file = r.CAFile(), .timeout = std::chrono::seconds(5)});
    std::string ref = r.Host() + "/acme/web:1.0";
    EXPECT_EQ(client.ListRepoTags(ctx_, ref).size(), c.tags) << c.name;
    EXPECT_EQ(client.RemoteImageVersion(ctx_, ref), "") << c.name;
    if (c.name == "plain realm") {
      // The empty results alone could also come from a refused token; the count shows that the
      // realm was never contacted.
      EXPECT_EQ(r.Requests("/token"), 0);
    }
  }

  // Next-page links lead only to the registry itself.
  registry_.SetPageSize(2);
  registry_.LinkElsewhere("https://attacker.example/v2/acme/web/tags/list");
  // The first page, 1.0 and 1.1, is kept; 1.2 would have been on the page behind the foreign link.
  EXPECT_EQ(Client().ListRepoTags(ctx_, Ref("acme/web:1.0")),
            (std::vector<std::string>{"1.0", "1.1"}));

  // A registry whose certificate nobody vouches for is not spoken to.
  RegistryClient untrusting({.timeout = std::chrono::seconds(5)});
  EXPECT_TRUE(untrusting.ListRepoTags(ctx_, Ref("acme/web:1.0")).empty());
}

TEST_F(RegistryTest, AHundredThousandTagsAreCutAtTwentyFivePages) {
  std::vector<std::string> tags;
  for (int i = 0; i < 100000; ++i) tags.push_back("0.0." + std::to_string(i));
  registry_.SetTags("acme/many", tags);
  auto got = Client().ListRepoTags(ctx_, Ref("acme/many:0.0.1"));
  // 25 pages of 100 tags end at 0.0.2499, which is therefore the newest version the next check can
  // find.
  EXPECT_EQ(got.size(), 2500u);
  EXPECT_EQ(newerVersions("0.0.1", got).first, "0.0.2499");
}

}  // namespace
}  // namespace keldra::metrics::docker

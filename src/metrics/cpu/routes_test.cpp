#include <gtest/gtest.h>

#include <chrono>

#include <nlohmann/json.hpp>

#include "cluster/hosts/service.h"
#include "metrics/cpu/repository.h"
#include "testing/router_fixture.h"

namespace keldra::metrics::cpu {
namespace {

// The kind's route as the server serves it: mounted by the module list behind its access class,
// answering from what the repository stored.
using CPURoutesTest = testing::RouterFixture;

TEST_F(CPURoutesTest, AnswersASignedInUserFromTheStoredSamples) {
  // The server registers its own machine at start; the samples it collects are that host's.
  auto host = Container().Find<cluster::hosts::Service>()->RegisterOrUpdateCurrentHost(
      Context::Background());
  ASSERT_TRUE(host) << host.error().Message();
  CPUMetric sample;
  sample.UsagePercent = 42.5;
  sample.Cores = 4;
  CPURepository repo(Container().GetDB());
  ASSERT_TRUE(repo.SaveCurrentMetricAt(Context::Background(), sample, host->ID,
                                       std::chrono::system_clock::now()));
  auto router = Build();
  ASSERT_NE(router, nullptr);

  EXPECT_EQ(Serve(*router, "GET", "/api/v1/cpu?hours=1").status, 401);

  http::Response resp =
      Serve(*router, "GET", "/api/v1/cpu?hours=1", {}, Account("admin@example.com"));
  ASSERT_EQ(resp.status, 200) << resp.body;
  const nlohmann::json body = nlohmann::json::parse(resp.body);
  EXPECT_EQ(body["latest"]["usage_percent"], 42.5);
  ASSERT_EQ(body["history"].size(), 1u);
  EXPECT_EQ(body["history"][0]["usage"], 42.5);
}

}  // namespace
}  // namespace keldra::metrics::cpu

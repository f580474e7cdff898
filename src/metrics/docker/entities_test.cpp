/*
 * Pins how the Docker entities turn into text and back: a stack name cut from a container name,
 * the JSON of an inventory and a container, and the text columns of a database row. The JSON tests
 * compare complete dumps through ordered_json, so renaming, reordering or adding a member breaks
 * them.
 */
#include "metrics/docker/entities.h"

#include <gtest/gtest.h>

namespace keldra::metrics::docker {
namespace {

// With a number at the end, my-shop-web-1 loses its last two parts, but web-1 loses just the
// number. Without one, the text before the first dash remains, so a-b-c-x gives a.
TEST(DockerEntitiesTest, StackNamesFromContainerNames) {
  struct Case {
    std::string name, want;
  } cases[] = {{"shop-web-1", "shop"}, {"my-shop-web-1", "my-shop"},
               {"web-1", "web"},       {"foo-bar", "foo"},
               {"nginx", "nginx"},     {"", ""},
               {"a-b-c-x", "a"},       {"-1", ""}};
  for (const auto& c : cases)
    EXPECT_EQ(ExtractStackNameFromContainerName(c.name), c.want) << c.name;
}

TEST(DockerEntitiesTest, UnreachableInventoryEncodesNullStacksAndTheError) {
  DockerMetric m{.Error = "Cannot reach Docker daemon. Start Docker or set DOCKER_HOST."};
  EXPECT_EQ(
      nlohmann::ordered_json(m).dump(),
      R"({"stacks":null,"total_containers":0,"running_containers":0,)"
      R"("docker_available":false,"error":"Cannot reach Docker daemon. Start Docker or set DOCKER_HOST."})");
}

TEST(DockerEntitiesTest, ContainerMembersInOrderWithEmptyOnesOmitted) {
  DockerContainer c{.ID = "abc",
                    .Name = "web",
                    .Image = "nginx",
                    .ConfigImage = "secret/ref",
                    .State = "running",
                    .Status = "Up",
                    .Created = "2026-12-01T10:00:00Z"};
  EXPECT_EQ(
      nlohmann::ordered_json(c).dump(),
      R"({"id":"abc","name":"web","image":"nginx","state":"running","status":"Up",)"
      R"("ports":null,"stats":{"cpu_percent":0.0,"cpu_limit":0.0,"cpu_percent_of_limit":0.0,)"
      R"("memory_usage":0,"memory_limit":0,"memory_percent":0.0,"network_rx":0,"network_tx":0,)"
      R"("block_read":0,"block_write":0},"created":"2026-12-01T10:00:00Z"})");
  c.Ports = std::vector<DockerPort>{{.PrivatePort = 80, .Type = "tcp"}};
  c.SizeRw = 5;
  c.UpdateAvailable = true;
  auto j = nlohmann::ordered_json(c);
  EXPECT_EQ(j["ports"].dump(), R"([{"private_port":80,"type":"tcp"}])");
  EXPECT_EQ(j["size_rw"], 5);
  EXPECT_EQ(j["update_available"], true);
  EXPECT_FALSE(j.contains("size_root_fs"));

  DockerContainer back = nlohmann::json::parse(j.dump()).get<DockerContainer>();
  // ConfigImage never enters the JSON, so it cannot survive the round trip and is cleared in the
  // original before the comparison.
  c.ConfigImage.clear();
  EXPECT_EQ(back, c);
}

TEST(DockerEntitiesTest, RowConversionsFallBackOnUnreadableText) {
  DockerContainer c{.ID = "abc", .Name = "web"};
  auto e = ToDockerContainerEntity(c, 3, {});
  // Unset ports are stored as the text null, which keeps them distinct from an empty list on the
  // way back.
  EXPECT_EQ(e.Ports, "null");
  EXPECT_EQ(e.Labels, "{}");
  EXPECT_EQ(e.Mounts, "[]");
  EXPECT_EQ(e.HostID, 3u);
  auto back = ToDockerContainer(e);
  EXPECT_FALSE(back.Ports);
  EXPECT_TRUE(back.Labels.empty());
  EXPECT_TRUE(back.Mounts.empty());

  // Empty port text reads back as a present but empty list; broken labels or mounts become empty
  // instead of failing the conversion.
  e.Ports = "";
  e.Labels = "{not json";
  e.Mounts = "[1,";
  back = ToDockerContainer(e);
  ASSERT_TRUE(back.Ports);
  EXPECT_TRUE(back.Ports->empty());
  EXPECT_TRUE(back.Labels.empty());
  EXPECT_TRUE(back.Mounts.empty());
}

}  // namespace
}  // namespace keldra::metrics::docker

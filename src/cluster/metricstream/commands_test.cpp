/*
 * Drives the MetricBatch command through a real state machine: commands are encoded, applied at
 * rising indexes and end up in a recording sink. The test then compares the recorded hosts and
 * origins with what should have passed, and checks that registering without a sink adds nothing.
 */
#include "cluster/metricstream/commands.h"

#include <gtest/gtest.h>

#include "cluster/raft/appliers.h"
#include "cluster/raft/command_types.h"

namespace keldra::cluster::metricstream {
namespace {

// Takes the batches that reach the log: their host and origin.
class IngestRecorder final : public Ingester {
 public:
  Status Ingest(const Context&, MetricBatchPayload batch, std::string origin) override {
    // This one host stands for a failing store, to show that the sink's error comes back out of
    // Apply.
    if (batch.HostMAC == "fail") return Fail(Error("sink refused"));
    batches.emplace_back(batch.HostMAC, std::move(origin));
    return Ok();
  }
  std::vector<std::pair<std::string, std::string>> batches;  // host, origin
};

TEST(MetricBatchCommandTest, BatchesGoToTheSinkWithTheirRemoteOrigin) {
  auto sink = std::make_shared<IngestRecorder>();
  auto commands = std::make_shared<raft::CommandRegistry>();
  ASSERT_TRUE(RegisterCommands(*commands, {.Env = {.ClusterID = "here"}, .Sink = sink}));
  raft::FSM fsm(log::Logger(log::Options{.level = log::Level::kFatal, .to_stderr = false}));
  ASSERT_TRUE(raft::RegisterAppliers(&fsm, {.ClusterID = "here", .Commands = commands}));
  std::uint64_t index = 0;
  auto apply = [&](nlohmann::ordered_json payload, std::string origin = "") {
    raft::Command c{.Type = command::kMetricBatch,
                    .OriginClusterID = std::move(origin),
                    .Payload = payload.dump()};
    // Apply returns an error or nothing, so a false result below means the command was applied.
    return fsm.Apply(++index, raft::EncodeCommand(c));
  };
  auto batch = [](const char* mac) {
    return nlohmann::ordered_json{{"host_mac", mac}, {"ts", "2025-01-01T00:00:00Z"}};
  };
  EXPECT_FALSE(apply(batch("aa")));
  // An origin equal to this cluster's own id reaches the sink as empty, just like no origin at
  // all.
  EXPECT_FALSE(apply(batch("bb"), "here"));
  EXPECT_FALSE(apply(batch("cc"), "other"));
  auto refused = apply(batch("fail"));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->Message(), "sink refused");
  // Decode refuses it before the sink is called, which is why "dd" is not among the wanted
  // batches.
  EXPECT_TRUE(apply({{"host_mac", "dd"}})) << "a batch without its time";
  const std::vector<std::pair<std::string, std::string>> want = {
      {"aa", ""}, {"bb", ""}, {"cc", "other"}};
  EXPECT_EQ(sink->batches, want);

  // Without a sink the code has no applier.
  raft::CommandRegistry none;
  ASSERT_TRUE(RegisterCommands(none, {}));
  EXPECT_EQ(none.Find(command::kMetricBatch), nullptr);
}

}  // namespace
}  // namespace keldra::cluster::metricstream

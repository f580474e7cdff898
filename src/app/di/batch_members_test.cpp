/*
 * Pins the JSON text of a metric batch that carries the members declared by the listed subsystems.
 * The fixture builds a whole container, collects the member sets its modules contributed and turns
 * them into one format, so the tests exercise the real declarations and not a copy. One test
 * encodes a full batch, compares it with a fixed text and decodes it again; the other feeds the
 * decoder members of the wrong JSON type.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "app/di/container.h"
#include "cluster/metricstream/batch.h"
#include "cluster/metricstream/members.h"
#include "testing/container_config.h"
#include "testing/temp_dir.h"

namespace keldra::app::di {
namespace {

using namespace std::chrono_literals;
namespace metricstream = cluster::metricstream;

// Every member at once, as the nodes of a cluster have always written it: older nodes read this
// text, and this is the text they send.
constexpr std::string_view kEveryMember =
    R"json({"host_mac":"aa:00:00:00:00:02","host_name":"web \"1\"","host_external_id":"ext-1","dashboard_url":"https://web1.example:8443","ts":"2025-12-14T13:46:40.5Z","cpu":{"usage_percent":5.25},"memory":{"used":1},"disk":{"used":2},"network":{"interfaces":[]},"docker":{"containers":[]},"gpu":{"gpus":[]},"sensors":{"sensors":[]},"pbs":{"pbs":1},"netbird":{"netbird":1},"netbird_probes":{"probes":1},"netbird_agents":{"agents":1},"netbird_snapshot_at":"2025-12-14T13:46:00Z","netbird_node":"n1","node_alert":{"kind":"raft_isolated","severity":"","title":"cut","detail":"","since":"1970-01-01T00:00:00Z"},"gateway_acme":"sealed","gateway_acme_hash":"hash","connector_status":[{"type":"proxmox","fingerprint":"f","status":"ok","last_sync_at":"1970-01-01T00:00:00Z"}]})json";

// Holds the container and the format made from it. The leading :: is needed because plain
// `testing` means keldra::testing inside this namespace. Members are destroyed in reverse order,
// so the format and the sets go before the container, and the container before the directory its
// configuration was made from.
class BatchMembersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c =
        NewContainer(log::Logger(log::Options{.to_stderr = false}), testing::ContainerConfig(dir_));
    ASSERT_TRUE(c) << c.error().Message();
    container_ = std::move(*c);
    // Asked for only after NewContainer has returned, since declaring and building the modules is
    // what fills the services.
    sets_ = container_->Services().Contributions<metricstream::MemberSet>();
    format_ = metricstream::FormatOf(sets_);
  }

  testing::TempDir dir_;
  std::unique_ptr<Container> container_;
  std::vector<metricstream::MemberSet> sets_;
  metricstream::BatchFormat format_;
};

// The members the subsystems declare put every member where older nodes put it, in any order
// they are set in, and read an older node's batch back to the same text.
TEST_F(BatchMembersTest, EveryMemberTravelsAsOlderNodesWriteIt) {
  // Keys must be unique across all sets, not just within one: insert().second is false for a key
  // seen before.
  std::set<std::string> keys;
  for (const metricstream::MemberSet& set : sets_) {
    for (const metricstream::BatchMember& m : set.members) {
      EXPECT_TRUE(keys.insert(m.key).second) << m.key << " declared twice";
    }
  }
  // Matches the nine entries of `Members` below. A subsystem that declares another member fails
  // here until the count, the batch and kEveryMember include it.
  EXPECT_EQ(keys.size(), 9u);

  // Kinds and Members are listed in the reverse of their order in kEveryMember, so the expected
  // text can't come from the order they are written in here. The timestamp is 1765720000.5 seconds
  // after the epoch, which is 2025-12-14T13:46:40.5Z. The alert sets only Kind and Title; its
  // other fields must still appear, as empty strings and the epoch.
  metricstream::MetricBatchPayload b{
      .HostMAC = "aa:00:00:00:00:02",
      .HostName = "web \"1\"",
      .HostExternalID = "ext-1",
      .DashboardURL = "https://web1.example:8443",
      .Timestamp = Clock::TimePoint{} + 1'765'720'000'500'000'000ns,
      .Kinds = {{"sensors", R"({"sensors":[]})"},
                {"gpu", R"({"gpus":[]})"},
                {"docker", R"({"containers":[]})"},
                {"network", R"({"interfaces":[]})"},
                {"disk", R"({"used":2})"},
                {"memory", R"({"used":1})"},
                {"cpu", R"({"usage_percent":5.25})"}},
      .Members =
          {{"connector_status",
            R"([{"type":"proxmox","fingerprint":"f","status":"ok","last_sync_at":"1970-01-01T00:00:00Z"}])"},
           {"gateway_acme_hash", "hash"},
           {"gateway_acme", "sealed"},
           {"netbird_node", "n1"},
           {"netbird_snapshot_at", "2025-12-14T13:46:00Z"},
           {"netbird_agents", R"({"agents":1})"},
           {"netbird_probes", R"({"probes":1})"},
           {"netbird", R"({"netbird":1})"},
           {"pbs", R"({"pbs":1})"}},
      .NodeAlert = cluster::hosts::NodeAlert{.Kind = "raft_isolated", .Title = "cut"}};
  // Compares the exact text, so member order, the escaped quotes in the host name and the single
  // fraction digit all count, not just equal JSON values.
  EXPECT_EQ(format_.Encode(b), kEveryMember);

  auto back = format_.Decode(kEveryMember);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(format_.Encode(*back), kEveryMember);
  // Decoding gives string members back without their JSON quotes (n1, not "n1"), while object and
  // array members keep their raw JSON text.
  for (const auto& [key, value] : b.Members) EXPECT_EQ(back->Member(key), value) << key;
  ASSERT_TRUE(back->NodeAlert);
  EXPECT_EQ(back->NodeAlert->Title, "cut");
}

// A member of the wrong shape refuses the whole batch, as it always did.
TEST_F(BatchMembersTest, AMemberOfTheWrongShapeRefusesTheBatch) {
  // A valid start, left open after a comma: each case adds one member and the closing brace.
  const std::string head = R"({"host_mac":"aa","ts":"2026-01-01T00:00:00Z",)";
  // connector_status has to be an array of objects whose type is a string, so {}, [1] and
  // [{"type":7}] fail at three different depths. The other members listed here have to be strings.
  const char* members[] = {
      R"("connector_status":{})",           R"("connector_status":[1])",
      R"("connector_status":[{"type":7}])", R"("netbird_node":7)",
      R"("netbird_snapshot_at":{})",        R"("gateway_acme":[])",
      R"("gateway_acme_hash":1)",
  };
  for (const char* m : members) {
    EXPECT_FALSE(format_.Decode(head + m + "}")) << m;
  }
  // The same start decodes with acceptable members, so the refusals above come from the member and
  // not from the start. An empty connector list is fine, and pbs may be a string although the
  // batch above gives it an object.
  EXPECT_TRUE(format_.Decode(head + R"("connector_status":[],"pbs":"anything")" + "}"));
}

}  // namespace
}  // namespace keldra::app::di

#include <filesystem>

#include "deploy/controller/fixture_test.h"
#include "lib/base/timefmt.h"

namespace keldra::deploy::controller {
namespace {

using namespace std::chrono_literals;

// The cases cover a registry with a port, a digest, upper case, and names that merely resemble the
// client's.
TEST(NetBirdClientImageTest, RecognisesTheClientFromAnyRegistry) {
  const std::pair<const char*, bool> cases[] = {
      {"netbirdio/netbird:0.30.1", true},
      {"netbirdio/netbird", true},
      {"ghcr.io/netbirdio/netbird:latest", true},
      {"registry.local:5000/netbirdio/netbird:0.30", true},
      {"netbirdio/netbird@sha256:abcd", true},
      {"NETBIRDIO/NETBIRD:0.30.1", true},
      {"netbirdio/management:0.30.1", false},
      {"netbirdio/netbird-relay:0.30.1", false},
      {"example/netbirdio-netbird", false},
      {"", false},
  };
  for (const auto& [image, want] : cases) EXPECT_EQ(isNetBirdClientImage(image), want) << image;
}

// As long as a full container id. The number fills only the last nine digits, so the first twelve
// are zeros for each: the short ids are all alike, and tests tell agents apart by name or full id.
std::string FullID(int i) { return fmt::format("{:064x}", 0xabcdef000 + i); }

class AgentsTest : public ControllerFixture {
 protected:
  // The rule names only the leading arguments; the format string that follows them in the real
  // call is left out.
  static Json Listing(const std::string& lines) {
    return {{"args", {"ps", "--no-trunc", "--format"}}, {"stdout", lines}};
  }
  // Both the read and the record inside it must be there; otherwise the test fails and goes on
  // with an empty snapshot.
  NetBirdAgents Snapshot() {
    auto s = ReadNetBirdAgents(data_.Path());
    EXPECT_TRUE(s && *s);
    return s && *s ? **s : NetBirdAgents{};
  }
};

TEST_F(AgentsTest, NoAgentsIsAnEmptyList) {
  docker_.SetRules(Json::array({Listing("")}));
  Make()->netbirdAgentsRound(Context::Background());
  NetBirdAgents s = Snapshot();
  EXPECT_TRUE(s.agents.empty());
  EXPECT_EQ(s.taken_at, clock_.Now());
  // The list must be written as an empty array, not left out.
  EXPECT_NE(testing::ReadFile(data_.Join(kNetBirdAgentsFile)).find("\"agents\": []"),
            std::string::npos);
}

TEST_F(AgentsTest, ListsAgentsAndEmbedsTheirStatus) {
  // In order: the stack's own agent under a foreign image, a client known by its image, a
  // management server to be passed over, a line with three fields only, and one without an id.
  // Twenty more clients then exceed the limit.
  std::string lines = FullID(1) + "\tkeldra-netbird-1\tcustom/agent:1\tkeldra\tnetbird\thost\n" +
                      FullID(2) + "\tother\tnetbirdio/netbird:0.30.1\tapp\tvpn\tbridge\n" +
                      FullID(3) + "\tmgmt\tnetbirdio/management:0.30.1\t\t\tbridge\n" + FullID(4) +
                      "\tshort\tnetbirdio/netbird\n" + "\tnoid\tnetbirdio/netbird\n";
  for (int i = 10; i < 30; ++i) {
    lines += FullID(i) + "\tmany" + std::to_string(i) + "\tnetbirdio/netbird:1\t\t\tbridge\n";
  }
  // The rules for single containers stand before the bare "exec" one, which answers for the rest.
  docker_.SetRules(
      Json::array({Listing(lines),
                   {{"args", {"exec", FullID(1), "netbird", "status", "--json"}},
                    {"stdout", R"({"management":{"connected":true}})"}},
                   {{"args", {"exec", FullID(2)}}, {"stdout", "Usage: netbird status\nflags...\n"}},
                   {{"args", {"exec", FullID(4)}},
                    {"stderr", "Error: container is not running\n"},
                    {"exit", 1}},
                   {{"args", {"exec"}}, {"stdout", "{}"}}}));
  Make()->netbirdAgentsRound(Context::Background());
  NetBirdAgents s = Snapshot();
  ASSERT_EQ(s.agents.size(), 16u);
  const NetBirdAgentRaw& own = s.agents[0];
  EXPECT_EQ(own.container, "keldra-netbird-1");
  EXPECT_EQ(own.id, FullID(1).substr(0, 12));
  EXPECT_TRUE(own.managed);
  EXPECT_TRUE(own.host_network);
  EXPECT_EQ(own.status["management"]["connected"], true);
  EXPECT_FALSE(s.agents[1].managed);
  EXPECT_FALSE(s.agents[1].host_network);
  // Only the first line of the output gets into the error.
  EXPECT_EQ(s.agents[1].error, "unreadable status output: Usage: netbird status");
  EXPECT_EQ(s.agents[2].container, "short");
  EXPECT_EQ(s.agents[2].error, "Error: container is not running: exit status 1");
  // Three agents come from the lines above, which leaves room for thirteen of the twenty: many10
  // to many22.
  EXPECT_EQ(s.agents.back().container, "many22");  // the first 16 in listing order
  EXPECT_EQ(CountCalls("exec " + FullID(1) + " netbird status --json"), 1);
  EXPECT_EQ(CountCalls("mgmt"), 0);
}

// The limit is a real wait, spent once on the hung agent: it leaves the healthy one, a process
// started beside it, the room a busy machine needs to answer.
TEST_F(AgentsTest, AHungAgentIsPausedForFiveMinutes) {
  agents_exec_ = 5s;
  docker_.SetRules(Json::array({Listing(FullID(1) + "\thung\tnetbirdio/netbird:1\t\t\tbridge\n" +
                                        FullID(2) + "\tfine\tnetbirdio/netbird:1\t\t\tbridge\n"),
                                {{"args", {"exec", FullID(1)}}, {"sleep_ms", 600000}},
                                {{"args", {"exec", FullID(2)}}, {"stdout", "{\"ok\":1}"}}}));
  auto c = Make();
  c->netbirdAgentsRound(Context::Background());
  NetBirdAgents s = Snapshot();
  EXPECT_EQ(s.agents[0].error, "netbird status did not answer within 5s");
  EXPECT_EQ(s.agents[1].status["ok"], 1);
  const TimePoint until = c->agentsSkip().get(FullID(1));
  // The pause is 300 seconds; one second is left as slack.
  EXPECT_GE(until, clock_.Now() + 299s);
  // Sixty seconds on, the pause still holds, so the second round must report it without a new
  // request.
  clock_.Advance(60s);
  c->netbirdAgentsRound(Context::Background());
  s = Snapshot();
  EXPECT_EQ(s.agents[0].error, "netbird status did not answer — not asked again before " +
                                   FormatRFC3339(std::chrono::floor<std::chrono::seconds>(until)));
  EXPECT_EQ(CountCalls("exec " + FullID(1)), 1);
  // Gone from the listing, it is forgotten.
  docker_.SetRules(Json::array({Listing("")}));
  c->netbirdAgentsRound(Context::Background());
  EXPECT_EQ(c->agentsSkip().get(FullID(1)), TimePoint{});
}

// The round's limit, a real wait, also bounds the listing before the hung request.
TEST_F(AgentsTest, TheRoundLimitEndsEveryRequest) {
  // The round's limit is far below the request's, so it is the one that ends the hung request.
  agents_pass_ = 5s;
  agents_exec_ = 60s;
  docker_.SetRules(Json::array({Listing(FullID(1) + "\tslow\tnetbirdio/netbird:1\t\t\tbridge\n"),
                                {{"args", {"exec"}}, {"sleep_ms", 600000}}}));
  auto c = Make();
  c->netbirdAgentsRound(Context::Background());
  EXPECT_EQ(Snapshot().agents[0].error, "netbird status not read: the round ran out of time");
  // Running out of the round's time must not pause the container.
  EXPECT_EQ(c->agentsSkip().get(FullID(1)), TimePoint{});
}

TEST_F(AgentsTest, AFailedListingKeepsTheOldSnapshot) {
  docker_.SetRules(Json::array({Listing(FullID(1) + "\ta\tnetbirdio/netbird:1\n")}));
  auto c = Make();
  c->netbirdAgentsRound(Context::Background());
  const std::string before = testing::ReadFile(data_.Join(kNetBirdAgentsFile));
  docker_.SetRules(Json::array(
      {{{"args", {"ps"}}, {"stderr", "Cannot connect to the Docker daemon\n"}, {"exit", 1}}}));
  // With the clock moved, a snapshot written again would carry another time and differ from the
  // old text.
  clock_.Advance(30s);
  c->netbirdAgentsRound(Context::Background());
  EXPECT_EQ(testing::ReadFile(data_.Join(kNetBirdAgentsFile)), before);
  EXPECT_TRUE(logs_->Has("controller: list netbird agents"));
}

TEST_F(AgentsTest, ARefreshRequestStartsAPass) {
  docker_.SetRules(Json::array({Listing("")}));
  // An hour between rounds rules out the interval as the cause of a second one; the short poll
  // lets a request be seen quickly.
  Options o{.settings = {.stack_dir = stack_.Path(), .data_dir = data_.Path()},
            .clock = &clock_,
            .logger = testing::LoggerInto(logs_),
            .docker_program = docker_.Program(),
            .agentsEvery = 1h,
            .agentsPoll = 20ms};
  Controller c(std::move(o));
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Declared after the controller and the context, the thread is joined before either is
  // destroyed.
  std::jthread loop([&c, ctx = ctx] { c.netbirdAgentsLoop(ctx); });
  ASSERT_TRUE(testing::Eventually([&] { return CountCalls("ps --no-trunc") == 1; }));
  // A request older than the pass's start starts nothing.
  ASSERT_TRUE(RequestNetBirdAgentsRefresh(data_.Path(), clock_.Now() - 1s));
  // Long enough for several polls of 20ms, each of which must leave the old request alone.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(CountCalls("ps --no-trunc"), 1);
  // The clock stands still, so this request stays newer than the start of every round and each
  // poll may start another; hence at least two calls, not exactly two.
  ASSERT_TRUE(RequestNetBirdAgentsRefresh(data_.Path(), clock_.Now() + 1s));
  EXPECT_TRUE(testing::Eventually([&] { return CountCalls("ps --no-trunc") >= 2; }));
  // Without this the loop would not return, and joining the thread would wait forever.
  cancel();
}

}  // namespace
}  // namespace keldra::deploy::controller

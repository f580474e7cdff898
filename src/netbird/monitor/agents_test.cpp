/*
 * Checks how the state of NetBird agents is parsed, reported, stored and passed between hosts. The
 * parsing tests share one status document, kStatus, and a fixed time base, kAgentsT0, so that
 * names, orders and dates can be written out as literals. The database tests run on AgentFeedTest,
 * which builds an AgentStore over the test database and an AgentFeed that works with that store
 * and a FixedRuntime, whose agent list a test sets before calling Collect. Store and feed take the
 * time as an argument, so ages and intervals are reached by adding durations, not by waiting.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "lib/base/timefmt.h"
#include "netbird/monitor/agent_feed.h"
#include "netbird/monitor/agents.h"
#include "testing/db_fixture.h"
#include "testing/hostile_text.h"
#include "testing/temp_dir.h"

namespace keldra::netbird {
namespace {

using namespace std::chrono_literals;

// 56 years of 365 days are 20440 days. The 14 leap days since 1970 are not added, so this is
// 2025-12-18T00:00:00Z, the date the pinned wire text below spells out.
const TimePoint kAgentsT0 = TimePoint{} + std::chrono::hours(24 * 365 * 56);

// Each peer here covers a different path: a full relayed one, a name whose first label is empty,
// an empty name with an unusable address, and an idle one without an address. The relay list holds
// one address twice, once padded with spaces, and a stun entry that must not count as a relay.
constexpr const char* kStatus = R"({
  "daemonVersion": "0.30.1", "cliVersion": "0.30.0", "netbirdIp": "100.64.0.7/16",
  "fqdn": "web.netbird.cloud",
  "management": {"url": "https://nb.example:443", "connected": true},
  "signal": {"url": "https://signal.example:443", "connected": false, "error": "down"},
  "relays": {"details": [{"uri": " rels://relay.example:443 ", "available": true},
                         {"uri": "rels://relay.example:443", "available": true},
                         {"uri": "stun:stun.example:3478", "available": true}]},
  "peers": {"details": [
    {"fqdn": "zeta.netbird.cloud", "netbirdIp": "100.64.0.9/16", "status": "Connected",
     "connectionType": "RELAYED", "latency": 12345678, "relayAddress": "rels://relay.example"},
    {"fqdn": ".odd", "netbirdIp": "100.64.0.10", "status": "CONNECTED", "connectionType": "p2p"},
    {"fqdn": "", "netbirdIp": "not-an-ip/x", "status": "Connected", "connectionType": ""},
    {"fqdn": "idle.netbird.cloud", "status": "Idle", "latency": 0}]}
})";

TEST(ParseAgentStatus, ReadsTheStatusDocument) {
  auto a = ParseAgentStatus(kStatus, kAgentsT0);
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_EQ(a->Version, "0.30.1");
  EXPECT_EQ(a->IP, "100.64.0.7");
  ASSERT_TRUE(a->Status);
  EXPECT_TRUE(a->Status->Management.Connected);
  EXPECT_EQ(a->Status->Signal.Error, "down");
  ASSERT_EQ(a->Status->Peers.size(), 4u);
  // Optional members are compared as optionals: a latency of 0 or none at all must come back as no
  // value, not as the number 0.
  struct Want {
    const char* name;
    const char* conn;
    std::optional<double> latency;
    bool relay;
  };
  // Peers come back sorted by name in byte order, so '.' sorts ahead of the letters. The name is
  // the first label of the fqdn, the whole fqdn when that label is empty, or the address when
  // there is no fqdn. Latency goes from nanoseconds to milliseconds with two decimals: 12345678
  // becomes 12.35. A connected peer with an empty connection type reads as disconnected.
  const Want want[] = {{".odd", "p2p", std::nullopt, false},
                       {"idle", "idle", std::nullopt, false},
                       {"not-an-ip/x", "disconnected", std::nullopt, false},
                       {"zeta", "relayed", 12.35, true}};
  for (std::size_t i = 0; i < 4; ++i) {
    const auto& p = a->Status->Peers[i];
    EXPECT_EQ(p.Name, want[i].name);
    EXPECT_EQ(p.Conn, want[i].conn) << p.Name;
    EXPECT_EQ(p.LatencyMs, want[i].latency) << p.Name;
    EXPECT_EQ(p.Relay.has_value(), want[i].relay) << p.Name;
  }
  EXPECT_FALSE(ParseAgentStatus("not json", kAgentsT0));
}

TEST(ParseAgentStatus, KeepsTheFirstFiveHundredPeers) {
  nlohmann::json doc{{"peers", {{"details", nlohmann::json::array()}}}};
  // The names count down so that document order and sorted order differ. i = 0 gives p1000, i =
  // 499 gives p501, and i = 500 gives p500, the first peer past the limit.
  for (int i = 0; i < 600; ++i) {
    doc["peers"]["details"].push_back({{"fqdn", "p" + std::to_string(1000 - i) + ".x"}});
  }
  auto a = ParseAgentStatus(doc.dump(), kAgentsT0);
  ASSERT_TRUE(a);
  ASSERT_EQ(a->Status->Peers.size(), kMaxAgentPeers);
  // p1000 down to p501 in the document, in byte order once sorted.
  EXPECT_EQ(a->Status->Peers.front().Name, "p1000");
  // In byte order "p1000" precedes "p501" because '1' is less than '5', and "p999" comes last. Had
  // the list been sorted before it was cut, p500 would have been kept, which the loop below rules
  // out.
  EXPECT_EQ(a->Status->Peers.back().Name, "p999");
  for (const auto& p : a->Status->Peers) EXPECT_NE(p.Name, "p500");
}

TEST(AgentReports, FingerprintRelaysAndRoundTrip) {
  AgentReport r{.At = kAgentsT0, .Agents = {*ParseAgentStatus(kStatus, kAgentsT0)}};
  // The container name is set by hand because the status document does not carry one.
  r.Agents[0].Container = "netbird";
  AgentReport later = r;
  later.At = kAgentsT0 + 1h;
  later.Agents[0].Status->CheckedAt = kAgentsT0 + 1h;
  // Peers[3] is zeta, last in sorted order. Report time, check time and latency change on almost
  // any collection, so the fingerprint must ignore them or an unchanged agent would look changed.
  later.Agents[0].Status->Peers[3].LatencyMs = 99;
  EXPECT_EQ(AgentsFingerprint(r), AgentsFingerprint(later));
  EXPECT_EQ(AgentsFingerprint(r).size(), 32u);
  // How a peer is connected does count: going from relayed to p2p must give another fingerprint.
  later.Agents[0].Status->Peers[3].Conn = "p2p";
  EXPECT_NE(AgentsFingerprint(r), AgentsFingerprint(later));
  // Remembering the last report gives the same fingerprints, and follows a change both ways.
  AgentsFingerprinter remembered;
  // The order covers a repeat of the same report, a change, a change back, and a repeat after a
  // change. A stale remembered value would show up at one of these steps.
  for (const AgentReport* report : {&r, &r, &later, &r, &later, &later}) {
    EXPECT_EQ(remembered.Of(*report), AgentsFingerprint(*report));
  }

  EXPECT_EQ(RelayURIs(&r, {}), std::vector<std::string>{"rels://relay.example:443"});
  EXPECT_EQ(RelayURIs(&r, {"https://NB.example"}),
            std::vector<std::string>{"rels://relay.example:443"});
  EXPECT_TRUE(RelayURIs(&r, {"https://other.example"}).empty());
  EXPECT_TRUE(RelayURIs(nullptr, {}).empty());

  auto back = ParseAgentReport(ToJson(r).dump());
  ASSERT_TRUE(back);
  EXPECT_EQ(ToJson(*back).dump(), ToJson(r).dump());
}

// Nodes of the previous release read these reports: their text is pinned whole.
TEST(AgentReports, WireFormIsPinned) {
  AgentReport r{.At = kAgentsT0};
  // Nearly every member gets a value of its own, so a member that is swapped, renamed or dropped
  // changes the text.
  Agent full{.Container = "nb",
             .Managed = true,
             .Runtime = "docker",
             .HostNetwork = true,
             .Version = "0.30.1",
             .IP = "100.64.0.7",
             .FQDN = "web.netbird.cloud",
             .Error = "e"};
  full.Status = AgentStatus{.Management = {"https://m", true, ""},
                            .Signal = {"https://s", false, "down"},
                            .Relays = {{"rels://r", true, ""}},
                            .Peers = {{"a", "a.nb", "100.64.0.8", "relayed", 1.5, "rels://r"},
                                      {"b", "b.nb", "100.64.0.9", "idle", {}, {}}},
                            .CheckedAt = kAgentsT0};
  // The second agent shows the defaults. "managed" is written even when false and a missing status
  // becomes null, but "host_network" is left out when false, so its text has no such member.
  r.Agents = {full, Agent{.Runtime = "native"}};
  const std::string want =
      R"({"at":"2025-12-18T00:00:00Z","agents":[{"container":"nb","managed":true,)"
      R"("runtime":"docker","host_network":true,"version":"0.30.1","ip":"100.64.0.7",)"
      R"("fqdn":"web.netbird.cloud","error":"e","status":{"management":{"url":"https://m",)"
      R"("connected":true,"error":""},"signal":{"url":"https://s","connected":false,)"
      R"("error":"down"},"relays":[{"uri":"rels://r","available":true,"error":""}],)"
      R"("peers":[{"name":"a","fqdn":"a.nb","ip":"100.64.0.8","conn":"relayed",)"
      R"("latency_ms":1.5,"relay":"rels://r"},{"name":"b","fqdn":"b.nb","ip":"100.64.0.9",)"
      R"("conn":"idle","latency_ms":null,"relay":null}],"checked_at":"2025-12-18T00:00:00Z"}},)"
      R"({"container":"","managed":false,"runtime":"native","version":"","ip":"","fqdn":"",)"
      R"("error":"","status":null}]})";
  EXPECT_EQ(ToJson(r).dump(), want);
  // The stored fingerprint of a report written by the previous release still matches.
  EXPECT_EQ(AgentsFingerprint(r), "abab30fdd989b4bf0deabb1d3612b362");
  auto back = ParseAgentReport(want);
  ASSERT_TRUE(back);
  EXPECT_EQ(ToJson(*back).dump(), want);

  // Members of another type are left out, never an error.
  auto odd =
      ParseAgentReport(R"({"at":5,"agents":[7,{"container":1,"managed":true,"status":[]},)"
                       R"({"status":{"peers":[{"name":"x","latency_ms":"slow","relay":3}]}}]})");
  // The bare 7 in the list is dropped, which leaves two agents. In the first, the numeric
  // container reads as empty while "managed" beside it survives, and a status that is an array
  // counts as none. A time of the wrong type gives TimePoint{}.
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->At, TimePoint{});
  ASSERT_EQ(odd->Agents.size(), 2u);
  EXPECT_EQ(odd->Agents[0].Container, "");
  EXPECT_TRUE(odd->Agents[0].Managed);
  EXPECT_FALSE(odd->Agents[0].Status);
  ASSERT_TRUE(odd->Agents[1].Status);
  ASSERT_EQ(odd->Agents[1].Status->Peers.size(), 1u);
  EXPECT_FALSE(odd->Agents[1].Status->Peers[0].LatencyMs);
  EXPECT_FALSE(odd->Agents[1].Status->Peers[0].Relay);
  // Leniency stops at the outermost value: a report that is not an object is an error.
  EXPECT_FALSE(ParseAgentReport("[]"));
}

TEST(AgentVersion, PinAndTarget) {
  struct Case {
    const char* config;
    const char* pin;
    const char* rejected;
  };
  // Spaces and one lowercase "v" are taken off before the check; what remains must be three
  // numeric parts, and a five-digit part such as 10000 is refused. A refused text is handed back
  // in Rejected. Nothing left after the stripping, a value that is not a string, or an empty
  // config means no pin and no rejection.
  const Case cases[] = {
      {R"({"agent_version":"v0.30.2"})", "0.30.2", ""},
      {R"({"agent_version":" 0.30.2 "})", "0.30.2", ""},
      {R"({"agent_version":"V0.30.2"})", "", "V0.30.2"},
      {R"({"agent_version":"0.30"})", "", "0.30"},
      {R"({"agent_version":"0.30.2-rc1"})", "", "0.30.2-rc1"},
      {R"({"agent_version":"10000.1.1"})", "", "10000.1.1"},
      {R"({"agent_version":"   "})", "", ""},
      {R"({"agent_version":"v"})", "", ""},
      {R"({"agent_version":5})", "", ""},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    connectors::registry::Connector conn{.Type = "netbird", .Config = c.config};
    auto pin = AgentVersionPin(&conn);
    EXPECT_EQ(pin.Pin, c.pin) << c.config;
    EXPECT_EQ(pin.Rejected, c.rejected) << c.config;
  }
  // A pin far longer than a version is rejected as written, unread by the version pattern.
  for (const auto& [name, text] : keldra::testing::HostileTexts("0.")) {
    // The config is built through a JSON value, not by joining strings, so that quotes or control
    // characters in the text are escaped and the pin reader receives the text itself.
    connectors::registry::Connector conn{.Type = "netbird",
                                         .Config = nlohmann::json{{"agent_version", text}}.dump()};
    auto pin = AgentVersionPin(&conn);
    EXPECT_EQ(pin.Pin, "") << name;
    EXPECT_FALSE(pin.Rejected.empty()) << name;
  }
  // The target is chosen in three steps: the connector's pin, even below a version some peer
  // already runs; then the highest version among the snapshot's peers; then a built-in version
  // when there is neither.
  Snapshot s;
  s.Peers = {{.Version = "0.29.1"}, {.Version = "0.31.0"}};
  connectors::registry::Connector pinned{.Config = R"({"agent_version":"0.30.0"})"};
  EXPECT_EQ(UpdateTarget(&pinned, &s), "0.30.0");
  EXPECT_EQ(UpdateTarget(nullptr, &s), "0.31.0");
  EXPECT_EQ(UpdateTarget(nullptr, nullptr), "0.82.0");
}

TEST(AgentFileRuntime, ReadsTheControllersFile) {
  keldra::testing::TempDir dir;
  std::string path = dir.Join("netbird-agents.json");
  auto write = [&](TimePoint taken) {
    nlohmann::json file{
        {"taken_at", FormatRFC3339(taken)},
        {"agents",
         {{{"container", "netbird"}, {"managed", true}, {"status", nlohmann::json::parse(kStatus)}},
          {{"container", "nb-2"}, {"image", "netbirdio/netbird:0.29.0"}, {"error", "exited"}}}}};
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the runtime reads it. Opening it again replaces the earlier content.
    std::ofstream(path) << file.dump();
  };
  AgentFileRuntime runtime(path);
  EXPECT_TRUE(runtime.Agents(Context::Background()).empty()) << "no file, no agents";
  write(std::chrono::system_clock::now());
  auto agents = runtime.Agents(Context::Background());
  // The first agent takes its address from the embedded status, and its runtime is "docker" though
  // the file names none. The second has no status, so its version comes from the image tag,
  // 0.29.0.
  ASSERT_EQ(agents.size(), 2u);
  EXPECT_TRUE(agents[0].Managed);
  EXPECT_EQ(agents[0].Runtime, "docker");
  EXPECT_EQ(agents[0].IP, "100.64.0.7");
  EXPECT_EQ(agents[1].Version, "0.29.0");
  EXPECT_EQ(agents[1].Error, "exited");
  write(std::chrono::system_clock::now() - 5min);
  EXPECT_TRUE(runtime.Agents(Context::Background()).empty()) << "a stale file lists nothing";
}

// Hands out whatever list the test last put in agents, so a test can stage a change between two
// calls of Collect.
class FixedRuntime final : public AgentRuntime {
 public:
  std::vector<Agent> Agents(const Context&) override { return agents; }
  std::vector<Agent> agents;
};

class AgentFeedTest : public keldra::testing::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    // A skip raised in the base SetUp returns only from that function, so this one has to stop by
    // itself before it uses the database.
    if (IsSkipped()) return;
    ASSERT_TRUE(db::AutoMigrate(Db(), AgentsTable()));
    ASSERT_TRUE(db::AutoMigrate(Db(), PeerHomesTable()));
    store_ = std::make_unique<AgentStore>(&Db());
    feed_ = std::make_unique<AgentFeed>(
        log::Logger(log::Options{.level = log::Level::kError, .to_stderr = false}), *store_,
        &runtime_);
  }
  // Members are destroyed in reverse order. The feed is given the store and the address of
  // runtime_, so it must stay declared after both.
  FixedRuntime runtime_;
  std::unique_ptr<AgentStore> store_;
  std::unique_ptr<AgentFeed> feed_;
  Context ctx_ = Context::Background();
};

TEST_P(AgentFeedTest, StoreKeepsNewerAndRewritesUnchangedEveryFiveMinutes) {
  AgentReport r{.At = kAgentsT0};
  r.Agents.resize(20);
  struct Step {
    const char* name;
    TimePoint at;
    bool written;
  };
  // The five minutes run from the last write, not the last attempt: the report at 4 min is
  // skipped, and the one at 5 min is written although it follows just a minute later. The last
  // step is older than the stored report and must not replace it.
  const Step steps[] = {{"first", kAgentsT0, true},
                        {"4 min later", kAgentsT0 + 4min, false},
                        {"5 min later", kAgentsT0 + 5min, true},
                        {"older", kAgentsT0 + 1min, false}};
  for (const auto& s : steps) {
    r.At = s.at;
    auto put = store_->Put(ctx_, 7, r);
    ASSERT_TRUE(put) << put.error().Message();
    EXPECT_EQ(*put, s.written) << s.name;
  }
  // The size is read from r, the report handed to Put, and not from what Get returns.
  EXPECT_EQ(r.Agents.size(), kMaxReportAgents);
  auto got = store_->Get(ctx_, 7, kAgentsT0 + 5min);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->At, kAgentsT0 + 5min);
  // Stored at 5 min and read at 21 min, the report is 16 minutes old. The outer result tells of a
  // database failure, the inner optional of absence.
  EXPECT_FALSE(*store_->Get(ctx_, 7, kAgentsT0 + 21min)) << "older than 15 minutes reads as absent";
  AgentReport none;
  EXPECT_FALSE(*store_->Put(ctx_, 0, none)) << "host 0 is never stored";
}

TEST_P(AgentFeedTest, OutgoingSendsAChangeThreeTimesThenRepeatsOnlyListedAgents) {
  TimePoint now = std::chrono::system_clock::now();
  EXPECT_FALSE(feed_->Outgoing(ctx_, now)) << "nothing before the first collection";
  runtime_.agents = {{.Container = "netbird", .Managed = true, .IP = "100.64.0.7"}};
  feed_->Collect(ctx_, now);
  // The three sends fall at 0, 1 and 2 s. The next is due 120 s after the last of them, so 100 s
  // is too early and 122 s is on time.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(feed_->Outgoing(ctx_, now + 1s * i)) << i;
  EXPECT_FALSE(feed_->Outgoing(ctx_, now + 100s));
  EXPECT_TRUE(feed_->Outgoing(ctx_, now + 2s + 120s));

  runtime_.agents.clear();
  feed_->Collect(ctx_, now + 130s);
  // Losing the last agent is a change as well and goes out three times, so that receivers learn of
  // it. After that, 268 s without a send still brings no repeat.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(feed_->Outgoing(ctx_, now + 130s + 1s * i)) << i;
  EXPECT_FALSE(feed_->Outgoing(ctx_, now + 400s)) << "an empty list is not repeated";
}

TEST_P(AgentFeedTest, RemoteReportsAreStoredUnderTheSendersHost) {
  TimePoint now = std::chrono::system_clock::now();
  // The report is dated ten minutes ahead. Kept as it is, it would count as newer than the
  // sender's next reports and keep them out.
  AgentReport r{.At = now + 10min, .Agents = {{.Container = "nb", .IP = "100.64.0.9"}}};
  feed_->IngestRemote(ctx_, 5, ToJson(r).dump(), now);
  // A report claiming to come from the local host and one that does not parse are both dropped,
  // which leaves host 5 alone in the store.
  feed_->IngestRemote(ctx_, kLocalHostID, ToJson(r).dump(), now);
  feed_->IngestRemote(ctx_, 6, "garbage", now);
  auto all = store_->All(ctx_, now);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ(db::TruncateTime(all->at(5).At), db::TruncateTime(now))
      << "a report from the future is dated now";
}

TEST_P(AgentFeedTest, HomesFollowTheNewestReportAndAreBounded) {
  // A failed ASSERT inside this lambda returns from the lambda and not from the test, so the test
  // runs on after it.
  auto put = [&](std::uint64_t host, TimePoint at, std::vector<Agent> agents) {
    AgentReport r{.At = at, .Agents = std::move(agents)};
    auto written = store_->Put(ctx_, host, r);
    ASSERT_TRUE(written) << written.error().Message();
  };
  put(2, kAgentsT0, {{.Container = "nb", .IP = "100.64.0.9"}, {.Container = "no-ip"}});
  put(5, kAgentsT0 + 1min, {{.Managed = true, .IP = "100.64.0.9", .FQDN = "a.netbird.cloud"}});
  // This report is newer than host 2's own first one but older than the one from host 5, so the
  // home, which is keyed by address, stays with host 5.
  put(2, kAgentsT0 + 30s, {{.Container = "late", .IP = "100.64.0.9"}});
  auto homes = store_->Homes(ctx_);
  ASSERT_TRUE(homes) << homes.error().Message();
  ASSERT_EQ(homes->size(), 1u) << "an agent without an address leaves no home";
  const PeerHome& h = homes->at("100.64.0.9");
  EXPECT_EQ(h.HostID, 5u) << "an older report does not move a home back";
  EXPECT_TRUE(h.Managed);
  EXPECT_EQ(h.Container, "");

  for (int i = 0; i < 2100; ++i) {
    put(100 + i, kAgentsT0 + 1h + 1s * i,
        {{.IP = "10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250)}});
  }
  ASSERT_TRUE(store_->Prune(ctx_, kAgentsT0 + 2h));
  // h refers into the old value of homes and must not be read after this assignment.
  homes = store_->Homes(ctx_);
  ASSERT_TRUE(homes);
  EXPECT_EQ(homes->size(), kMaxPeerHomes);
  EXPECT_FALSE(homes->contains("100.64.0.9")) << "the oldest homes go first";
  // The newest home dates from T0 + 1h + 2099s. This moment is 721 hours and one second later,
  // just past 30 days, which are 720 hours.
  ASSERT_TRUE(store_->Prune(ctx_, kAgentsT0 + 1h + 2100s + 721h));
  EXPECT_TRUE(store_->Homes(ctx_)->empty()) << "homes last 30 days";
}

TEST_P(AgentFeedTest, HomesKeepTheAddressTheHostRegistryKnows) {
  // A store of its own, since the one from SetUp has no address lookup. The registry's uppercase
  // answer must be kept in lowercase, and an empty answer must still leave a home.
  AgentStore store(&Db(), [](const Context&, std::uint64_t host) {
    return host == 3 ? std::string("AA:BB:CC:00:00:03") : std::string();
  });
  for (std::uint64_t host : {3, 4}) {
    AgentReport r{.At = kAgentsT0, .Agents = {{.IP = "100.64.0." + std::to_string(host)}}};
    ASSERT_TRUE(store.Put(ctx_, host, r));
  }
  auto homes = store.Homes(ctx_);
  ASSERT_TRUE(homes) << homes.error().Message();
  EXPECT_EQ(homes->at("100.64.0.3").HostMAC, "aa:bb:cc:00:00:03");
  EXPECT_EQ(homes->at("100.64.0.4").HostMAC, "") << "a machine the registry does not know";
}

TEST(PeerHome, SameName) {
  struct Case {
    const char* home;
    const char* label;
    bool same;
  };
  // Only the first label is compared, without regard to case, so the domain and a trailing dot do
  // not matter. An empty name on either side contradicts nothing and counts as the same.
  const Case cases[] = {
      {"Web.netbird.cloud.", "web.netbird.cloud", true},
      {"web.netbird.cloud", "web.other.example", true},
      {"web", "db", false},
      {"", "db", true},
      {"web", "", true},
  };
  for (const auto& c : cases) {
    PeerHome h{.FQDN = c.home};
    EXPECT_EQ(h.SameName({.DNSLabel = c.label}), c.same) << c.home << " / " << c.label;
  }
}

// TEST_P cases do not run until their suite is instantiated, so the database tests above depend on
// this line.
KELDRA_DB_TEST_SUITE(AgentFeedTest);

}  // namespace
}  // namespace keldra::netbird

/*
 * Exercises the probe result store against a migrated database and pins the JSON texts it
 * exchanges. Database cases write through PutLocal or Replace, then read back through MakeReport,
 * Local or the fresh views, so each check covers a whole round trip through the table. The fixture
 * owns the store and a settable clock which the store reads through a callback; moving that clock
 * ages rows without waiting. A separate case needs no database and compares encoded reports and
 * views with literal text.
 */
#include "netbird/probe/store.h"

#include <gtest/gtest.h>

#include "testing/db_fixture.h"

namespace keldra::netbird::probe {
namespace {

using namespace std::chrono_literals;

// Falls exactly on an hour: 1'800'000'000 / 3600 = 500000 with no remainder. The expected texts
// rely on this instant, both as 2027-01-15T08:00:00Z and as ring hour 500000, so changing it means
// changing them too.
const Time kT0 = std::chrono::system_clock::from_time_t(1'800'000'000);

// CheckedAt stays at kT0 even when a test stores the result under another time; the time that
// matters to the store is passed separately. The uptime and failure count are left unset, since
// the store works them out for local results.
Result Up(std::optional<int> status = std::nullopt) {
  return Result{.OK = true, .Status = status, .CheckedAt = kT0};
}
Result Down(std::string error, std::optional<int> status = std::nullopt) {
  return Result{.OK = false, .Status = status, .Error = std::move(error), .CheckedAt = kT0};
}

// The database parameter comes from the base fixture. Tests share one local identity, node "a" at
// site "s1", which the helpers below hard-code; other node names stand for remote senders.
class ProbeStoreTest : public keldra::testing::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    // A skip raised in the base SetUp returns only from that function, so this one has to stop by
    // itself before it touches the database.
    if (IsSkipped()) return;
    // The table has to exist before any store call, as the store's constructor only keeps the
    // pointer and the clock.
    ASSERT_TRUE(db::AutoMigrate(Db(), ProbesTable()));
    // The lambda captures the fixture, not the time, so a later assignment to now_ takes effect on
    // the store's next clock read.
    store_ = std::make_unique<Store>(&Db(), [this] { return now_; });
  }
  // Stores a result of node a and answers (changed, stored failures).
  std::pair<bool, std::int64_t> Put(const Result& r, Time at = kT0, std::string target = "relay") {
    auto [changed, st] =
        store_->PutLocal(ctx_, "a", "s1", kKindInfra, target, "rels://r:443", std::nullopt, r, at);
    // EXPECT is used because ASSERT cannot return from a function with a result. The streamed
    // error() is evaluated only when the check fails, which is the only time there is an error to
    // read.
    EXPECT_TRUE(st.has_value()) << st.error().Message();
    return {changed, Stored(target).Failures};
  }
  // Reads through MakeReport, so it sees what would be sent to other nodes. It returns the first
  // infra row with this target and ignores the endpoint, so it suits tests that keep one endpoint
  // per target.
  Result Stored(const std::string& target) {
    auto rep = store_->MakeReport(ctx_, "a", "s1", kT0);
    EXPECT_TRUE(rep.has_value());
    for (const auto& c : rep->Infra) {
      if (c.Target == target) return c.Value;
    }
    ADD_FAILURE() << "no row for " << target;
    return {};
  }
  std::unique_ptr<Store> store_;
  Time now_ = kT0;
  Context ctx_ = Context::Background();
};

TEST_P(ProbeStoreTest, CountsFailureStreaksAndReportsOnlyRealChanges) {
  struct Step {
    Result result;
    bool changed;
    std::int64_t failures;
  };
  // The steps run in order on one key, and each depends on the row left by the one before. The
  // streak goes 1, 2, 3, 4 even though the error text changes at 4; a success resets it to 0, and
  // the final failure starts again at 1. For successes the status is compared by its hundreds: 200
  // to 204 is no change, 200-range to 301 is.
  const std::vector<Step> steps = {
      {Down("refused"), true, 1},        // first result of the key
      {Down("refused"), true, 2},        // now confirmed
      {Down("refused"), false, 3},       // nothing new
      {Down("timeout"), true, 4},        // another error text
      {Up(200), true, 0},                // back up
      {Up(204), false, 0},               // same status class
      {Up(301), true, 0},                // another class
      {Down("HTTP 503", 503), true, 1},  // down with a status
  };
  int i = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE(i++);
    auto [changed, failures] = Put(s.result);
    EXPECT_EQ(changed, s.changed);
    EXPECT_EQ(failures, s.failures);
  }
}

TEST_P(ProbeStoreTest, AStoredFailureWithoutACountStillStartsAStreak) {
  // Replace stores the report's result as given, here a failure whose count is zero, under this
  // node's own key. The following Put then finds a previous failure without a streak.
  ASSERT_TRUE(store_->Replace(
      ctx_,
      Report{
          .Node = "a", .Site = "s1", .At = kT0, .Infra = {{"relay", "rels://r:443", Down("x")}}}));
  auto [changed, failures] = Put(Down("x"));
  // The uncounted stored failure is taken as 1, and the new one makes 2. Counting from the stored
  // zero would give 1 and delay the confirmation by one probe.
  EXPECT_EQ(failures, 2);
  EXPECT_TRUE(changed);  // the streak became confirmed
}

TEST_P(ProbeStoreTest, UptimeCoversTheLastDayOnly) {
  // Rounds down to a full hour, so that the offsets below land in known hourly ring slots.
  Time hour = std::chrono::system_clock::from_time_t(1'800'000'000 / 3600 * 3600);
  // These five successes lie outside the 24 hours and must not count. Inside are 3 successes and 1
  // failure from an hour ago plus 1 success now: 4 of 5, or 80 percent. With the old ones included
  // it would be 9 of 10, or 90.
  for (int i = 0; i < 5; ++i) Put(Up(), hour - 30h);
  for (int i = 0; i < 3; ++i) Put(Up(), hour - 1h);
  Put(Down("x"), hour - 1h);
  Put(Up(), hour + 10min);
  Result r = Stored("relay");
  ASSERT_TRUE(r.Uptime24h.has_value());
  EXPECT_DOUBLE_EQ(*r.Uptime24h, 80.0);
}

TEST_P(ProbeStoreTest, ReportsOfOtherNodesReplaceTheirRowsUnlessOlder) {
  // The two infra entries share target and endpoint, and so the row key; the later one must win
  // instead of failing the write. The service has no endpoint, which on the wire means that it
  // equals the URL.
  Report first{.Node = "b",
               .Site = "s1",
               .At = kT0,
               .Infra = {{"relay", "r1", Down("old")}, {"relay", "r1", Down("second")}},
               .Services = {{.Domain = "app.example",
                             .URL = "https://app.example",
                             .Mode = "http",
                             .Value = Up(200)}}};
  ASSERT_TRUE(store_->Replace(ctx_, first));
  auto infra = store_->Infra(ctx_);
  ASSERT_TRUE(infra.has_value());
  ASSERT_EQ(infra->size(), 1u);
  ASSERT_EQ((*infra)[0].Checks.size(), 1u);
  EXPECT_EQ((*infra)[0].Checks[0].Value.Error, "second");
  auto own = store_->Local(ctx_, "b", "s1");
  ASSERT_TRUE(own.has_value());
  // The stored row must carry the URL as its endpoint, because the endpoint is part of the key and
  // the short form exists only in the report.
  bool url_as_endpoint = false;
  for (const auto& row : *own) url_as_endpoint |= row.Endpoint == "https://app.example";
  EXPECT_TRUE(url_as_endpoint);

  Report older = first;
  older.At = kT0 - 1min;
  older.Infra = {{"relay", "r1", Up()}};
  // An older report is not an error: Replace succeeds and leaves the stored rows as they are, so
  // reports arriving out of order do no harm.
  ASSERT_TRUE(store_->Replace(ctx_, older));
  EXPECT_EQ((*store_->Infra(ctx_))[0].Checks[0].Value.Error, "second");

  // An equal time counts as not older, so this report is accepted. It replaces everything from the
  // sender: the relay row goes, and the service goes too because the report lists none.
  Report same_time{.Node = "b", .Site = "s1", .At = kT0, .Infra = {{"stun", "s:3478", Up()}}};
  ASSERT_TRUE(store_->Replace(ctx_, same_time));
  infra = store_->Infra(ctx_);
  ASSERT_EQ((*infra)[0].Checks.size(), 1u);
  EXPECT_EQ((*infra)[0].Checks[0].Target, "stun");
  EXPECT_TRUE(store_->Services(ctx_)->empty());
}

TEST_P(ProbeStoreTest, AnEmptyReportHasAnEmptyInfraListAndNoServices) {
  auto rep = store_->MakeReport(ctx_, "a", "s1", kT0);
  ASSERT_TRUE(rep.has_value());
  // An empty infra list is still written as [], while an empty services list is left out
  // altogether.
  EXPECT_EQ(EncodeReport(*rep),
            R"({"node":"a","site":"s1","at":"2027-01-15T08:00:00Z","infra":[]})");
  auto back = DecodeReport(EncodeReport(*rep));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->Node, "a");
  EXPECT_EQ(back->At, kT0);
}

TEST_P(ProbeStoreTest, ViewsHideRowsNotReceivedLatelyAndStaleRowsOfOthersGo) {
  ASSERT_TRUE(store_->Replace(
      ctx_, {.Node = "b", .Site = "s1", .At = kT0 - 2h, .Infra = {{"relay", "r", Up()}}}));
  Put(Up(), kT0 - 2h);  // this node's own old row
  // At 21 minutes past kT0 both rows drop out of the view, this node's own included. Hiding
  // deletes nothing; that is left to PruneStale below.
  now_ = kT0 + 21min;
  EXPECT_TRUE(store_->Infra(ctx_)->empty());
  // Both rows carry a time of kT0 - 2h, so both are past the one-hour limit. Only the row of b
  // goes, since the node and site passed here are exempt.
  ASSERT_TRUE(store_->PruneStale(ctx_, "a", "s1", now_));
  EXPECT_EQ(store_->Local(ctx_, "b", "s1")->size(), 0u);
  EXPECT_EQ(store_->Local(ctx_, "a", "s1")->size(), 1u);
}

TEST_P(ProbeStoreTest, ServicesGroupNodesByDomainAndURL) {
  // The senders are stored out of order on purpose. The results must come back by site first and
  // node second: a and z of s1, then b of s2.
  for (auto [node, site] : {std::pair{"z", "s1"}, std::pair{"b", "s2"}, std::pair{"a", "s1"}}) {
    ASSERT_TRUE(store_->Replace(ctx_, {.Node = node,
                                       .Site = site,
                                       .At = kT0,
                                       .Services = {{.Domain = "app.example",
                                                     .Endpoint = "https://app.example",
                                                     .URL = "https://app.example",
                                                     .Mode = "http",
                                                     .Auth = "sso",
                                                     .Value = Up(200)}}}));
  }
  auto services = store_->Services(ctx_);
  ASSERT_TRUE(services.has_value());
  ASSERT_EQ(services->size(), 1u);
  const auto& s = (*services)[0];
  EXPECT_EQ(s.Auth, "sso");
  ASSERT_EQ(s.Results.size(), 3u);
  EXPECT_EQ(s.Results[0].Node, "a");
  EXPECT_EQ(s.Results[1].Node, "z");
  EXPECT_EQ(s.Results[2].Node, "b");
  // An unset HostID is written as an explicit null, not left out.
  EXPECT_EQ(ToJSON(s)["host_id"], nullptr);

  // One read of both kinds answers what the two reads answer.
  ASSERT_TRUE(store_->Replace(ctx_, {.Node = "a",
                                     .Site = "s1",
                                     .At = kT0,
                                     .Infra = {{"relay", "r2", Up()}, {"relay", "r1", Up()}},
                                     .Services = {{.Domain = "app.example",
                                                   .Endpoint = "https://app.example",
                                                   .URL = "https://app.example",
                                                   .Value = Up(200)}}}));
  // Comparing the JSON texts also compares the order of nodes, checks and services, so the
  // combined read has to sort as the single reads do. The endpoints r2 and r1 were given in
  // reverse to make that count. Only node a now has infra rows, hence one entry.
  auto fresh = store_->ReadFresh(ctx_);
  ASSERT_TRUE(fresh.has_value());
  auto infra = store_->Infra(ctx_);
  services = store_->Services(ctx_);
  ASSERT_TRUE(infra.has_value());
  ASSERT_TRUE(services.has_value());
  ASSERT_EQ(fresh->Infra.size(), 1u);
  ASSERT_EQ(fresh->Infra.size(), infra->size());
  EXPECT_EQ(ToJSON(fresh->Infra[0]), ToJSON((*infra)[0]));
  ASSERT_EQ(fresh->Services.size(), services->size());
  for (std::size_t i = 0; i < services->size(); ++i) {
    EXPECT_EQ(ToJSON(fresh->Services[i]), ToJSON((*services)[i]));
  }
}

TEST_P(ProbeStoreTest, PruningKeepsWhatThePlanStillNames) {
  for (const char* ep : {"r1", "r2", "r3"}) {
    auto [changed, st] =
        store_->PutLocal(ctx_, "a", "s1", kKindInfra, "relay", ep, std::nullopt, Up(), kT0);
    ASSERT_TRUE(st.has_value());
  }
  // Rows are kept by the full pair of target and endpoint: of r1, r2 and r3 only r2 survives, and
  // the answer is the 2 rows deleted. DeleteTarget then matches by target alone and removes the
  // last one.
  auto n = store_->PruneLocal(ctx_, "a", "s1", kKindInfra, {{"relay", "r2"}});
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 2);
  EXPECT_EQ(store_->Local(ctx_, "a", "s1")->size(), 1u);
  EXPECT_EQ(*store_->DeleteTarget(ctx_, "a", "s1", kKindInfra, "relay"), 1);
}

// Other nodes of the previous release read these reports, and the views answer with the same
// records: their text is pinned whole.
TEST(ProbeJSON, ReportAndViewsArePinned) {
  // Sets every optional value, while Up() below leaves them out, so the text shows both forms:
  // unset values become null, but a zero failure count is omitted.
  Result full{.OK = false,
              .LatencyMs = 12,
              .Status = 503,
              .Error = "down",
              .TLSExpiresAt = kT0 + 24h,
              .CheckedAt = kT0,
              .Uptime24h = 99.5,
              .Failures = 2};
  // The empty endpoint of the stun check is written as "", whereas that of the first service is
  // omitted; the second service shows an endpoint that is written.
  Report r{.Node = "a",
           .Site = "s1",
           .At = kT0,
           .Infra = {{"relay", "rels://r", full}, {"stun", "", Up()}},
           .Services = {{"app.example", "", "https://app.example", "http", "sso", Up(200)},
                        {"b.example", "e", "https://b.example", "tcp", "none", Up()}}};
  const std::string want =
      R"({"node":"a","site":"s1","at":"2027-01-15T08:00:00Z","infra":[{"target":"relay",)"
      R"("endpoint":"rels://r","result":{"ok":false,"latency_ms":12,"status":503,)"
      R"("error":"down","tls_expires_at":"2027-01-16T08:00:00Z",)"
      R"("checked_at":"2027-01-15T08:00:00Z","uptime_24h":99.5,"failures":2}},)"
      R"({"target":"stun","endpoint":"","result":{"ok":true,"latency_ms":null,"status":null,)"
      R"("error":"","tls_expires_at":null,"checked_at":"2027-01-15T08:00:00Z",)"
      R"("uptime_24h":null}}],"services":[{"domain":"app.example","url":"https://app.example",)"
      R"("mode":"http","auth":"sso","result":{"ok":true,"latency_ms":null,"status":200,)"
      R"("error":"","tls_expires_at":null,"checked_at":"2027-01-15T08:00:00Z",)"
      R"("uptime_24h":null}},{"domain":"b.example","endpoint":"e","url":"https://b.example",)"
      R"("mode":"tcp","auth":"none","result":{"ok":true,"latency_ms":null,"status":null,)"
      R"("error":"","tls_expires_at":null,"checked_at":"2027-01-15T08:00:00Z",)"
      R"("uptime_24h":null}}]})";
  EXPECT_EQ(EncodeReport(r), want);
  // Decoding the pinned text and encoding it again must give the same bytes, which shows that no
  // field is lost or defaulted on the way in.
  auto back = DecodeReport(want);
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_EQ(EncodeReport(*back), want);
  // A time that does not parse and a string in place of a boolean each reject the whole report
  // instead of falling back to a default.
  EXPECT_FALSE(DecodeReport(R"({"node":"a","at":"yesterday"})").has_value());
  EXPECT_FALSE(DecodeReport(R"({"node":"a","infra":[{"result":{"ok":"yes"}}]})").has_value());

  EXPECT_EQ(ToJSON(NodeInfra{"a", "s1", {{"stun", "x", Up()}}}).dump(),
            R"({"node":"a","site":"s1","checks":[{"target":"stun","endpoint":"x","result":)"
            R"({"ok":true,"latency_ms":null,"status":null,"error":"",)"
            R"("tls_expires_at":null,"checked_at":"2027-01-15T08:00:00Z","uptime_24h":null}}]})");
  ServiceProbes sp{"d", "u", "http", "pin", 7, {{"a", "s1", Down("x")}}};
  EXPECT_EQ(ToJSON(sp).dump(),
            R"({"domain":"d","url":"u","mode":"http","auth":"pin","host_id":7,"results":)"
            R"([{"node":"a","site":"s1","result":{"ok":false,"latency_ms":null,"status":null,)"
            R"("error":"x","tls_expires_at":null,"checked_at":"2027-01-15T08:00:00Z",)"
            R"("uptime_24h":null}}]})");
}

// Rows written by the previous release read back: the texts of a row are pinned.
TEST_P(ProbeStoreTest, RowTextsArePinned) {
  auto [changed, st] = store_->PutLocal(ctx_, "a", "s1", kKindService, "app.example", "https://e",
                                        Extra{"https://app.example", "http", "sso"}, Up(200), kT0);
  ASSERT_TRUE(st.has_value());
  auto rows = store_->Local(ctx_, "a", "s1");
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 1u);
  const auto& row = (*rows)[0];
  EXPECT_EQ(row.Extra, R"({"url":"https://app.example","mode":"http","auth":"sso"})");
  // One success at kT0 opens a single ring slot, with h as the hour number 1'800'000'000 / 3600 =
  // 500000.
  EXPECT_EQ(row.Ring, R"([{"h":500000,"ok":1,"fail":0}])");
  // The result passed in had no uptime; the store fills in 100.0 from the ring's 1 success and 0
  // failures before it writes the text.
  EXPECT_EQ(row.Result,
            R"({"ok":true,"latency_ms":null,"status":200,"error":"","tls_expires_at":null,)"
            R"("checked_at":"2027-01-15T08:00:00Z","uptime_24h":100.0})");
  EXPECT_EQ(row.UpdatedAt, kT0);
  EXPECT_EQ(row.ReceivedAt, kT0);
}

// TEST_P cases run only for an instantiated suite. ProbeJSON is a plain TEST and does not depend
// on this.
KELDRA_DB_TEST_SUITE(ProbeStoreTest);

}  // namespace
}  // namespace keldra::netbird::probe

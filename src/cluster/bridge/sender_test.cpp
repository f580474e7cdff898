/*
 * Drives a Sender from a queue of applied events into a scripted in-memory peer and checks what
 * arrives, in which batches and after which failures. The fixture builds the sender with a
 * leadership stub and a picker that has been probed once. A test pushes events, starts Run on its
 * own thread and polls with Eventually, because batching, retries and totals move on that thread.
 * Timing, federation and reconcile hooks are set before Start. Recorded requests are verified,
 * inflated and decoded before their entries are compared.
 */
#include "cluster/bridge/sender.h"

#include <gtest/gtest.h>

#include <mutex>

#include "auth/users/commands.h"
#include "cluster/bridge/signing.h"
#include "cluster/hosts/commands.h"
#include "cluster/metricstream/commands.h"
#include "cluster/raft/command_types.h"
#include "testing/eventually.h"

namespace keldra::cluster::bridge {
namespace {

using namespace std::chrono_literals;
using namespace raft::command;
using namespace auth::users::command;
using namespace hosts::command;
using namespace metricstream::command;
using keldra::testing::Eventually;

// A raft service that is enabled and takes its leadership from a flag; whatever else the sender
// asks is answered by the DisabledService base.
class Leadership final : public raft::DisabledService {
 public:
  bool Enabled() const override { return true; }
  bool IsLeader() const override { return leader.load(); }
  // Atomic because the loop thread can read it through IsLeader while the test thread owns the
  // fixture. It starts true, so a test leads unless it says otherwise.
  std::atomic<bool> leader{true};
};

// The hub as the sender sees it: every request recorded, answered as scripted.
struct FakeHub {
  // Post runs on the sender's thread while Count, Entries and Compressed run on the test's, so all
  // four take this lock.
  std::mutex mu;
  std::vector<httpclient::Request> got;
  std::vector<httpclient::Response> script;  // answered in turn; then 200
  // The returned function captures this, so the hub has to outlive the sender holding it. The
  // fixture ensures that by declaring hub_ before sender_.
  Sender::Post Post() {
    return [this](const httpclient::Request& req) -> Result<httpclient::Response> {
      std::lock_guard lock(mu);
      // Recorded before the answer is chosen, so refused attempts count too: one scripted 503
      // followed by a success makes Count() 2.
      got.push_back(req);
      if (script.empty()) return httpclient::Response{.status = 200, .status_text = "200 OK"};
      auto r = script.front();
      script.erase(script.begin());
      return r;
    };
  }
  std::size_t Count() {
    std::lock_guard lock(mu);
    return got.size();
  }
  // The entries of the n-th request, after checking its signature.
  std::vector<Envelope> Entries(std::size_t n) {
    std::lock_guard lock(mu);
    const auto& req = got.at(n);
    std::string ts, sig, cluster, encoding;
    for (const auto& [k, v] : req.headers) {
      if (k == kTimestampHeader) ts = v;
      if (k == kSignatureHeader) sig = v;
      if (k == kClusterIDHeader) cluster = v;
      if (k == "Content-Encoding") encoding = v;
    }
    // The signature covers the bytes as sent, so it is checked before inflating. Verify uses the
    // system clock here, which also requires the timestamp to be recent.
    EXPECT_TRUE(Verify("s3cret", sig, std::stoll(ts), cluster, req.body));
    // With no Content-Encoding header the encoding stays empty and Gunzip hands the body back
    // unchanged, so compressed and plain requests share this path.
    auto body = Gunzip(encoding, req.body);
    EXPECT_TRUE(body);
    auto entries = DecodeBatch(*body);
    EXPECT_TRUE(entries);
    return *entries;
  }
  bool Compressed(std::size_t n) {
    std::lock_guard lock(mu);
    for (const auto& [k, v] : got.at(n).headers) {
      if (k == "Content-Encoding") return v == "gzip";
    }
    return false;
  }
};

class SenderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The picker gets an answering function of its own, so probes neither use up hub_.script nor
    // show in Count().
    picker_ = std::make_shared<Picker>(
        quiet_, nullptr, "site", std::vector<std::string>{"http://hub"}, "",
        [](const httpclient::Request&) -> Result<httpclient::Response> {
          return httpclient::Response{.status = 204, .status_text = "204 No Content"};
        });
    picker_->ProbeOnce(Context::Background());
    sender_ = std::make_unique<Sender>(quiet_, &svc_, &events_, picker_, "s3cret", "site", "n1",
                                       hub_.Post());
    // The short tick lets a batch of one or two entries leave quickly, without having to fill up
    // first.
    sender_->WithTiming(20ms, 1h);
  }
  void Start() {
    loop_ = std::jthread([this] { sender_->Run(ctx_); });
  }
  void TearDown() override {
    // Cancel must come before the join, or Run would have no reason to return. The thread is not
    // joinable when a test has already joined it.
    cancel_();
    if (loop_.joinable()) loop_.join();
  }
  // An empty origin stands for a command made in this cluster: entry 1 of the first test has none
  // and arrives stamped "site".
  void Applied(std::uint64_t index, raft::CommandType type, nlohmann::ordered_json payload,
               std::string origin = "") {
    events_.Push({.Index = index,
                  .Cmd = {.Type = type,
                          .OriginClusterID = std::move(origin),
                          .Timestamp = std::chrono::system_clock::now(),
                          .Payload = payload.dump()}});
  }

  log::Logger quiet_{log::Options{.level = log::Level::kFatal, .to_stderr = false}};
  Leadership svc_;
  raft::ApplyEventQueue events_{1024};
  FakeHub hub_;
  std::shared_ptr<Picker> picker_;
  std::unique_ptr<Sender> sender_;
  std::pair<Context, Canceler> ctx_pair_ = WithCancel(Context::Background());
  Context& ctx_ = ctx_pair_.first;
  Canceler& cancel_ = ctx_pair_.second;
  // Declared last and so destroyed first: a jthread joins on destruction, while the members Run
  // uses still exist.
  std::jthread loop_;
};

// Of five events only the first leaves: 2 is held back while globals is false, 3 is a metric
// batch, 4 came from another cluster and 5 is itself a bridge batch.
TEST_F(SenderTest, ShipsWhatOtherClustersMustSeeSignedAndCompressed) {
  bool globals = false;
  sender_->WithFederation(SecretCodec{}, [&] { return globals; });
  Applied(1, kHostUpsert, {{"name", "box"}});
  Applied(2, kUserUpsert, {{"email", "a@example.com"}});  // shared: waits for the first pull
  Applied(3, kMetricBatch, nlohmann::ordered_json::object());
  Applied(4, kHostUpsert, {{"name", "imported"}}, "hub");
  Applied(5, kBridgeEnvelopeBatch, {{"entries", nlohmann::ordered_json::array()}}, "site");
  Start();
  ASSERT_TRUE(Eventually([&] { return hub_.Count() == 1; }));
  auto entries = hub_.Entries(0);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].OriginIndex, 1u);
  EXPECT_EQ(entries[0].OriginClusterID, "site");
  EXPECT_EQ(entries[0].OriginNodeID, "n1");
  EXPECT_TRUE(hub_.Compressed(0));
  EXPECT_EQ(hub_.got[0].url, "http://hub/api/v1/raft/bridge/replicate");

  // Opening the gate does not bring entry 2 back: the next request starts at 6, and the total ends
  // at 2, for entries 1 and 6.
  globals = true;
  Applied(6, kUserUpsert, {{"email", "b@example.com"}});
  ASSERT_TRUE(Eventually([&] { return hub_.Count() == 2; }));
  EXPECT_EQ(hub_.Entries(1).at(0).OriginIndex, 6u);
  // The hub counts a request while the post is still running, so the total, which moves after the
  // reply, has to be polled.
  EXPECT_TRUE(Eventually([&] { return sender_->Snapshot().ShippedTotal == 2; }));
}

TEST_F(SenderTest, FiftyEntriesLeaveWithoutWaitingForTheTick) {
  // With an hour between ticks, only the batch size can trigger a request within the test.
  sender_->WithTiming(1h, 1h);
  for (std::uint64_t i = 1; i <= 50; ++i) Applied(i, kHostLastSeen, {{"host_id", i}});
  Start();
  ASSERT_TRUE(Eventually([&] { return hub_.Count() == 1; }));
  EXPECT_EQ(hub_.Entries(0).size(), 50u);
}

TEST_F(SenderTest, AFollowerSendsNothing) {
  svc_.leader = false;
  Applied(1, kHostUpsert, {{"name", "box"}});
  sender_->Enqueue({Envelope{.Type = kUserUpsert, .Payload = "{}"}});
  Start();
  // Waits until the event was taken from the queue and something is pending, so a count of zero
  // means withheld and not merely unseen.
  ASSERT_TRUE(Eventually([&] { return events_.Size() == 0 && sender_->Snapshot().Pending > 0; }));
  cancel_();
  // Joined before counting, so no request can still be on its way.
  loop_.join();
  EXPECT_EQ(hub_.Count(), 0u);
}

TEST_F(SenderTest, FailuresBackOffAndTheFirstSuccessReconciles) {
  std::atomic<int> reconciles{0};
  sender_->WithReconcile([&](const Context&) { ++reconciles; });
  // One refusal only; the emptied script then answers 200 to the retry.
  hub_.script = {{.status = 503,
                  .status_text = "503 Service Unavailable",
                  .body = R"({"error":"replicate busy; retry"})"}};
  Applied(1, kHostUpsert, {{"name", "box"}});
  Start();
  ASSERT_TRUE(Eventually([&] { return !sender_->Snapshot().LastShipErr.empty(); }));
  EXPECT_EQ(sender_->Snapshot().LastShipErr,
            R"(peer returned 503 Service Unavailable: {"error":"replicate busy; retry"})");
  // The hub answers its probes, but one that turns shipments away is not called healthy.
  Sample hub = picker_->Snapshot().at(0);
  EXPECT_FALSE(hub.Healthy());
  EXPECT_EQ(hub.LastShipErr, R"(503 Service Unavailable: {"error":"replicate busy; retry"})");
  // The retry comes after about a second and carries the same entry.
  ASSERT_TRUE(Eventually([&] { return sender_->Snapshot().ShippedTotal == 1; }));
  EXPECT_EQ(hub_.Entries(1).at(0).OriginIndex, 1u);
  EXPECT_TRUE(sender_->Snapshot().LastShipErr.empty());
  EXPECT_TRUE(picker_->Snapshot().at(0).Healthy()) << "a shipment taken clears the refusal";
  // Polled because the hook may run after the shipped total has already moved.
  EXPECT_TRUE(Eventually([&] { return reconciles.load() == 1; }));
}

TEST_F(SenderTest, APeerThatCannotInflateGetsPlainBodiesFromThenOn) {
  // 0x1f is the first byte of every gzip stream, so this is the complaint of a peer that parses
  // the body without inflating it.
  hub_.script = {{.status = 400,
                  .status_text = "400 Bad Request",
                  .body = R"({"error":"decode batch: invalid character '\\x1f'"})"}};
  Applied(1, kHostUpsert, {{"name", "box"}});
  Start();
  ASSERT_TRUE(Eventually([&] { return hub_.Count() == 2; }));
  EXPECT_TRUE(hub_.Compressed(0));
  EXPECT_FALSE(hub_.Compressed(1));
  EXPECT_EQ(hub_.Entries(1).size(), 1u);
}

TEST_F(SenderTest, WhileBackingOffOnlyTheNewestTwoHundredWait) {
  // Down for good: every attempt fails.
  hub_.script.assign(100, {.status = 502, .status_text = "502 Bad Gateway"});
  Applied(1, kHostUpsert, {{"name", "first"}});
  Start();
  // The first failure has to happen before the rest is pushed, so that the entries pile up during
  // the back-off.
  ASSERT_TRUE(Eventually([&] { return hub_.Count() == 1; }));
  // Entries 1 to 301 compete for 200 places: 102 to 301 stay, and 301 - 200 = 101 are dropped, the
  // one that failed first among them.
  for (std::uint64_t i = 2; i <= 301; ++i) Applied(i, kHostLastSeen, {{"host_id", i}});
  ASSERT_TRUE(Eventually([&] { return sender_->Snapshot().Pending == 200; }));
  hub_.script.clear();
  ASSERT_TRUE(Eventually([&] { return sender_->Snapshot().ShippedTotal == 200; }));
  auto entries = hub_.Entries(hub_.Count() - 1);
  EXPECT_EQ(entries.front().OriginIndex, 102u) << "the oldest went first";
  EXPECT_EQ(entries.back().OriginIndex, 301u);
  EXPECT_EQ(sender_->TakeDropped(), 101u) << "what the log will not bring is told once";
  EXPECT_EQ(sender_->TakeDropped(), 0u);
}

// Zero or a negative delay starts at 1s; otherwise the delay doubles, is capped at 60s and is then
// scaled by 0.75 + u/2. So 2s with u = 0 gives 4s * 0.75 = 3s, and 60s with u = 0.75 gives 60s *
// 1.125 = 67.5s: the cap applies before the spread.
TEST(NextBackoffTest, DoublesToAMinuteWithinAQuarter) {
  struct Case {
    std::chrono::nanoseconds previous;
    double u;
    std::chrono::nanoseconds want;
  } cases[] = {
      {0ns, 0.5, 1s},  {-5s, 0.5, 1s},  {1s, 0.5, 2s},         {16s, 0.5, 32s},
      {40s, 0.5, 60s}, {60s, 0.0, 45s}, {60s, 0.75, 67'500ms}, {2s, 0.0, 3s},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NextBackoff(c.previous, c.u), c.want) << c.previous.count() << " " << c.u;
  }
}

}  // namespace
}  // namespace keldra::cluster::bridge

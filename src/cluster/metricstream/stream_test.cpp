/*
 * Exercises the metric stream from both ends: the text a batch is encoded to, the receiver that
 * authenticates and decodes it, and the sender that signs, compresses and posts it. No network is
 * involved. Receiver tests hand a request straight to Handle and look at what reached
 * FakeIngester, while sender tests replace the post function and look at what was recorded. Time
 * comes from a FakeClock shared with the object under test, so signatures, pauses and log periods
 * move only when a test advances it. A sender test has to call Wait after Broadcast before it
 * reads posts, log lines or deliveries, which is what the Send helper does.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "cluster/bridge/signing.h"
#include "cluster/metricstream/batch.h"
#include "cluster/metricstream/receiver.h"
#include "cluster/metricstream/sender.h"
#include "cluster/raft/node_key.h"
#include "testing/fake_clock.h"
#include "testing/log_lines.h"

namespace keldra::cluster::metricstream {
namespace {

using namespace std::chrono_literals;

// Signing timestamps are whole nanoseconds since the clock's epoch. They are read from the same
// fake clock the receiver is given, so a request built here is current by the receiver's own time.
std::int64_t Ns(const Clock& clock) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(clock.Now().time_since_epoch())
      .count();
}

// Kinds hold raw JSON text, so the space inside "[ ]" has to survive encoding. The timestamp is
// 1,765,720,000.5 seconds after the epoch, which is written as 2025-12-14T13:46:40.5Z with the
// fraction cut to the digits it needs. cpu comes out ahead of docker although the batch lists
// docker first.
TEST(MetricBatch, CarriesRawMembersByteForByteAndLeavesEmptyOnesOut) {
  const BatchFormat format;
  MetricBatchPayload b{.HostMAC = "aa:00:00:00:00:02",
                       .Timestamp = Clock::TimePoint{} + 1'765'720'000'500'000'000ns,
                       .Kinds = {{"docker", "[ ]"}, {"cpu", R"({"usage_percent":5.25,"cores":8})"}},
                       .NodeAlert = hosts::NodeAlert{.Kind = "raft_isolated", .Title = "cut"}};
  const std::string json = format.Encode(b);
  EXPECT_TRUE(json.starts_with(
      R"({"host_mac":"aa:00:00:00:00:02","ts":"2025-12-14T13:46:40.5Z","cpu":{"usage_percent":5.25,"cores":8},"docker":[ ],"node_alert":{)"))
      << json;
  // Neither value was set in the batch, so its key must be missing altogether, not present with a
  // null or an empty string.
  EXPECT_EQ(json.find("memory"), std::string::npos);
  EXPECT_EQ(json.find("host_name"), std::string::npos);
  auto back = format.Decode(json);
  // ASSERT rather than EXPECT, because the lines below dereference the result and must not run on
  // a failed decode.
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->Kind("cpu"), b.Kind("cpu"));
  EXPECT_EQ(back->Timestamp, b.Timestamp);
  ASSERT_TRUE(back->NodeAlert);
  EXPECT_EQ(back->NodeAlert->Title, "cut");

  // Spacing and key order as the sender wrote them, nested strings with braces included.
  const std::string spaced =
      "{ \"host_mac\" : \"aa\", \"ts\":\"2026-01-01T00:00:00Z\",\n \"gpu\" : { \"b\": \"}]\\\"\", "
      "\"a\": [1, {}] } , \"disk\":12 }";
  // The gpu value holds a string containing a brace, a bracket and an escaped quote. Matching
  // brackets without tracking strings would end the value too early. The kept text runs from the
  // opening brace to its partner, without the blanks around it.
  auto kept = format.Decode(spaced);
  ASSERT_TRUE(kept) << kept.error().Message();
  EXPECT_EQ(kept->Kind("gpu"), "{ \"b\": \"}]\\\"\", \"a\": [1, {}] }");
  EXPECT_EQ(kept->Kind("disk"), "12");

  // The smallest batch: a MAC and a time.
  auto minimal = format.Decode(R"({"host_mac":"aa:00:00:00:00:02","ts":"2026-01-01T00:00:00Z"})");
  // Both of these members are required: RefusesWhatIsNotABatch drops each in turn and expects a
  // refusal.
  ASSERT_TRUE(minimal);
  EXPECT_TRUE(minimal->Kinds.empty());
  EXPECT_TRUE(minimal->Members.empty());
}

// Members the subsystems declare: a list that fails its check refuses the batch, a text goes as
// a JSON string.
Status AList(const nlohmann::json& value) {
  // The error text becomes the reason for refusing the whole batch; one bad declared member is not
  // merely skipped.
  return value.is_array() ? Ok() : Failf("json member \"later\" is not a list");
}
// The entries stand out of place order on purpose, so that a format which kept declaration order
// would fail. Judging by the expected text, the node alert falls between places 200 and 500. The
// three entries also cover the three treatments: raw with a check, text that gets quoted and
// escaped, and raw without a check.
const BatchFormat kDeclared({
    {.key = "later", .place = 500, .check = AList},
    {.key = "early_text", .place = 200, .text = true},
    {.key = "early", .place = 100},
});

// Declared members go in place order around the node alert, whatever order they were declared
// and set in; an undeclared member is neither written nor read.
TEST(MetricBatch, WritesDeclaredMembersInPlaceOrderAroundTheNodeAlert) {
  MetricBatchPayload b{.HostMAC = "aa",
                       .Timestamp = Clock::TimePoint{} + 1'765'720'000'500'000'000ns,
                       .Kinds = {{"cpu", R"({"usage_percent":1})"}},
                       .Members = {{"later", "[ 1 ]"},
                                   {"undeclared", "{}"},
                                   {"early_text", "say \"hi\""},
                                   {"early", R"({"a": 1})"}},
                       .NodeAlert = hosts::NodeAlert{.Kind = "raft_isolated", .Title = "cut"}};
  const std::string json = kDeclared.Encode(b);
  // The alert writes its unset fields as empty strings and an unset time as the epoch, unlike
  // batch members, which are dropped when empty. The raw members keep their inner spacing, as in
  // "[ 1 ]" and {"a": 1}, while the text member gains quotes and escapes.
  EXPECT_EQ(
      json,
      R"json({"host_mac":"aa","ts":"2025-12-14T13:46:40.5Z","cpu":{"usage_percent":1},"early":{"a": 1},"early_text":"say \"hi\"","node_alert":{"kind":"raft_isolated","severity":"","title":"cut","detail":"","since":"1970-01-01T00:00:00Z"},"later":[ 1 ]})json");
  auto back = kDeclared.Decode(json);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->Member("early"), R"({"a": 1})");
  // Decoding undoes the escaping, so a text member comes back as it was set and not as the JSON
  // literal.
  EXPECT_EQ(back->Member("early_text"), "say \"hi\"");
  EXPECT_EQ(back->Member("later"), "[ 1 ]");
  // Encoding the decoded batch must give identical bytes, so a batch can be read and written again
  // without drift.
  EXPECT_EQ(kDeclared.Encode(*back), json);

  // A format without the members reads the same text as a batch without them.
  auto plain = BatchFormat().Decode(json);
  ASSERT_TRUE(plain) << plain.error().Message();
  EXPECT_TRUE(plain->Members.empty());
  ASSERT_TRUE(plain->NodeAlert);

  // Without members after it, the node alert comes last; empty members are left out.
  b.Members = {{"early", "1"}, {"early_text", ""}, {"later", ""}};
  // With early_text and later empty, early (place 100) is directly followed by the alert and then
  // the closing brace, with no stray comma where the empty members would have been.
  EXPECT_TRUE(kDeclared.Encode(b).ends_with(
      R"("early":1,"node_alert":{"kind":"raft_isolated","severity":"","title":"cut","detail":"","since":"1970-01-01T00:00:00Z"}})"))
      << kDeclared.Encode(b);
}

TEST(MetricBatch, RefusesWhatIsNotABatch) {
  const char* cases[] = {
      "[1,2]",
      "not json",
      R"({"ts":"2026-01-01T00:00:00Z"})",
      R"({"host_mac":"aa","ts":"yesterday"})",
      R"({"host_mac":"aa"})",
      R"({"host_mac":7,"ts":"2026-01-01T00:00:00Z"})",
      R"({"host_mac":"aa","ts":"2026-01-01T00:00:00Z","node_alert":"x"})",
      R"({"host_mac":"aa","ts":"2026-01-01T00:00:00Z","later":{}})",
      R"({"host_mac":"aa","ts":"2026-01-01T00:00:00Z","early_text":{}})",
  };
  // The declared format is needed here: the last two cases are refused because later must be a
  // list and early_text a string. A plain BatchFormat passes over members it does not know.
  for (const char* c : cases) EXPECT_FALSE(kDeclared.Decode(c)) << c;
  // Null members read as absent.
  auto nulls = kDeclared.Decode(
      R"({"host_mac":"aa","ts":"2026-01-01T00:00:00Z","later":null,"early_text":null,"early":null})");
  ASSERT_TRUE(nulls) << nulls.error().Message();
  EXPECT_TRUE(nulls->Members.empty());
}

// Takes what the receiver hands on.
struct FakeIngester final : Ingester {
  // Ingest holds this lock while it reads fail and appends to got. The tests set and read both
  // directly, after Handle has returned.
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> got;  // MAC, origin
  bool fail = false;
  Status Ingest(const Context&, MetricBatchPayload batch, std::string origin) override {
    std::lock_guard lock(mu);
    // Returns before recording, so got counts accepted batches and a failed one leaves no trace in
    // it.
    if (fail) return Failf("database is locked");
    got.emplace_back(batch.HostMAC, std::move(origin));
    return Ok();
  }
};

class ReceiverTest : public ::testing::Test {
 protected:
  // Builds a signed request and runs it through the fixture's receiver. The cluster named and the
  // secret signed with are separate arguments, so a test can pair a cluster with the wrong key.
  // For a compressed batch the caller passes the compressed bytes, and the signature covers those.
  http::Response Post(std::string body, const std::string& cluster, const std::string& secret,
                      std::string encoding = "") {
    http::Request req;
    req.method = "POST";
    req.body = std::move(body);
    const std::int64_t ts = Ns(clock_);
    req.headers.Set(bridge::kTimestampHeader, std::to_string(ts));
    req.headers.Set(bridge::kClusterIDHeader, cluster);
    req.headers.Set(bridge::kNodeIDHeader, "b");
    // Signs req.body and not the parameter, which was moved from above. The timestamp and cluster
    // must be the same values as in the headers, since the receiver checks the signature against
    // what the headers say.
    req.headers.Set(bridge::kSignatureHeader, bridge::Sign(secret, ts, cluster, req.body));
    if (!encoding.empty()) req.headers.Set("Content-Encoding", encoding);
    http::Response res;
    receiver_.Handle(req, res);
    return res;
  }
  // For refusals with a JSON body: parse throws on anything else, which fails the test. A body
  // without an error member gives an empty string.
  static std::string Error(const http::Response& res) {
    return nlohmann::json::parse(res.body).value("error", "");
  }

  // Members are initialised in declaration order and the receiver's initialiser uses clock_ and
  // sink_, so these two must stay above receiver_.
  testing::FakeClock clock_;
  FakeIngester sink_;
  Receiver receiver_{{.logger = log::Logger(log::Options{}),
                      .ingest = sink_,
                      .cluster_id = "c1",
                      .intra_secret = "intra",
                      .clock = clock_}};
  const std::string batch_ = R"({"host_mac":"aa:00:00:00:00:02","ts":"2026-01-01T00:00:00Z"})";
};

// The cluster header picks the key: c1 is the receiver's own and is checked with the intra secret,
// any other name with the bridge secret. The ingester is handed an empty origin for the own
// cluster and the sender's cluster name for a foreign one.
TEST_F(ReceiverTest, ChoosesTheKeyAndOriginByTheSendersCluster) {
  EXPECT_EQ(Post(batch_, "c1", "intra").status, 200);
  EXPECT_EQ(Error(Post(batch_, "c2", "bridge")), "cross-cluster metric stream not enabled");
  // Until a bridge secret is set, a foreign cluster is turned away with its own message, before
  // any question of a matching signature. The very same request is then accepted.
  receiver_.SetBridgeSecret("bridge");
  EXPECT_EQ(Post(batch_, "c2", "bridge").status, 200);
  // Neither secret stands in for the other: each is valid only for its own side of the choice.
  EXPECT_EQ(Error(Post(batch_, "c2", "intra")), "bridge: signature mismatch");
  EXPECT_EQ(Error(Post(batch_, "c1", "bridge")), "bridge: signature mismatch");
  receiver_.SetIntraSecret("");  // ignored
  receiver_.SetIntraSecret("rotated");
  EXPECT_EQ(Post(batch_, "c1", "rotated").status, 200);
  // Six posts were made and three accepted, so the list also shows that the refused ones never
  // reached the ingester.
  const std::vector<std::pair<std::string, std::string>> want = {
      {"aa:00:00:00:00:02", ""}, {"aa:00:00:00:00:02", "c2"}, {"aa:00:00:00:00:02", ""}};
  EXPECT_EQ(sink_.got, want);
}

TEST_F(ReceiverTest, BoundsAndDecodesTheBody) {
  auto [gz, ok] = bridge::Gzip(batch_);
  ASSERT_TRUE(ok);
  EXPECT_EQ(Post(gz, "c1", "intra", "gzip").status, 200);
  // Only the exact coding inflates: the compressed bytes are then no JSON.
  auto capital = Post(gz, "c1", "intra", "GZIP");
  EXPECT_EQ(capital.status, 400);
  EXPECT_TRUE(Error(capital).starts_with("decode batch: ")) << capital.body;

  // One byte over the raw limit is answered with 413. The inflated limit below is a separate check
  // that answers 400: a long run of one character shrinks enough to pass the raw limit and is
  // stopped while being decompressed.
  auto huge = Post(std::string(kMaxRawBatch + 1, ' '), "c1", "intra");
  EXPECT_EQ(huge.status, 413);
  auto [bomb, bomb_ok] = bridge::Gzip(std::string(kMaxInflatedBatch + 1, ' '));
  ASSERT_TRUE(bomb_ok);
  auto inflated = Post(bomb, "c1", "intra", "gzip");
  EXPECT_EQ(inflated.status, 400);
  EXPECT_EQ(Error(inflated), "decompress: gzip: decompressed body exceeds the limit");

  // A sink failure is reported as 500 and not 400, which separates a fault on the receiving node
  // from a bad batch. The count of one below is the gzip post at the top of the test.
  sink_.fail = true;
  auto failed = Post(batch_, "c1", "intra");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(Error(failed), "ingest: database is locked");
  EXPECT_EQ(sink_.got.size(), 1u) << "nothing of a refused batch reaches the sink";
}

// A node that was removed keeps the cluster secret and its own key: whatever sender its batch
// names, or none, it is refused. A member of an earlier release, whose catalog entry pins no key,
// is still heard on the cluster's signature alone.
TEST_F(ReceiverTest, ABatchOfThisClusterComesOnlyFromTheMemberItNamesSignedWithItsKey) {
  auto a_key = raft::NodeKey::Generate();
  auto gone_key = raft::NodeKey::Generate();
  ASSERT_TRUE(a_key && gone_key);
  // Uses its own receiver because the fixture's has no standing callback. The callback captures
  // the keys by reference, so they are declared first. It knows three kinds of sender: a is a
  // member with a pinned key, old is a member without one, and any other name is no member.
  Receiver receiver({.logger = log::Logger(log::Options{.to_stderr = false}),
                     .ingest = sink_,
                     .cluster_id = "c1",
                     .intra_secret = "intra",
                     .clock = clock_,
                     .standing = [&](std::string_view node) -> raft::SenderStanding {
                       if (node == "a") return {.member = true, .key = (*a_key)->Public()};
                       if (node == "old") return {.member = true};
                       return {.member = false};
                     }});
  // A batch as the holder of the cluster secret sends it, naming `node` (no header when null)
  // and signed by `key`, or carrying `proof` as its node signature.
  auto post = [&](const char* node, const raft::NodeKey* key, std::string proof = "") {
    http::Request req;
    req.method = "POST";
    req.body = batch_;
    const std::int64_t ts = Ns(clock_);
    const std::string signature = bridge::Sign("intra", ts, "c1", req.body);
    req.headers.Set(bridge::kTimestampHeader, std::to_string(ts));
    req.headers.Set(bridge::kClusterIDHeader, "c1");
    req.headers.Set(bridge::kSignatureHeader, signature);
    if (node != nullptr) req.headers.Set(bridge::kNodeIDHeader, node);
    if (key != nullptr) proof = key->Sign(node != nullptr ? node : "", signature);
    if (!proof.empty()) req.headers.Set(bridge::kNodeSignatureHeader, proof);
    http::Response res;
    receiver.Handle(req, res);
    return res;
  };
  // Made with the right key and the right name but over other text, so it shows that a proof
  // cannot be carried over to another batch.
  const std::string a_proof_elsewhere = (*a_key)->Sign("a", "the signature of another batch");
  // The posts run while this array is being initialised, so every response is already in hand when
  // the loop starts.
  struct Case {
    std::string name;
    http::Response res;
    std::string error;
  } cases[] = {
      {"no sender", post(nullptr, gone_key->get()), "the batch names no sending node"},
      {"an empty sender", post("", gone_key->get()), "the batch names no sending node"},
      {"the removed node itself", post("gone", gone_key->get()),
       "gone is not a member of this cluster"},
      {"another member without its signature", post("a", nullptr),
       "a signs as itself with its node key, and this carries no node signature"},
      {"another member under the removed node's key", post("a", gone_key->get()),
       "the node signature is not a's"},
      {"another member's signature of another batch", post("a", nullptr, a_proof_elsewhere),
       "the node signature is not a's"},
      {"a form of node signature not known here", post("a", nullptr, "v2:xyz"),
       "node signature of a form this node does not know (it takes v1)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.res.status, 403) << c.name << ": " << c.res.body;
    auto body = nlohmann::json::parse(c.res.body);
    EXPECT_EQ(body.value("code", ""), "not_a_member") << c.name;
    EXPECT_EQ(body.value("error", ""), c.error) << c.name;
  }
  // Has to come before the two accepted posts below, which add the only entries to the sink.
  EXPECT_TRUE(sink_.got.empty()) << "no machine is touched by a refused batch";
  EXPECT_EQ(post("a", a_key->get()).status, 200) << "the member itself";
  EXPECT_EQ(post("old", nullptr).status, 200) << "a member of an earlier release";
  EXPECT_EQ(sink_.got.size(), 2u);
}

// Records the posts a sender makes and answers them with a fixed status.
struct FakePeers {
  std::mutex mu;
  std::vector<Post> posts;
  int status = 200;
  std::string body = "  refused  ";
  // The returned function keeps a pointer to this object, which must outlive any sender using it.
  // Status and body are read at each post, so a test can change the answer between two sends.
  PostFunc Func() {
    return [this](const Post& p, std::chrono::nanoseconds,
                  const std::function<bool()>&) -> Result<PostReply> {
      std::lock_guard lock(mu);
      posts.push_back(p);
      return PostReply{.status = status, .body = body};
    };
  }
  // Empties the record as it returns it, so each call shows just the posts made since the last
  // one.
  std::vector<Post> Take() {
    std::lock_guard lock(mu);
    return std::exchange(posts, {});
  }
};

// Names are compared exactly, case included, and the first match wins. A missing header and an
// empty one both read as "".
std::string Header(const Post& p, std::string_view name) {
  for (const auto& [k, v] : p.headers) {
    if (k == name) return v;
  }
  return "";
}

class SenderTest : public ::testing::Test {
 protected:
  // The peer URLs end in one and two slashes on purpose; the first sender test expects both to be
  // trimmed before the metrics path is added.
  std::unique_ptr<Sender> Make(
      BridgeSettings bridge = {},
      std::function<std::optional<hosts::NodeAlert>()> node_alert = nullptr) {
    return std::make_unique<Sender>(
        SenderOptions{.logger = log::Logger(log::Options{}),
                      .list_peers = [](const Context&) -> Result<std::vector<std::string>> {
                        return std::vector<std::string>{"http://b:8080/", "http://c:8080//"};
                      },
                      .cluster_id = "c1",
                      .node_id = "a",
                      .intra_secret = "intra",
                      .bridge = std::move(bridge),
                      .post = peers_.Func(),
                      .node_alert = std::move(node_alert),
                      .clock = clock_});
  }
  // Wait returns once the posts of this broadcast are done. Without it the assertions would race
  // with them.
  void Send(Sender& s, MetricBatchPayload b = {.HostMAC = "aa:00:00:00:00:02"}) {
    s.Broadcast(Context::Background(), std::move(b));
    s.Wait();
  }

  testing::FakeClock clock_;
  FakePeers peers_;
};

TEST_F(SenderTest, SignsCompressesAndPostsToEveryPeer) {
  auto s = Make();
  Send(*s);
  auto posts = peers_.Take();
  ASSERT_EQ(posts.size(), 2u);
  // Collected in a set because the order in which peers are posted to is not part of the contract.
  std::set<std::string> urls;
  for (const Post& p : posts) {
    urls.insert(p.url);
    EXPECT_EQ(Header(p, "Content-Encoding"), "gzip");
    EXPECT_EQ(Header(p, "X-Bridge-Cluster-ID"), "c1");
    EXPECT_EQ(Header(p, "X-Bridge-Node-ID"), "a");
    const std::int64_t ts = std::stoll(Header(p, "X-Bridge-Timestamp"));
    // Verified over the body as posted, before it is decompressed: the sender compresses first and
    // signs the result, in step with how the receiver checks it.
    EXPECT_TRUE(
        bridge::Verify("intra", Header(p, "X-Bridge-Signature"), ts, "c1", *p.body, clock_));
    auto plain = bridge::Gunzip("gzip", *p.body);
    ASSERT_TRUE(plain);
    EXPECT_TRUE(BatchFormat().Decode(*plain));
  }
  EXPECT_EQ(urls, (std::set<std::string>{"http://b:8080/api/v1/cluster/metrics",
                                         "http://c:8080/api/v1/cluster/metrics"}));
}

// A node the cluster no longer counts in stops posting its figures to the peers that said so and
// says so once; each such peer is asked again after a pause, without another line, and a later
// refusal after a batch was taken is told again. Its batches carry its own signature.
TEST_F(SenderTest, ANodeToldItIsNoMemberStopsSendingAndSaysSoOnce) {
  auto lines = std::make_shared<testing::LogLines>();
  auto key = raft::NodeKey::Generate();
  ASSERT_TRUE(key);
  Sender s(SenderOptions{.logger = testing::LoggerInto(lines),
                         .list_peers = [](const Context&) -> Result<std::vector<std::string>> {
                           return std::vector<std::string>{"http://b:8080", "http://c:8080"};
                         },
                         .cluster_id = "c1",
                         .node_id = "a",
                         .intra_secret = "intra",
                         .node_key = *key,
                         .post = peers_.Func(),
                         .clock = clock_});
  Send(s);
  // The node signature is computed over this request's cluster signature. An empty answer from
  // RefuseNodeSignature means there is no reason to refuse.
  for (const Post& p : peers_.Take()) {
    EXPECT_EQ(raft::RefuseNodeSignature((*key)->Public(), "a", Header(p, "X-Bridge-Signature"),
                                        Header(p, "X-Bridge-Node-Signature")),
              "");
  }
  peers_.status = 403;
  peers_.body = R"({"code":"not_a_member","error":"a is not a member of this cluster"})";
  Send(s);
  EXPECT_EQ(peers_.Take().size(), 2u);
  // Three sends over three minutes stay within kNotMemberPause, so neither peer is contacted.
  for (int i = 0; i < 3; ++i) {
    clock_.Advance(1min);
    Send(s);
  }
  EXPECT_TRUE(peers_.Take().empty()) << "nothing more goes to the peers that refused it";
  const std::string_view said = "a peer says this node is not a member of its cluster";
  // Two peers refused, yet there is one warning: it is kept per node and not per peer. The refusal
  // also stays out of the ordinary failed-post lines.
  EXPECT_EQ(lines->Count(log::Level::kWarn, said), 1);
  EXPECT_EQ(lines->Count("metric post to peer failed"), 0);
  for (const Delivery& d : s.Deliveries()) {
    // The failure count stays at one because batches held back during the pause are not failures.
    // The last error keeps the status and the peer's whole answer.
    EXPECT_EQ(d.failed, 1u) << d.url;
    EXPECT_EQ(d.last_error, "status 403: " + peers_.body) << d.url;
  }

  clock_.Advance(kNotMemberPause);
  Send(s);
  EXPECT_EQ(peers_.Take().size(), 2u) << "asked again after the pause";
  EXPECT_EQ(lines->Count(log::Level::kWarn, said), 1) << "and not said again";

  // The first send goes out because the pause has run out, and its acceptance ends the holding
  // back, so the second follows with no clock advance: two sends to two peers make four posts.
  peers_.status = 200;
  clock_.Advance(kNotMemberPause);
  Send(s);
  Send(s);
  EXPECT_EQ(peers_.Take().size(), 4u) << "counted in again, it sends every batch";
  // The accepted batches also re-armed the warning, so this refusal brings the count from one to
  // two.
  peers_.status = 403;
  Send(s);
  EXPECT_EQ(lines->Count(log::Level::kWarn, said), 2) << "a new refusal is told";
}

// Every failed post names its peer and reason in the log, at most once per peer and period, and
// the deliveries show which peers the stream reaches.
TEST_F(SenderTest, FailedPostsAreLoggedPerPeerAndShowInTheDeliveries) {
  auto lines = std::make_shared<testing::LogLines>();
  Sender s(SenderOptions{
      .logger = testing::LoggerInto(lines),
      .list_peers = [](const Context&) -> Result<std::vector<std::string>> {
        return std::vector<std::string>{"https://b:8080", "https://c:8080", "https://d:8080"};
      },
      .cluster_id = "c1",
      .node_id = "a",
      .intra_secret = "intra",
      .post = [](const Post& p, std::chrono::nanoseconds,
                 const std::function<bool()>&) -> Result<PostReply> {
        // The expected trust text is built from the full posting URL, so the trust callback must
        // be asked with that URL. Asking with the bare peer address would fail every post, b's
        // included.
        if (p.trust_pem != "roots of " + p.url) return Failf("untrusted");
        if (p.url.starts_with("https://c")) {
          return Failf("SSL peer certificate or SSH remote key was not OK");
        }
        if (p.url.starts_with("https://d")) {
          return PostReply{.status = 401, .body = " bad signature "};
        }
        return PostReply{.status = 204};
      },
      .clock = clock_,
      .trust = [](std::string_view url) { return "roots of " + std::string(url); }});
  // The clock stands still, so c and d fail three times each within one period, and six failures
  // give two lines. The 401 body is logged with its outer blanks trimmed.
  for (int i = 0; i < 3; ++i) Send(s);
  EXPECT_EQ(lines->Count(log::Level::kWarn, "metric post to peer failed"), 2)
      << "one line per failing peer, not one per post";
  EXPECT_EQ(lines->Count("peer=https://c:8080/api/v1/cluster/metrics"), 1);
  EXPECT_EQ(lines->Count("SSL peer certificate"), 1);
  EXPECT_EQ(lines->Count("status 401: bad signature"), 1);
  // 31 seconds is past the logging period, so c and d get one more line each, four in all.
  clock_.Advance(31s);
  Send(s);
  EXPECT_EQ(lines->Count(log::Level::kWarn, "metric post to peer failed"), 4)
      << "a peer still failing is named again after the period";

  std::map<std::string, Delivery> by_url;
  for (auto& d : s.Deliveries()) by_url[d.url] = d;
  // The size is asserted first because operator[] on the map would quietly insert a blank delivery
  // for a missing URL.
  ASSERT_EQ(by_url.size(), 3u);
  const Delivery& ok = by_url["https://b:8080/api/v1/cluster/metrics"];
  // Three sends plus the one after the clock moved. The peer answers 204, so success is not
  // limited to 200.
  EXPECT_EQ(ok.delivered, 4u);
  EXPECT_EQ(ToJson(ok)["healthy"], true);
  const Delivery& bad = by_url["https://c:8080/api/v1/cluster/metrics"];
  EXPECT_EQ(bad.failed, 4u);
  // Equal to failed because this peer has never taken a batch that would have reset the run of
  // failures.
  EXPECT_EQ(bad.failing_since_ok, 4u);
  EXPECT_EQ(ToJson(bad)["healthy"], false);
  EXPECT_EQ(ToJson(bad)["last_error"], "SSL peer certificate or SSH remote key was not OK");
}

// A node that moved is listed under its new URL and a removed one not at all: the deliveries
// show the targets of now, and a catalog that cannot be read (the database away) takes none away
// and still reaches the peers last read.
TEST_F(SenderTest, TheDeliveriesFollowTheCatalogAsNodesMoveAndLeave) {
  // The sender's callbacks hold references to the catalog, the flag and the posted list, so these
  // are declared before it and outlive it.
  std::vector<std::string> catalog = {"https://b:8080", "https://c:8080", "https://d:8080"};
  bool readable = true;
  std::mutex posted_mu;
  std::vector<std::string> posted;
  Sender s(SenderOptions{.logger = log::Logger(log::Options{.to_stderr = false}),
                         .list_peers = [&](const Context&) -> Result<std::vector<std::string>> {
                           if (!readable) return Failf("database is locked");
                           return catalog;
                         },
                         .cluster_id = "c1",
                         .node_id = "a",
                         .intra_secret = "intra",
                         .post = [&](const Post& p, std::chrono::nanoseconds,
                                     const std::function<bool()>&) -> Result<PostReply> {
                           std::lock_guard lock(posted_mu);
                           posted.push_back(p.url);
                           return PostReply{.status = 204};
                         },
                         .clock = clock_});
  auto urls = [&] {
    std::set<std::string> out;
    for (const Delivery& d : s.Deliveries()) out.insert(d.url);
    return out;
  };
  Send(s);
  EXPECT_EQ(urls().size(), 3u);

  // d is gone and c has moved to c2, so three entries become two, and the old address of c does
  // not linger beside the new one.
  catalog = {"https://b:8080", "https://c2:8080"};
  Send(s);
  EXPECT_EQ(urls(), (std::set<std::string>{"https://b:8080/api/v1/cluster/metrics",
                                           "https://c2:8080/api/v1/cluster/metrics"}));

  readable = false;
  // Cleared so that the list compared below holds just the posts made while the catalog could not
  // be read.
  posted.clear();
  Send(s);
  EXPECT_EQ(urls().size(), 2u) << "an unreadable catalog removes nobody";
  std::sort(posted.begin(), posted.end());
  EXPECT_EQ(posted, (std::vector<std::string>{"https://b:8080/api/v1/cluster/metrics",
                                              "https://c2:8080/api/v1/cluster/metrics"}));
}

// A 400 answer to a compressed batch is taken to mean the peer cannot read gzip. The switch
// belongs to the sender and not to one peer, and it holds after the peers answer 200 again: later
// bodies carry no Content-Encoding and decode directly.
TEST_F(SenderTest, APeerRefusingGzipTurnsCompressionOffForGood) {
  auto s = Make();
  peers_.status = 400;
  Send(*s);
  EXPECT_TRUE(s->GzipDisabled());
  peers_.Take();
  peers_.status = 200;
  Send(*s);
  for (const Post& p : peers_.Take()) {
    EXPECT_EQ(Header(p, "Content-Encoding"), "");
    EXPECT_TRUE(BatchFormat().Decode(*p.body));
  }
}

// The table shows that the mode is compared without regard to case or outer blanks, that an empty
// mode sends, and that a sending mode without a shared secret does not.
TEST_F(SenderTest, PostsToTheBridgeSeedsOnlyInASendingMode) {
  struct Case {
    std::string mode, secret;
    bool to_seeds;
  };
  const Case cases[] = {
      {"push", "s", true}, {" Uplink ", "s", true}, {"send", "s", true}, {"both", "s", true},
      {"", "s", true},     {"receive", "s", false}, {"hub", "s", false}, {"push", "", false},
  };
  for (const Case& c : cases) {
    auto s = Make({.RemoteSeeds = {"https://hub/"}, .SharedSecret = c.secret, .Mode = c.mode});
    Send(*s);
    bool seeded = false;
    for (const Post& p : peers_.Take()) {
      // The two cluster peers from Make receive their posts in every mode, so those are passed
      // over here.
      if (p.url != "https://hub/api/v1/cluster/metrics") continue;
      seeded = true;
      const std::int64_t ts = std::stoll(Header(p, "X-Bridge-Timestamp"));
      // A seed's batch is signed with the bridge's shared secret but still names the sender's own
      // cluster, c1.
      EXPECT_TRUE(
          bridge::Verify(c.secret, Header(p, "X-Bridge-Signature"), ts, "c1", *p.body, clock_));
    }
    EXPECT_EQ(seeded, c.to_seeds) << c.mode;
  }
}

TEST_F(SenderTest, AnIsolatedNodeSendsOneBatchPer20sCarryingItsAlert) {
  std::optional<hosts::NodeAlert> alert = hosts::NodeAlert{.Kind = "raft_isolated", .Title = "cut"};
  // Captures alert by reference, so setting or clearing it below changes what the sender sees at
  // its next broadcast.
  auto s = Make({}, [&] { return alert; });
  std::vector<int> sent;
  for (int i = 0; i < 5; ++i) {
    Send(*s);
    auto posts = peers_.Take();
    if (!posts.empty()) {
      sent.push_back(i);
      auto batch = BatchFormat().Decode(*bridge::Gunzip("gzip", *posts[0].body));
      ASSERT_TRUE(batch && batch->NodeAlert);
      EXPECT_EQ(batch->NodeAlert->Title, "cut");
    }
    clock_.Advance(10s);
  }
  // The sends fall at 0, 10, 20, 30 and 40 seconds. With one batch allowed per 20 seconds, those
  // at 10 and 30 are held back.
  EXPECT_EQ(sent, (std::vector<int>{0, 2, 4}));
  // The clock now reads 50 seconds and the last batch left at 40, so an isolated node would still
  // be held back. With the alert cleared, the batch goes out at once.
  alert.reset();
  Send(*s);
  EXPECT_EQ(peers_.Take().size(), 2u) << "back to full rate at once";

  // A node that is not cut off (its database refusing writes, say) keeps its rate and tells of
  // its fault in every batch.
  alert = hosts::NodeAlert{.Kind = std::string(hosts::kAlertApplyStalled), .Title = "stalled"};
  // Both sends happen at the same instant, so any spacing between batches would stop the second.
  for (int i = 0; i < 2; ++i) {
    Send(*s);
    auto posts = peers_.Take();
    ASSERT_EQ(posts.size(), 2u) << i;
    auto batch = BatchFormat().Decode(*bridge::Gunzip("gzip", *posts[0].body));
    ASSERT_TRUE(batch && batch->NodeAlert);
    EXPECT_EQ(batch->NodeAlert->Title, "stalled");
  }
}

}  // namespace
}  // namespace keldra::cluster::metricstream

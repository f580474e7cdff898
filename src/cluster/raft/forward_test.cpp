#include "cluster/raft/forward.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <limits>

#include <nlohmann/json.hpp>

#include "api/middleware/ratelimit.h"
#include "cluster/raft/command.h"
#include "cluster/raft/command_types.h"
#include "cluster/raft/node.h"
#include "cluster/raft/node_key.h"
#include "testing/fake_clock.h"

namespace keldra::cluster::raft {
namespace {

using namespace std::chrono_literals;

// The leader's side: enabled, leading, and remembering what it was asked to submit.
class FakeLeader : public DisabledService {
 public:
  bool Enabled() const override { return enabled; }
  bool IsLeader() const override { return leader; }
  RaftStatus Status() const override {
    return {.Enabled = true, .ClusterID = " c1 ", .NodeID = node_id, .Peers = peers};
  }
  Result<SubmitResult> SubmitCommand(const Context&, const Command& cmd,
                                     std::chrono::nanoseconds timeout) override {
    submitted.push_back(cmd);
    last_timeout = timeout;
    SubmitResult r{.Index = 12, .Applied = true};
    if (applier_error) r.Err = Error("applier said no");
    return r;
  }
  Result<SubmitResult> SubmitForwarded(const Context& ctx, const Command& cmd,
                                       std::chrono::nanoseconds timeout) override {
    forwarded++;
    if (handing_over) return Fail(kErrNotLeader);
    if (submit_error) return Fail(*submit_error);
    return SubmitCommand(ctx, cmd, timeout);
  }
  bool handing_over = false;
  std::optional<Error> submit_error;
  bool enabled = true;
  bool leader = true;
  bool applier_error = false;
  std::string node_id = "a";
  std::vector<Peer> peers;
  std::vector<Command> submitted;
  // Submits made as a follower's forward (the followers are told of their commit at once).
  int forwarded = 0;
  std::chrono::nanoseconds last_timeout{};
};

constexpr std::string_view kSecret = "s3cret";

class ForwardTest : public ::testing::Test {
 protected:
  std::int64_t Now() const {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.Now().time_since_epoch())
        .count();
  }

  // A request signed the way a follower signs it.
  http::Request Signed(std::string body, std::int64_t ts) {
    http::Request req;
    req.method = "POST";
    req.body = std::move(body);
    req.headers.Set(kForwardClusterHeader, "c1");
    req.headers.Set(kForwardNonceHeader, "nonce-" + std::to_string(++nonces_));
    Resign(req, ts);
    return req;
  }
  // Signs the request as it stands, as sent at ts.
  static void Resign(http::Request& req, std::int64_t ts, std::string_view path = kForwardPath) {
    req.headers.Set(kForwardTimestampHeader, std::to_string(ts));
    req.headers.Set(kForwardSignatureHeader,
                    SignForward(kSecret, {.method = req.method,
                                          .path = path,
                                          .cluster = req.headers.Get(kForwardClusterHeader),
                                          .nonce = req.headers.Get(kForwardNonceHeader),
                                          .timestamp_ns = ts,
                                          .body = req.body}));
  }

  // A request signed by SignedHeaders, as a node sends it now.
  http::Request SignedFor(SignedRoute route, std::string_view secret = kSecret) {
    http::Request req;
    req.method = "POST";
    req.body = Body();
    for (auto& [name, value] :
         SignedHeaders(secret, kForwardPath, "c1", req.body, clock_.Now(), route)) {
      req.headers.Set(name, value);
    }
    return req;
  }

  http::Response Serve(http::Request req) {
    http::Response res;
    handler_.Forward(req, res);
    return res;
  }

  std::string Body() const {
    return EncodeCommand({.Type = 50,
                          .Timestamp = std::chrono::system_clock::time_point(1'700'000'000s),
                          .Payload = R"({"key":"a","value":"b"})"});
  }

  testing::FakeClock clock_;
  FakeLeader leader_;
  std::string secret_{kSecret};
  int nonces_ = 0;
  ForwardHandler handler_{&leader_, "configured-cluster", [this] { return secret_; },
                          log::Logger(log::Options{.to_stderr = false}), clock_};
};

TEST_F(ForwardTest, SubmitsASignedCommandAsReceived) {
  auto res = Serve(Signed(Body(), Now()));
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, R"({"index":12,"applied":true})");
  ASSERT_EQ(leader_.submitted.size(), 1u);
  EXPECT_EQ(EncodeCommand(leader_.submitted[0]), Body());
  EXPECT_EQ(leader_.last_timeout, 5s);
  EXPECT_EQ(leader_.forwarded, 1);

  leader_.applier_error = true;
  res = Serve(Signed(Body(), Now()));
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, R"({"index":12,"applied":true,"err":"applier said no"})");
}

// A submit that failed in a way the follower can mend by sending it again (to whichever node
// leads then, under the same id) is answered 503, which it retries; any other failure is the
// leader's fault.
TEST_F(ForwardTest, AnswersWhatTheFollowerMayRetryWith503) {
  struct Case {
    const char* name;
    Error err;
    int status;
  };
  const Case cases[] = {
      {"handing the leadership over", Error(kErrNotLeader), 503},
      {"the leadership lost while the entry was on its way",
       WrapAs(kErrOutcomeUnknown, "raft: apply: outcome not known",
              Error("raft: server has lost leadership")),
       503},
      {"committed, not applied on the leader in time",
       WrapAs(kErrOutcomeUnknown, "raft: entry 155 committed, not yet applied here",
              Error(kErrDeadlineExceeded)),
       503},
      {"a failure of the leader", Error("raft: encode command: bad"), 500},
  };
  for (const Case& c : cases) {
    leader_.submit_error = c.err;
    auto res = Serve(Signed(Body(), Now()));
    EXPECT_EQ(res.status, c.status) << c.name << ": " << res.body;
  }
}

// A node removed while its advertisement was on the way is not listed again by it.
TEST_F(ForwardTest, TakesAnAdvertisementOnlyOfAMember) {
  const std::string advertise_b = EncodeCommand(
      {.Type = command::kPeerNodeAdvertise,
       .Timestamp = std::chrono::system_clock::time_point(1'700'000'000s),
       .Payload = R"({"cluster_id":"c1","node_id":"b","url":"https://10.0.0.2:8443"})"});
  leader_.peers = {{.ID = "a", .Addr = "10.0.0.1:7000", .Suffrage = "voter"},
                   {.ID = "b", .Addr = "10.0.0.2:7000", .Suffrage = "nonvoter"}};
  EXPECT_EQ(Serve(Signed(advertise_b, Now())).status, 200);
  ASSERT_EQ(leader_.submitted.size(), 1u);

  leader_.peers.pop_back();
  auto res = Serve(Signed(advertise_b, Now()));
  EXPECT_EQ(res.status, 409);
  EXPECT_NE(res.body.find("not a member of this cluster"), std::string::npos) << res.body;
  EXPECT_EQ(leader_.submitted.size(), 1u);
  // Other writes of a node are not its advertisement.
  EXPECT_EQ(Serve(Signed(Body(), Now())).status, 200);
}

TEST_F(ForwardTest, RefusesWhatItCannotTrust) {
  struct Case {
    const char* name;
    std::function<void(http::Request&)> alter;
    int status;
    std::string error;
  };
  auto stale = Now() - std::chrono::nanoseconds(6min).count();
  // Signed properly, but as sent at ts.
  auto signed_at = [](std::int64_t ts) { return [ts](http::Request& r) { Resign(r, ts); }; };
  const Case cases[] = {
      {"unsigned", [](http::Request& r) { r.headers.Remove(kForwardSignatureHeader); }, 401,
       "unsigned command forward rejected"},
      {"stale", signed_at(stale), 401,
       "raft: forward timestamp outside the allowed clock skew of 5m0s"},
      {"from another cluster", [](http::Request& r) { r.headers.Set(kForwardClusterHeader, "c2"); },
       401, "forward from a foreign cluster is not accepted here"},
      // The cluster is part of what is signed: a request must name it.
      {"naming no cluster", [](http::Request& r) { r.headers.Remove(kForwardClusterHeader); }, 401,
       "forward from a foreign cluster is not accepted here"},
      {"method changed after signing",
       [](http::Request& r) {
         r.headers.Set(kForwardClusterHeader, "c1");
         r.method = "PUT";
       },
       401, "raft: forward signature mismatch"},
      {"signed for another endpoint",
       [now = Now()](http::Request& r) { Resign(r, now, "/api/v1/cluster/leave"); }, 401,
       "raft: forward signature mismatch"},
      {"nonce changed after signing",
       [](http::Request& r) { r.headers.Set(kForwardNonceHeader, "another"); }, 401,
       "raft: forward signature mismatch"},
      {"without a nonce", [](http::Request& r) { r.headers.Remove(kForwardNonceHeader); }, 401,
       "raft: missing forward nonce"},
      {"upper-case signature",
       [](http::Request& r) {
         std::string sig(r.headers.Get(kForwardSignatureHeader));
         for (char& ch : sig) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
         r.headers.Set(kForwardSignatureHeader, sig);
       },
       401, "raft: forward signature mismatch"},
      {"body re-encoded after signing",
       [](http::Request& r) { r.body = nlohmann::json::parse(r.body).dump(2); }, 401,
       "raft: forward signature mismatch"},
      // Peer-chosen extremes: the distance to them overflows a signed subtraction.
      {"timestamp at the earliest signed value",
       signed_at(std::numeric_limits<std::int64_t>::min()), 401,
       "raft: forward timestamp outside the allowed clock skew of 5m0s"},
      {"timestamp at the latest signed value", signed_at(std::numeric_limits<std::int64_t>::max()),
       401, "raft: forward timestamp outside the allowed clock skew of 5m0s"},
      {"timestamp not a number",
       [](http::Request& r) { r.headers.Set(kForwardTimestampHeader, "12x"); }, 400,
       "invalid forward timestamp header"},
      {"too large to read",
       [](http::Request& r) {
         r.headers.Set("Content-Length", std::to_string(kMaxForwardBody + 1));
       },
       413, "forwarded command too large"},
  };
  for (const auto& c : cases) {
    auto req = Signed(Body(), Now());
    c.alter(req);
    auto res = Serve(std::move(req));
    EXPECT_EQ(res.status, c.status) << c.name;
    EXPECT_EQ(nlohmann::json::parse(res.body).value("error", ""), c.error) << c.name;
  }
  EXPECT_TRUE(leader_.submitted.empty());
}

// The clock window at the edges of the 64-bit range, on both sides: the local clock may sit at
// an extreme too (a test clock, a badly set machine), and no pair may overflow into an accept.
TEST(VerifyForwardTest, ClockWindowHoldsAtTheExtremesOfTheRange) {
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kWindow = std::chrono::nanoseconds(5min).count();
  constexpr std::int64_t kRealNow = 1'765'720'000'000'000'000;
  struct Case {
    std::int64_t now;
    std::int64_t sent;
    bool accepted;
  } cases[] = {
      {kRealNow, kMin, false},
      {kRealNow, kMin + 1, false},
      {kRealNow, kMax, false},
      {kRealNow, kRealNow - kWindow, true},
      {kRealNow, kRealNow + kWindow + 1, false},
      {kMin, kMax, false},
      {kMax, kMin, false},
      {kMin + 1, kMax - 1, false},
      {-1, kMax, false},  // exactly 2^63 apart
      {0, kMin, false},
      {kMax, kMax, true},
      {kMax, kMax - kWindow, true},
      {kMax, kMax - kWindow - 1, false},
      {kMax - kWindow, kMax, true},
      {kMin, kMin, true},
      {kMin, kMin + kWindow, true},
      {kMin, kMin + kWindow + 1, false},
      {kMin + kWindow + 1, kMin, false},
  };
  for (const Case& c : cases) {
    const auto now = std::chrono::system_clock::time_point(std::chrono::nanoseconds(c.now));
    const SignedRequest r{.method = "POST",
                          .path = "/p",
                          .cluster = "c",
                          .nonce = "n",
                          .timestamp_ns = c.sent,
                          .body = "{}"};
    auto st = VerifyForward(kSecret, SignForward(kSecret, r), r, now);
    EXPECT_EQ(st.has_value(), c.accepted) << "now " << c.now << " sent " << c.sent;
    if (!st) {
      EXPECT_EQ(st.error().Message(),
                "raft: forward timestamp outside the allowed clock skew of 5m0s");
    }
  }
}

// A recorded request sent again within the clock window is refused; a new request with a fresh
// nonce is taken.
TEST_F(ForwardTest, TakesEachSignedRequestOnceAndRefusesAnEmptyBody) {
  auto req = Signed(Body(), Now());
  EXPECT_EQ(Serve(req).status, 200);
  auto replayed = Serve(req);
  EXPECT_EQ(replayed.status, 401);
  EXPECT_EQ(nlohmann::json::parse(replayed.body).value("error", ""),
            "raft: forward request already seen");
  clock_.Advance(4min);
  EXPECT_EQ(Serve(req).status, 401) << "still inside the window";
  EXPECT_EQ(Serve(Signed(Body(), Now())).status, 200);

  auto empty = Serve(Signed("", Now()));
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(leader_.submitted.size(), 2u);
}

TEST(ReplayGuardTest, ForgetsNoncesOnlyOnceTheWindowRefusesThemAndRefusesWhenFull) {
  const auto now = std::chrono::system_clock::time_point(1'765'720'000s);
  const auto ns = [](auto t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  };
  ReplayGuard guard(2);
  EXPECT_TRUE(guard.Admit("a", ns(now), now));
  EXPECT_FALSE(guard.Admit("a", ns(now), now + 5min));
  EXPECT_TRUE(guard.Admit("b", ns(now), now));
  EXPECT_FALSE(guard.Admit("c", ns(now), now + 1min)) << "full of live nonces";
  EXPECT_TRUE(guard.Admit("c", ns(now + 11min), now + 11min)) << "a and b have expired";
}

// A parse error quotes the bytes where it stopped, and a signed body need not be UTF-8: the
// refusal must still be a JSON answer, not an exception that the server turns into a 500.
TEST_F(ForwardTest, RefusalQuotingBytesThatAreNotUTF8IsStillAnswered) {
  http::Response res;
  ASSERT_NO_THROW(res = Serve(Signed("{\"origin_node_id\":\"n\xff\"}", Now())));
  EXPECT_EQ(res.status, 400);
  nlohmann::json body = nlohmann::json::parse(res.body);
  const std::string error = body.value("error", "");
  EXPECT_NE(error.find("ill-formed UTF-8"), std::string::npos) << error;
  EXPECT_NE(error.find("\xEF\xBF\xBD"), std::string::npos) << error;
  EXPECT_EQ(error.find('\xff'), std::string::npos) << error;
  EXPECT_TRUE(leader_.submitted.empty());
}

TEST_F(ForwardTest, RefusesBeforeReadingWhenItCannotSubmit) {
  secret_.clear();
  auto res = Serve(Signed(Body(), Now()));
  EXPECT_EQ(res.status, 401);
  EXPECT_EQ(nlohmann::json::parse(res.body).value("error", ""),
            "raft: forward secret not configured");

  secret_ = kSecret;
  leader_.leader = false;
  res = Serve(Signed(Body(), Now()));
  EXPECT_EQ(res.status, 503);
  EXPECT_EQ(nlohmann::json::parse(res.body).value("error", ""),
            "not the leader; retry against the cluster leader");
  // Leading at the check, handing the leadership over by the submit.
  leader_.leader = true;
  leader_.handing_over = true;
  res = Serve(Signed(Body(), Now() + 1));
  EXPECT_EQ(res.status, 503) << res.body;
  EXPECT_EQ(nlohmann::json::parse(res.body).value("error", ""),
            "not the leader; retry against the cluster leader");
  leader_.handing_over = false;
  leader_.enabled = false;
  res = Serve(Signed(Body(), Now()));
  EXPECT_EQ(res.status, 503);
  EXPECT_EQ(nlohmann::json::parse(res.body).value("error", ""), "raft disabled");
  EXPECT_TRUE(leader_.submitted.empty());
}

// A forward signed for one node is good on that node only, once; every node keeps its own record
// of nonces, so without the binding a request taken by one could be played to another. Forwards
// that name no node are taken only while some member signs nothing else.
TEST_F(ForwardTest, AForwardBoundToOneNodeIsRefusedByAnother) {
  FakeLeader other;
  other.node_id = "b";
  bool unbound_allowed = true;
  ForwardHandler on_b{&other,
                      "configured-cluster",
                      [this] { return secret_; },
                      log::Logger(log::Options{.to_stderr = false}),
                      clock_,
                      [&unbound_allowed] { return unbound_allowed; }};
  auto on_b_serve = [&](http::Request req) {
    http::Response res;
    on_b.Forward(req, res);
    return res;
  };
  auto error_of = [](const http::Response& res) {
    return nlohmann::json::parse(res.body).value("error", "");
  };

  const http::Request captured = SignedFor({.from = "f", .to = "a"});
  http::Response res = on_b_serve(captured);
  EXPECT_EQ(res.status, 401);
  EXPECT_EQ(error_of(res), "raft: forward meant for another node");
  EXPECT_TRUE(other.submitted.empty());
  EXPECT_EQ(Serve(captured).status, 200) << "the node it was meant for takes it";
  EXPECT_EQ(error_of(Serve(captured)), "raft: forward request already seen");

  // The receiving node is signed: naming another one in the header breaks the signature.
  http::Request renamed = SignedFor({.from = "f", .to = "a"});
  renamed.headers.Set(kForwardToHeader, "b");
  res = on_b_serve(renamed);
  EXPECT_EQ(res.status, 401);
  EXPECT_EQ(error_of(res), "raft: forward signature mismatch");

  EXPECT_EQ(on_b_serve(SignedFor({})).status, 200) << "a member still signs forwards for any node";
  unbound_allowed = false;
  res = on_b_serve(SignedFor({}));
  EXPECT_EQ(res.status, 401);
  EXPECT_EQ(error_of(res), "raft: forward names no receiving node");
  EXPECT_EQ(on_b_serve(SignedFor({.from = "f", .to = "b"})).status, 200);
  EXPECT_EQ(other.submitted.size(), 2u);
}

// Each node that forwards has a budget of its own at the leader; a request that is not a valid
// forward of a node counts against its address as before.
TEST_F(ForwardTest, TheRateLimitCountsAValidForwardAgainstItsSendingNode) {
  auto key_of = [&](http::Request req) {
    http::Response res;
    bool passed = false;
    handler_.KeyBySender(req, res, [&] { passed = true; });
    EXPECT_TRUE(passed) << "the limiter behind it decides";
    const std::string* key = req.Get<std::string>(api::middleware::kRateLimitClientKey);
    return key != nullptr ? *key : std::string("(address)");
  };
  auto bound = [&](std::string_view secret, std::string_view to) {
    return SignedFor({.from = "f", .to = to}, secret);
  };
  EXPECT_EQ(key_of(bound(kSecret, "a")), "node:c1/f");
  EXPECT_EQ(key_of(bound("another secret", "a")), "(address)");
  EXPECT_EQ(key_of(bound(kSecret, "b")), "(address)") << "meant for another node";
  EXPECT_EQ(key_of(Signed(Body(), Now())), "(address)") << "names no sending node";
  // The key is only a key: the nonce is still the handler's to take.
  auto req = bound(kSecret, "a");
  key_of(req);
  EXPECT_EQ(Serve(req).status, 200);
}

// A node that was removed keeps the cluster secret and its own key. Whatever sender it names, a
// forward it signs is refused: its own name is no member's, and another member's name needs that
// member's key. A member of an earlier release, whose catalog entry pins no key, is still heard
// on the cluster's signature alone.
TEST_F(ForwardTest, ABoundForwardComesOnlyFromTheMemberItNamesSignedWithItsKey) {
  auto f_key = NodeKey::Generate();
  auto gone_key = NodeKey::Generate();
  ASSERT_TRUE(f_key && gone_key);
  ForwardHandler strict{&leader_,
                        "configured-cluster",
                        [this] { return secret_; },
                        log::Logger(log::Options{.to_stderr = false}),
                        clock_,
                        {},
                        [&](std::string_view from) -> SenderStanding {
                          if (from == "f") return {.member = true, .key = (*f_key)->Public()};
                          if (from == "old") return {.member = true};
                          return {.member = false};
                        }};
  auto serve = [&](http::Request req) {
    http::Response res;
    strict.Forward(req, res);
    return std::pair{res.status, nlohmann::json::parse(res.body).value("error", "")};
  };
  http::Request other_body = SignedFor({.from = "f", .to = "a", .key = f_key->get()});
  struct Case {
    std::string name;
    http::Request req;
    int status;
    std::string error;
  } cases[] = {
      {"the removed node under its own name",
       SignedFor({.from = "gone", .to = "a", .key = gone_key->get()}), 403,
       "raft: gone is not a member of this cluster"},
      {"another member's name without a node signature", SignedFor({.from = "f", .to = "a"}), 403,
       "raft: f signs as itself with its node key, and this carries no node signature"},
      {"another member's name under the removed node's key",
       SignedFor({.from = "f", .to = "a", .key = gone_key->get()}), 403,
       "raft: the node signature is not f's"},
      {"a node signature of another request",
       [&] {
         http::Request r = SignedFor({.from = "f", .to = "a"});
         r.headers.Set(kForwardNodeSignatureHeader,
                       other_body.headers.Get(kForwardNodeSignatureHeader));
         return r;
       }(),
       403, "raft: the node signature is not f's"},
      {"a form of node signature not known here",
       [&] {
         http::Request r = SignedFor({.from = "f", .to = "a", .key = f_key->get()});
         r.headers.Set(kForwardNodeSignatureHeader, "v9:abc");
         return r;
       }(),
       403, "raft: node signature of a form this node does not know (it takes v1)"},
  };
  for (auto& c : cases) {
    auto [status, error] = serve(std::move(c.req));
    EXPECT_EQ(status, c.status) << c.name;
    EXPECT_EQ(error, c.error) << c.name;
  }
  EXPECT_TRUE(leader_.submitted.empty());
  EXPECT_EQ(serve(other_body).first, 200) << "the member itself, with its key";
  EXPECT_EQ(serve(SignedFor({.from = "old", .to = "a"})).first, 200)
      << "a member of an earlier release";
  EXPECT_EQ(leader_.submitted.size(), 2u);
}

// The key is the node's own: made once in its consensus directory and read back from there, never
// replaced by another when the file is damaged. The catalog keeps the first key a node
// advertised.
TEST(NodeKeyTest, IsKeptInItsDirectoryAndTheCatalogPinsTheFirstOne) {
  const std::string dir = ::testing::TempDir() + "node-key-" + std::to_string(::getpid());
  std::filesystem::remove_all(dir);
  auto made = NodeKey::LoadOrCreate(dir);
  ASSERT_TRUE(made) << made.error().Message();
  auto again = NodeKey::LoadOrCreate(dir);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ((*again)->Public(), (*made)->Public());
  EXPECT_TRUE(ValidNodePublicKey((*made)->Public()));
  EXPECT_EQ(RefuseNodeSignature((*made)->Public(), "n", "inner", (*again)->Sign("n", "inner")), "");
  EXPECT_NE(RefuseNodeSignature((*made)->Public(), "m", "inner", (*again)->Sign("n", "inner")), "")
      << "the node's name is signed";
  EXPECT_EQ(std::filesystem::status(std::filesystem::path(dir) / kNodeKeyFile).permissions() &
                std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  std::ofstream(std::filesystem::path(dir) / kNodeKeyFile) << "damaged\n";
  EXPECT_FALSE(NodeKey::LoadOrCreate(dir));
  EXPECT_FALSE(NodeKey::LoadOrCreate(dir)) << "a damaged key is not replaced";
  std::filesystem::remove_all(dir);

  const std::vector<std::string> stored = {"fwd-node", "nodekey=first"};
  EXPECT_EQ(KeepPinnedNodeKey({"fwd-node", "ctl-node", "nodekey=second"}, stored),
            (std::vector<std::string>{"fwd-node", "ctl-node", "nodekey=first"}));
  EXPECT_EQ(KeepPinnedNodeKey({"fwd-node"}, stored),
            (std::vector<std::string>{"fwd-node", "nodekey=first"}))
      << "an advertisement made for the node by another keeps its key";
  EXPECT_EQ(KeepPinnedNodeKey({"nodekey=second"}, {"fwd-node"}),
            (std::vector<std::string>{"nodekey=second"}));
}

}  // namespace
}  // namespace keldra::cluster::raft

/*
 * Checks how endpoints are parsed, how results are judged and encoded, and how the network checks
 * behave against test servers started inside the tests. Many tests walk a table of cases, and a
 * trace or a streamed value names the row that failed. Where a TLS server must be trusted, the
 * test makes a certificate and builds a checker from it through a temporary PEM file, so that a
 * handshake passes or fails for one chosen reason. Failures are read from the returned result,
 * because a check reports a refused connection or a bad address there.
 */
#include "netbird/probe/checks.h"

#include <gtest/gtest.h>

#include "testing/ports.h"
#include "testing/probe_servers.h"
#include "testing/temp_dir.h"

namespace keldra::netbird::probe {
namespace {

using testing::HttpAnswer;
using testing::HttpTestServer;
using testing::Pem;
using testing::StunTestServer;

TEST(HostPortTest, SplitsEndpointsOfEveryForm) {
  struct Case {
    std::string endpoint;
    int default_port;
    // An empty error means that the endpoint must parse. Rows with an error leave host, port and
    // dial blank, as they are not compared then.
    std::string host, port, dial, error;
  };
  const std::vector<Case> cases = {
      {"h:5", 3478, "h", "5", "h:5", ""},
      {"h", 3478, "h", "3478", "h:3478", ""},
      {"  h  ", 443, "h", "443", "h:443", ""},
      {"[2001:db8::1]", 3478, "2001:db8::1", "3478", "[2001:db8::1]:3478", ""},
      {"[2001:db8::1]:99", 3478, "2001:db8::1", "99", "[2001:db8::1]:99", ""},
      {"", 443, "", "", "", "empty endpoint"},
      {"rels://relay.example", 3478, "relay.example", "443", "relay.example:443", ""},
      {"rel://relay.example", 3478, "relay.example", "80", "relay.example:80", ""},
      {"wss://relay.example", 3478, "relay.example", "443", "relay.example:443", ""},
      {"ws://relay.example", 3478, "relay.example", "80", "relay.example:80", ""},
      {"HTTP://relay.example", 3478, "relay.example", "80", "relay.example:80", ""},
      {"stun://stun.example", 3478, "stun.example", "3478", "stun.example:3478", ""},
      {"rels://[::1]:8443/x", 3478, "::1", "8443", "[::1]:8443", ""},
      {"://", 443, "", "", "", "bad endpoint \"://\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.endpoint);
    auto ep = HostPort(c.endpoint, c.default_port);
    if (!c.error.empty()) {
      // Reading error() needs a failed result, so an unexpected success has to end the test before
      // the next line.
      ASSERT_FALSE(ep.has_value());
      EXPECT_EQ(ep.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(ep.has_value()) << ep.error().Message();
    EXPECT_EQ(ep->Host, c.host);
    EXPECT_EQ(ep->Port, c.port);
    EXPECT_EQ(ep->Dial(), c.dial);
  }
}

// Exactly the pair around an IPv6 literal goes: a malformed name is dialled as written (and fails
// its lookup), never mended into an address.
TEST(HostPortTest, UnbracketsOnlyAnEnclosingPair) {
  struct Case {
    std::string_view host, want;
  };
  for (const auto& c :
       {Case{"[::1]", "::1"}, Case{"[2001:db8::1]", "2001:db8::1"}, Case{"::1", "::1"},
        Case{"relay.example", "relay.example"}, Case{"[]", ""}, Case{"[", "["}, Case{"]", "]"},
        Case{"[::1", "[::1"}, Case{"::1]", "::1]"}, Case{"[[::1]]", "[::1]"}, Case{"", ""}}) {
    EXPECT_EQ(Unbracketed(c.host), c.want) << c.host;
  }
  // HostPort takes one pair off, which leaves "[::1]"; that host still contains colons, so Dial
  // puts one pair back and the text comes out as it was written, plus the port.
  auto ep = HostPort("[[::1]]", 3478);
  ASSERT_TRUE(ep.has_value()) << ep.error().Message();
  EXPECT_EQ(ep->Host, "[::1]");
  EXPECT_EQ(ep->Dial(), "[[::1]]:3478");
}

TEST(ResultTest, OnlyRepeatedFailuresAreConfirmed) {
  struct Case {
    bool ok;
    std::int64_t failures;
    bool confirmed;
  };
  // A failed check is confirmed from a count of 2 on. A passed one is not, whatever count it still
  // carries, as the row with 3 shows.
  for (auto c : {Case{false, 1, false}, Case{false, 2, true}, Case{false, 5, true},
                 Case{true, 0, false}, Case{true, 3, false}}) {
    Result r{.OK = c.ok, .Failures = c.failures};
    EXPECT_EQ(r.Confirmed(), c.confirmed) << c.ok << " " << c.failures;
  }
}

TEST(ResultTest, JSONKeepsItsShapeAndRoundTrips) {
  // Status, TLSExpiresAt and the uptime are left unset and must show up as null, so the expected
  // text pins the nulls as well as the key order. The time is a whole number of seconds because
  // the text carries no fraction and the decoded time is compared exactly.
  Result r{.OK = false,
           .LatencyMs = 12,
           .Error = "HTTP 503",
           .CheckedAt = std::chrono::system_clock::from_time_t(1'700'000'000),
           .Failures = 2};
  EXPECT_EQ(Encode(r),
            R"({"ok":false,"latency_ms":12,"status":null,"error":"HTTP 503","tls_expires_at":null,)"
            R"("checked_at":"2023-11-14T22:13:20Z","uptime_24h":null,"failures":2})");
  auto back = DecodeResult(Encode(r));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->Failures, 2);
  EXPECT_EQ(back->CheckedAt, r.CheckedAt);
  EXPECT_FALSE(back->Status.has_value());
  // A count of zero drops the key from the text altogether, unlike the unset members above, which
  // stay as null.
  r.OK = true;
  r.Failures = 0;
  EXPECT_EQ(Encode(r).find("failures"), std::string::npos);
}

TEST(ResultTest, CutsErrorsAtACharacterBoundary) {
  // The text is 201 bytes long. A plain cut at 200 would keep only the first byte of the last
  // letter, so the cut has to fall back to 199.
  std::string text = std::string(199, 'a') + "é";  // the two-byte letter straddles byte 200
  EXPECT_EQ(CutBytes(text, 200), std::string(199, 'a'));
  EXPECT_EQ(CutBytes("short", 200), "short");
}

// A checker that trusts exactly the given certificate (plus the platform's roots).
Checker Trusting(const testing::TempDir& dir, const Pem& pem) {
  auto [checker, st] =
      Checker::WithExtraRoots("KELDRA_NETBIRD_PROBE_CA_FILE", dir.WriteFile("ca.pem", pem.cert));
  // This function returns a value, and GoogleTest's ASSERT macros work only in functions returning
  // void, hence EXPECT.
  EXPECT_TRUE(st.has_value());
  return checker;
}

TEST(CheckerTest, ExtraRootsExplainWhyTheyWereNotTaken) {
  testing::TempDir dir;
  // A path of blanks counts as no path: the platform's roots and no error.
  auto [none, st0] = Checker::WithExtraRoots("KELDRA_NETBIRD_PROBE_CA_FILE", "  ");
  EXPECT_TRUE(st0.has_value());
  std::string empty = dir.WriteFile("empty.pem", "no certificates here\n");
  auto [c1, st1] = Checker::WithExtraRoots("KELDRA_NETBIRD_PROBE_CA_FILE", empty);
  ASSERT_FALSE(st1.has_value());
  EXPECT_EQ(st1.error().Message(), "KELDRA_NETBIRD_PROBE_CA_FILE: no PEM certificates in " + empty);
  auto [c2, st2] = Checker::WithExtraRoots("KELDRA_NETBIRD_PROBE_CA_FILE", dir.Join("missing"));
  ASSERT_FALSE(st2.has_value());
  // Only the prefix with the setting's name is compared; the reason that follows it is left open.
  EXPECT_TRUE(st2.error().Message().starts_with("KELDRA_NETBIRD_PROBE_CA_FILE: "));
  // Without the bundle the loopback certificate is not trusted.
  HttpTestServer server({200}, testing::MakeSelfSignedForLoopback());
  // The checker that came with an error is still usable. It has the platform's roots, so it
  // reaches the server and fails at verification, not before.
  auto r = c1.TLSHandshake(Context::Background(), server.Address());
  EXPECT_FALSE(r.OK);
  EXPECT_NE(r.Error.find("verify"), std::string::npos) << r.Error;
}

TEST(TLSHandshakeTest, ReportsTrustExpiryAndAlternativeNames) {
  testing::TempDir dir;
  Pem good = testing::MakeSelfSignedForLoopback();
  // Both offsets lie in the past, so the certificate was valid for one day and ran out a day ago.
  Pem expired = testing::MakeSelfSignedWith(
      {.not_before = std::chrono::hours(-48), .not_after = std::chrono::hours(-24)});
  Pem other_name = testing::MakeSelfSignedWith({.alt_names = "DNS:signal.example"});
  auto now = std::chrono::system_clock::now();
  {
    HttpTestServer server({200}, good);
    auto r = Trusting(dir, good).TLSHandshake(Context::Background(), server.Address());
    EXPECT_TRUE(r.OK) << r.Error;
    EXPECT_EQ(r.Error, "");
    ASSERT_TRUE(r.TLSExpiresAt.has_value());
    EXPECT_GT(*r.TLSExpiresAt, now);
    EXPECT_TRUE(r.LatencyMs.has_value());
  }
  {
    HttpTestServer server({200}, expired);
    // The expired certificate is itself the trusted root here, which leaves its dates as the
    // reason for the failure. The expiry must be reported although the handshake failed, so that a
    // caller can show when it ran out.
    auto r = Trusting(dir, expired).TLSHandshake(Context::Background(), server.Address());
    EXPECT_FALSE(r.OK);
    EXPECT_NE(r.Error.find("expired"), std::string::npos) << r.Error;
    ASSERT_TRUE(r.TLSExpiresAt.has_value());
    EXPECT_LT(*r.TLSExpiresAt, now);
  }
  {
    HttpTestServer server({200}, other_name);
    Checker c = Trusting(dir, other_name);
    // The certificate names only signal.example, so verification for the dialled host fails first;
    // the next call passes just because the alternative name is tried after that failure.
    auto plain = c.TLSHandshake(Context::Background(), server.Address());
    EXPECT_FALSE(plain.OK);
    auto alt = c.TLSHandshake(Context::Background(), server.Address(), {"signal.example"});
    EXPECT_TRUE(alt.OK) << alt.Error;
    auto both = c.TLSHandshake(Context::Background(), server.Address(), {"wrong.example"});
    EXPECT_FALSE(both.OK);
    // When the alternatives fail too, the error has to mention the name that was tried, not just
    // the dialled host.
    EXPECT_NE(both.Error.find("wrong.example"), std::string::npos) << both.Error;
  }
}

TEST(TLSHandshakeTest, AStalledHandshakeEndsAtTheTimeLimit) {
  testing::StallServer server;
  // A limit of 300 ms replaces the default of 10 seconds, so that the stall ends quickly.
  Checker c(std::chrono::milliseconds(300));
  auto r = c.TLSHandshake(Context::Background(), server.Address());
  EXPECT_FALSE(r.OK);
  EXPECT_NE(r.Error.find("i/o timeout"), std::string::npos) << r.Error;
  // A cancelled caller ends it too, with its own reason.
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  auto cancelled = Checker().TLSHandshake(ctx, server.Address());
  EXPECT_FALSE(cancelled.OK);
}

TEST(TCPConnectTest, UpAndDown) {
  HttpTestServer server({200});
  Checker c;
  EXPECT_TRUE(c.TCPConnect(Context::Background(), server.Address()).OK);
  EXPECT_TRUE(
      c.TCPConnect(Context::Background(), "http://127.0.0.1:" + std::to_string(server.Port())).OK);
  auto down =
      c.TCPConnect(Context::Background(), "127.0.0.1:" + std::to_string(testing::FreePort()));
  EXPECT_FALSE(down.OK);
  EXPECT_NE(down.Error.find("refused"), std::string::npos) << down.Error;
  EXPECT_EQ(c.TCPConnect(Context::Background(), " ").Error, "empty endpoint");
}

TEST(HTTPGetTest, StatusesBelow500AreUpAndRedirectsAreNotFollowed) {
  struct Case {
    int status;
    bool ok;
    std::string error;
  };
  const std::vector<Case> cases = {
      {200, true, ""}, {302, true, ""}, {404, true, ""}, {503, false, "HTTP 503"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // The Location header of every case points at this second server, so a followed redirect would
    // show up as an accepted connection.
    HttpTestServer elsewhere({200});
    HttpTestServer server({c.status, "Location: http://" + elsewhere.Address() + "/\r\n", 1 << 20});
    auto r = Checker().HTTPGet(Context::Background(), "http://" + server.Address() + "/health");
    EXPECT_EQ(r.OK, c.ok);
    EXPECT_EQ(r.Status, c.status);
    EXPECT_EQ(r.Error, c.error);
    EXPECT_EQ(elsewhere.Accepted(), 0);
    // Exactly one request may arrive, and the check also guards the index 0 used below.
    ASSERT_EQ(server.Requests().size(), 1u);
    EXPECT_TRUE(server.Requests()[0].starts_with("GET /health HTTP/1.1\r\n"));
    EXPECT_NE(server.Requests()[0].find("User-Agent: keldra-probe\r\n"), std::string::npos);
  }
}

TEST(HTTPGetTest, TLSAnswersCarryTheExpiryAndFailuresHaveNoStatus) {
  testing::TempDir dir;
  Pem good = testing::MakeSelfSignedForLoopback();
  HttpTestServer server({204}, good);
  auto r = Trusting(dir, good).HTTPGet(Context::Background(), "https://" + server.Address());
  EXPECT_TRUE(r.OK) << r.Error;
  EXPECT_EQ(r.Status, 204);
  EXPECT_TRUE(r.TLSExpiresAt.has_value());

  auto down = Checker().HTTPGet(Context::Background(),
                                "http://127.0.0.1:" + std::to_string(testing::FreePort()));
  EXPECT_FALSE(down.OK);
  EXPECT_FALSE(down.Status.has_value());
  // A refused connection still took a measurable time, so the latency is set while the status,
  // which needs an answer, stays empty.
  EXPECT_TRUE(down.LatencyMs.has_value());
  EXPECT_NE(down.Error, "");
}

TEST(HTTPGetTest, AnAddressThatIsNotUTF8FailsTheCheck) {
  // The byte ff cannot occur in UTF-8, and c3 needs a second byte after it. A hex escape swallows
  // every hex digit that follows, so the character after each one must not be a digit or a letter
  // from a to f.
  for (const char* url : {"ht\xfftp://host/", "http\xff://host/", "\xc3"}) {
    SCOPED_TRACE(url);
    Result r;
    ASSERT_NO_THROW(r = Checker().HTTPGet(Context::Background(), url));
    EXPECT_FALSE(r.OK);
    EXPECT_NE(r.Error, "");
  }
}

TEST(RelayTest, UpgradeAnswersCountAsUp) {
  struct Case {
    HttpAnswer answer;
    bool ok;
    std::string error;
  };
  const std::vector<Case> cases = {{testing::RelayUpgrades(), true, ""},
                                   {testing::RelayWantsUpgrade(), true, ""},
                                   {{200}, false, "relay answered HTTP 200"},
                                   {{502}, false, "relay answered HTTP 502"}};
  testing::TempDir dir;
  Pem pem = testing::MakeSelfSignedForLoopback();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer.status);
    HttpTestServer plain(c.answer);
    auto r = Checker().Relay(Context::Background(), "rel://" + plain.Address());
    EXPECT_EQ(r.OK, c.ok);
    EXPECT_EQ(r.Status, c.answer.status);
    EXPECT_EQ(r.Error, c.error);
    ASSERT_EQ(plain.Requests().size(), 1u);
    const std::string req = plain.Requests()[0];
    EXPECT_TRUE(req.starts_with("GET /relay HTTP/1.1\r\n"));
    // The key header is looked up by name only, since its value is not compared.
    for (const char* h : {"Connection: Upgrade\r\n", "Upgrade: websocket\r\n",
                          "Sec-WebSocket-Version: 13\r\n", "Sec-WebSocket-Key: "}) {
      EXPECT_NE(req.find(h), std::string::npos) << h;
    }
    HttpTestServer secure(c.answer, pem);
    auto s = Trusting(dir, pem).Relay(Context::Background(), "rels://" + secure.Address());
    EXPECT_EQ(s.OK, c.ok) << s.Error;
    // The expiry is expected in every row, also where the answer counts as down, because the
    // handshake was finished before the answer came.
    EXPECT_TRUE(s.TLSExpiresAt.has_value());
  }
}

TEST(STUNBindingTest, AnswersAreMatchedToTheRequest) {
  struct Case {
    StunTestServer::Mode mode;
    bool ok;
    std::string error_prefix;
  };
  const std::vector<Case> cases = {
      {StunTestServer::Mode::kSuccess, true, ""},
      {StunTestServer::Mode::kError, false, "STUN response type 0x0111"},
      {StunTestServer::Mode::kStrayFirst, true, ""},
      // Attributes are not read: a success with a cut attribute still says the server is up.
      {StunTestServer::Mode::kTruncated, true, ""},
      {StunTestServer::Mode::kShort, false, "no STUN answer: i/o timeout"},
      {StunTestServer::Mode::kSilent, false, "no STUN answer: i/o timeout"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.mode));
    StunTestServer server(c.mode);
    // The limit must leave room for at least one resend before it runs out, as the request count
    // below expects two or more.
    auto r = Checker(std::chrono::milliseconds(1600))
                 .STUNBinding(Context::Background(), server.Address());
    EXPECT_EQ(r.OK, c.ok);
    EXPECT_TRUE(r.Error.starts_with(c.error_prefix)) << r.Error;
    // The error response is left out because it is an answer: it ends the check, so no second
    // request is due.
    if (!c.ok && c.mode != StunTestServer::Mode::kError) {
      // Unanswered requests are sent again.
      EXPECT_GE(server.Requests(), 2);
    }
  }
}

}  // namespace
}  // namespace keldra::netbird::probe

/*
 * Checks the Google sign-in service, from its free helpers up to whole sign-ins against a fake
 * Google reached over HTTP. The fixture builds a service whose dependencies all point back into
 * the fixture, so a test changes the cluster secret, the clock or Google's next answer and then
 * calls a handler directly, without a router. Stored settings live outside the service and survive
 * a rebuild. Tests that need clients call Configure first, since a fresh fixture has none stored.
 * Web tests then go through StartWeb and Callback in that order, because the callback needs the
 * query and the cookie that the start produced.
 */
#include "auth/google/service.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "lib/http/cookie.h"
#include "testing/fake_clock.h"
#include "testing/fake_google.h"

namespace keldra::auth::google {
namespace {

using namespace std::chrono_literals;

// The input is a return path taken from a URL, so what matters is how a browser would read it.
// Browsers treat a backslash like a slash and drop tabs and newlines, which turns
// "/\t/evil.example" into "//evil.example", a link to another host. A refused path becomes "/" and
// not an error, so the sign-in itself can go on.
TEST(GoogleReturnPathTest, OnlyPathsOnThisSiteComeBack) {
  // The NUL case passes its length, 4, because a string built from the bare literal would end at
  // the NUL and test the harmless "/a" instead.
  const std::pair<std::string, std::string> cases[] = {
      {"/hosts?tab=1", "/hosts?tab=1"},
      {"/", "/"},
      {"", "/"},
      {"hosts", "/"},
      {"//evil.example", "/"},
      {"/\\evil.example", "/"},
      {"/a\\b", "/"},
      {"/\t/evil.example", "/"},
      {"/ /evil.example", "/"},
      {"/a\nb", "/"},
      {std::string("/a\0b", 4), "/"},
      {"/a//b", "/"},
      {"https://evil.example/", "/"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(safeReturn(in), want) << in;
}

// Plain http passes for the loopback hosts alone; elsewhere the origin must be https with a dotted
// host name. An IP literal or a single label such as "intranet" is refused even over https, and so
// are the opaque origin "null" and an origin carrying user information.
TEST(GoogleRedirectTest, WhichPageOriginsMayUseTheWebFlow) {
  const std::pair<const char*, bool> cases[] = {
      {"http://localhost:8080", true},
      {"http://127.0.0.1:8080", true},
      {"http://[::1]:8080", true},
      {"https://mon.example.com", true},
      {"http://mon.example.com", false},
      {"https://192.168.1.10:8443", false},
      {"https://[fd00::1]", false},
      {"https://intranet", false},
      {"null", false},
      {"https://user@mon.example.com", false},
  };
  for (const auto& [origin, want] : cases) EXPECT_EQ(redirectAllowed(origin), want) << origin;
}

TEST(GoogleStateTest, SignedForOneNonceAndOneSecret) {
  // The state has the form path part, dot, signature. The nonce is not handed back by checkState
  // but has to be supplied again, which ties the state to whoever holds the nonce.
  const std::string state = signState("secret-1", "nonce-a", "/hosts");
  EXPECT_EQ(checkState("secret-1", "nonce-a", state), "/hosts");
  EXPECT_FALSE(checkState("secret-1", "nonce-b", state));
  EXPECT_FALSE(checkState("secret-2", "nonce-a", state));
  // An empty nonce stands for a browser that sent no state cookie; it must not match a state
  // signed for a real one.
  EXPECT_FALSE(checkState("secret-1", "", state));
  // The path in front is covered by the signature.
  std::string other = signState("secret-1", "nonce-a", "/admin");
  // Splices the path part of the "/admin" state onto the signature of the "/hosts" state. Both
  // halves are genuine and made with the same secret and nonce, so the check can fail only if the
  // signature covers the path.
  EXPECT_FALSE(checkState("secret-1", "nonce-a",
                          other.substr(0, other.find('.')) + state.substr(state.find('.'))));
  EXPECT_FALSE(checkState("secret-1", "nonce-a", "no-dot"));
}

// Keeps the settings in a string owned by the fixture. Set can be const because it writes through
// the pointer, and the tests can read the raw stored text or carry it over to a second service.
// The string must outlive the store.
class MemoryStore final : public Store {
 public:
  explicit MemoryStore(std::string* value) : value_(value) {}
  Result<std::string> Get(const Context&) const override { return *value_; }
  keldra::Status Set(const Context&, std::string_view v) const override {
    *value_ = std::string(v);
    return Ok();
  }

 private:
  std::string* value_;
};

const std::string kSecret = "cluster-secret-0123456789abcdef0123";

// The members are destroyed in reverse order of declaration, so svc_ stays last: it holds pointers
// and callbacks into the fake, the clock, the stored text and the secret above it, and must go
// before they do.
class GoogleServiceTest : public ::testing::Test {
 protected:
  void SetUp() override { Build(); }

  // Can be called again within a test to replace the service, for instance with a shorter
  // time-out. Pending devices and used nonces go with the old service, while stored_ and the fake
  // keep their state.
  void Build(std::chrono::milliseconds timeout = 15s) {
    Deps deps;
    deps.Logger = log::Logger(log::Options{.to_stderr = false});
    deps.Store = std::make_unique<MemoryStore>(&stored_);
    // Knows a single account. An unknown address gives a successful result holding an empty
    // optional, which the service has to tell apart from a failed lookup.
    deps.Users = [this](const Context&,
                        std::string_view email) -> Result<std::optional<users::User>> {
      if (email == "alice@example.com") return users::User{.ID = 3, .Email = "alice@example.com"};
      return std::optional<users::User>{};
    };
    // Stands in for the real session start: it notes the address, so a test can count sessions,
    // and sets a cookie, so a test can see that the handler's own response was passed through.
    deps.Auth = [this](const http::Request&, http::Response& resp, const users::User& user) {
      sessions_.push_back(user.Email);
      http::SetCookie(resp, {.name = "access_token", .value = "session-for-" + user.Email});
      return keldra::Status{};
    };
    // Reads secret_ at the time of the call and not a copy, so a test can change or empty the
    // cluster secret under a running service. HTTP is left unset, which makes the service use the
    // real HTTP client and its time-out against the fake.
    deps.Secret = [this] { return secret_; };
    deps.Endpoints = {fake_.AuthURL(), fake_.TokenURL(), fake_.DeviceURL(), fake_.UserInfoURL()};
    deps.Timeout = timeout;
    deps.Clock = clock_.get();
    svc_ = std::make_unique<Service>(std::move(deps));
  }

  static http::Request Req(std::string method, std::string query = {}, std::string body = {},
                           std::vector<std::pair<std::string, std::string>> headers = {
                               {"Host", "localhost:8080"}}) {
    http::Request req;
    req.method = std::move(method);
    req.raw_query = std::move(query);
    req.body = std::move(body);
    req.headers.Set("Content-Type", "application/json");
    for (const auto& [k, v] : headers) req.headers.Set(k, v);
    return req;
  }

  // The request is taken by value, so a handler's changes to it stay here and a test can send the
  // same request twice.
  http::Response Call(void (Service::*handler)(http::Request&, http::Response&),
                      http::Request req) {
    http::Response resp;
    (svc_.get()->*handler)(req, resp);
    return resp;
  }

  // Stores both clients through the handler, so their secrets are sealed by the service itself.
  // The ids and secrets must match the pairs given to fake_. A failed ASSERT ends this helper but
  // not the test that called it.
  void Configure() {
    http::Response r = Call(&Service::HandlePutConfig,
                            Req("PUT", "", R"({"client_id":"web-client","client_secret":"web-s",
                                "device_client_id":"tv-client","device_client_secret":"tv-s"})"));
    ASSERT_EQ(r.status, 200) << r.body;
  }

  // Starts a web sign-in and lets the fake answer as Google does: the callback query and the
  // state cookie.
  std::pair<std::string, std::string> StartWeb(const std::string& return_path) {
    // The return path is escaped because it travels inside a query. The Location of this answer is
    // then fetched as a browser would do it, and the redirect that comes back is read rather than
    // followed, since no server listens at the callback address.
    http::Response start =
        Call(&Service::HandleStart, Req("GET", "return=" + http::QueryEscape(return_path)));
    EXPECT_EQ(start.status, 302);
    std::string location(start.headers.Get("Location"));
    auto google = httpclient::Do({.url = location});
    EXPECT_TRUE(google);
    std::string back(google->Header("Location"));
    std::string cookie(start.headers.Get("Set-Cookie"));
    // Cuts the attributes off: "kd_google_state=abc; Path=/x" becomes "kd_google_state=abc", which
    // is what a browser sends back in its Cookie header.
    cookie = cookie.substr(0, cookie.find(';'));
    return {back.substr(back.find('?') + 1), cookie};
  }

  // An empty cookie sends no Cookie header at all, which is not the same as sending one with an
  // empty value.
  http::Response Callback(const std::string& query, const std::string& cookie) {
    auto req = Req("GET", query);
    if (!cookie.empty()) req.headers.Set("Cookie", cookie);
    return Call(&Service::HandleCallback, req);
  }

  testing::FakeGoogle fake_{{{"web-client", "web-s"}, {"tv-client", "tv-s"}}};
  std::shared_ptr<testing::FakeClock> clock_ = std::make_shared<testing::FakeClock>();
  std::string stored_;
  std::string secret_ = kSecret;
  std::vector<std::string> sessions_;
  std::unique_ptr<Service> svc_;
};

// The steps share one store and depend on their order: what an earlier PUT saved decides whether a
// later one may leave its secret out.
TEST_F(GoogleServiceTest, SettingsKeepSecretsSealedAndFollowTheClientIDs) {
  auto status = nlohmann::json::parse(Call(&Service::HandleStatus, Req("GET")).body);
  EXPECT_EQ(status, nlohmann::json::parse(R"({"redirect":false,"device":false,"enabled":false})"));

  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string error;
  };
  // The fourth case stores both clients. The fifth repeats the ids without secrets and passes,
  // because an unchanged id keeps its stored secret. The sixth changes the web id, and the old
  // secret belongs to another client, so a new one is demanded. An empty error means that only the
  // status is compared.
  const Case cases[] = {
      {"new web client without secret", R"({"client_id":"web-client"})", 400,
       "the web client needs its client secret"},
      {"new device client without secret", R"({"device_client_id":"tv"})", 400,
       "the device client needs its client secret"},
      {"not JSON", "{", 400, ""},
      {"both clients", R"({"client_id":"web-client","client_secret":"web-s",
         "device_client_id":"tv-client","device_client_secret":"tv-s"})",
       200, ""},
      {"same web id keeps its secret", R"({"client_id":"web-client",
         "device_client_id":"tv-client"})",
       200, ""},
      {"another web id needs a secret", R"({"client_id":"other","device_client_id":"tv-client"})",
       400, "the web client needs its client secret"},
  };
  for (const Case& c : cases) {
    http::Response r = Call(&Service::HandlePutConfig, Req("PUT", "", c.body));
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    if (!c.error.empty()) {
      EXPECT_EQ(nlohmann::json::parse(r.body)["error"], c.error) << c.name;
    }
  }
  // Looks in the raw stored text, not in an answer, so it would catch a secret saved in the clear
  // even if the view hid it.
  EXPECT_EQ(stored_.find("web-s"), std::string::npos);
  EXPECT_EQ(stored_.find("tv-s"), std::string::npos);
  auto view = nlohmann::json::parse(Call(&Service::HandleGetConfig, Req("GET")).body);
  // Comparing the whole object also proves that nothing else is shown, such as the secrets
  // themselves. It still names web-client, so the refused change to "other" left the stored
  // settings alone.
  EXPECT_EQ(view, nlohmann::json::parse(R"({"client_id":"web-client","has_client_secret":true,
      "device_client_id":"tv-client","has_device_client_secret":true,
      "redirect_path":"/api/v1/auth/google/callback","redirect_available":true,
      "device_available":true})"));
  status = nlohmann::json::parse(Call(&Service::HandleStatus, Req("GET")).body);
  EXPECT_EQ(status, nlohmann::json::parse(R"({"redirect":true,"device":true,"enabled":true})"));
  // A page opened by a LAN address cannot take the web flow.
  status = nlohmann::json::parse(
      Call(&Service::HandleStatus, Req("GET", "", "", {{"Host", "192.168.1.9:8080"}})).body);
  EXPECT_EQ(status["redirect"], false);

  // Under another cluster secret the secrets no longer open: the flows are off, the view still
  // says they are stored.
  secret_ = "another-secret-0123456789abcdef";
  view = nlohmann::json::parse(Call(&Service::HandleGetConfig, Req("GET")).body);
  // The two flags rest on different things: has_client_secret on a sealed value being stored,
  // device_available on that value opening under the present secret.
  EXPECT_EQ(view["has_client_secret"], true);
  EXPECT_EQ(view["device_available"], false);
  secret_.clear();
  http::Response no_secret =
      Call(&Service::HandlePutConfig, Req("PUT", "", R"({"client_id":"x","client_secret":"y"})"));
  // Without a cluster secret nothing can be sealed, so the change is refused with 500 and the
  // settings saved before remain.
  EXPECT_EQ(no_secret.status, 500);
  EXPECT_EQ(nlohmann::json::parse(no_secret.body)["error"],
            "this node has no cluster secret to protect the client secret with");
  // Must come back before the next PUT, which leaves the device secret out and relies on the
  // stored one.
  secret_ = kSecret;

  // A PUT replaces the settings as a whole: the device id is the same and keeps its secret, while
  // the web client is left out of the body and so disappears together with its secret.
  EXPECT_EQ(
      Call(&Service::HandlePutConfig, Req("PUT", "", R"({"device_client_id":"tv-client"})")).status,
      200);
  view = nlohmann::json::parse(Call(&Service::HandleGetConfig, Req("GET")).body);
  EXPECT_EQ(view["client_id"], "");
  EXPECT_EQ(view["has_client_secret"], false);
  EXPECT_EQ(Call(&Service::HandlePutConfig, Req("PUT", "", R"({"clear":true})")).status, 200);
  EXPECT_EQ(stored_, "");
}

// The first start is there to inspect the redirect and the cookie; the sign-in that gets completed
// is the second one, made by StartWeb.
TEST_F(GoogleServiceTest, WebSignInEndsInASessionAndItsStateAnswersOnce) {
  Configure();
  fake_.SetAccount({"alice@example.com"});
  http::Response start = Call(&Service::HandleStart, Req("GET", "return=%2Fhosts"));
  ASSERT_EQ(start.status, 302);
  std::string location(start.headers.Get("Location"));
  // The comparison stops at "state=", because the state that follows differs from one start to the
  // next.
  EXPECT_TRUE(location.starts_with(fake_.AuthURL() +
                                   "?client_id=web-client&prompt=select_account&redirect_uri="
                                   "http%3A%2F%2Flocalhost%3A8080%2Fapi%2Fv1%2Fauth%2Fgoogle%"
                                   "2Fcallback&response_type=code&scope=openid+email&state="))
      << location;
  std::string set_cookie(start.headers.Get("Set-Cookie"));
  EXPECT_TRUE(set_cookie.starts_with("kd_google_state=")) << set_cookie;
  EXPECT_NE(set_cookie.find("; Path=/api/v1/auth/google; Max-Age=600; HttpOnly"), std::string::npos)
      << set_cookie;
  EXPECT_NE(set_cookie.find("SameSite=Lax"), std::string::npos) << set_cookie;
  // The page came over plain http, where a Secure cookie could be dropped by the browser and the
  // callback would then find no nonce.
  EXPECT_EQ(set_cookie.find("Secure"), std::string::npos) << set_cookie;

  auto [query, state_cookie] = StartWeb("/hosts");
  http::Response done = Callback(query, state_cookie);
  EXPECT_EQ(done.status, 302);
  EXPECT_EQ(done.headers.Get("Location"), "/hosts");
  EXPECT_EQ(sessions_, std::vector<std::string>{"alice@example.com"});
  // OAuth requires the token request to repeat the redirect address of the authorization request,
  // so both must be derived from the page origin in the same way.
  EXPECT_EQ(fake_.LastRedirectURI(), "http://localhost:8080/api/v1/auth/google/callback");

  // The same callback again, cookie and all: refused, no second session.
  http::Response replay = Callback(query, state_cookie);
  // Cookie and signature still fit each other here, so the refusal has to come from the service
  // remembering that this nonce was used.
  EXPECT_EQ(replay.headers.Get("Location"),
            "/auth?google_error=" +
                http::QueryEscape(
                    "the Google sign-in expired or was started elsewhere \u2014 try again"));
  EXPECT_EQ(sessions_.size(), 1u);
}

// In each case arrange sets up the fake before the sign-in starts, and tamper changes the callback
// query and cookie before they are delivered.
TEST_F(GoogleServiceTest, FailedWebSignInsRedirectWithTheReasonAndStartNoSession) {
  Configure();
  const auto error_to = [](const std::string& message) {
    return "/auth?google_error=" + http::QueryEscape(message);
  };
  const std::string expired =
      error_to("the Google sign-in expired or was started elsewhere \u2014 try again");
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::function<std::pair<std::string, std::string>(std::pair<std::string, std::string>)> tamper;
    std::string location;
  };
  const auto same = [](auto q) { return q; };
  const Case cases[] = {
      {"no cookie", [] {},
       [](auto q) {
         return std::pair{q.first, std::string()};
       },
       expired},
      {"cookie of another sign-in", [] {},
       [](auto q) {
         return std::pair{q.first, std::string("kd_google_state=other-nonce")};
       },
       expired},
      {"no state", [] {},
       [](auto q) {
         // Keeps the query from "code=" on: "state=abc&code=xyz" becomes "code=xyz". This relies
         // on the fake putting the state in front of the code.
         return std::pair{q.first.substr(q.first.find("&code=") + 1), q.second};
       },
       expired},
      {"declined on Google", [] {},
       [](auto q) {
         // State and cookie remain valid, so the answer must carry Google's error and not the one
         // for an expired sign-in.
         return std::pair{q.first + "&error=access_denied", q.second};
       },
       error_to("Google: access_denied")},
      {"token endpoint refuses", [this] { fake_.FailToken("invalid_grant", "Bad Request"); }, same,
       error_to("Google refused the sign-in: invalid_grant Bad Request")},
      {"unverified address",
       [this] {
         fake_.SetAccount({"alice@example.com", "false"});
       },
       same, error_to("this Google account has no verified email address")},
      {"no email_verified at all",
       [this] {
         fake_.SetAccount({"alice@example.com", "null"});
       },
       same, error_to("this Google account has no verified email address")},
      {"verified as the text True",
       [this] {
         // The inner quotes make the value a JSON string. Its capital T is enough to refuse it,
         // while the text "true" at the end of this test is accepted.
         fake_.SetAccount({"alice@example.com", "\"True\""});
       },
       same, error_to("this Google account has no verified email address")},
      {"no account here", [this] { fake_.SetAccount({"mallory@example.com"}); }, same,
       error_to("no user here has the address mallory@example.com \u2014 an admin has to invite "
                "it first")},
  };
  for (const Case& c : cases) {
    // The fake keeps its settings between cases, so a refusal or an odd account from the case
    // before has to be undone first.
    fake_.FailToken("", "");
    fake_.SetAccount({"alice@example.com"});
    c.arrange();
    auto [query, cookie] = c.tamper(StartWeb("/hosts"));
    http::Response r = Callback(query, cookie);
    EXPECT_EQ(r.status, 302) << c.name;
    EXPECT_EQ(r.headers.Get("Location"), c.location) << c.name;
    // The state cookie is cleared whatever happened, and no session cookie is set.
    EXPECT_EQ(r.headers.Values("Set-Cookie").size(), 1u) << c.name;
    EXPECT_NE(std::string(r.headers.Get("Set-Cookie")).find("Max-Age=0"), std::string::npos)
        << c.name;
  }
  EXPECT_TRUE(sessions_.empty());
  // The text "true" is what some answers carry, and counts.
  fake_.FailToken("", "");
  fake_.SetAccount({"alice@example.com", "\"true\""});
  auto [query, cookie] = StartWeb("/");
  EXPECT_EQ(Callback(query, cookie).headers.Get("Location"), "/");
  EXPECT_EQ(sessions_.size(), 1u);
}

// The refusal comes at the start, before the browser leaves for Google, and is delivered as a
// redirect to the sign-in page, because this request is a page load and not a script's call.
TEST_F(GoogleServiceTest, WebFlowIsRefusedWhereGoogleCannotComeBack) {
  Configure();
  http::Response r =
      Call(&Service::HandleStart, Req("GET", "return=%2F", "", {{"Host", "10.0.0.5:8080"}}));
  EXPECT_EQ(r.headers.Get("Location"),
            "/auth?google_error=Google+sign-in+is+not+available+on+this+address");
  r = Call(&Service::HandleStart, Req("GET", "", "", {{"Origin", "http://mon.example.com"}}));
  EXPECT_EQ(r.headers.Get("Location"),
            "/auth?google_error=Google+sign-in+is+not+available+on+this+address");
  // Behind TLS the state cookie is Secure.
  r = Call(&Service::HandleStart, Req("GET", "", "", {{"Origin", "https://mon.example.com"}}));
  EXPECT_NE(std::string(r.headers.Get("Set-Cookie")).find("Secure"), std::string::npos);
}

// Time moves only through the fake clock, so the waits are exact: with the first poll at 0 s,
// requests reach Google at 0, 5 and 15 s, and the polls at 4 and 14 s are answered without one.
TEST_F(GoogleServiceTest, DeviceSignInPollsAtGooglesPaceAndBelongsToItsBrowser) {
  Configure();
  fake_.SetAccount({"alice@example.com"});
  http::Response start = Call(&Service::HandleDeviceStart, Req("POST"));
  ASSERT_EQ(start.status, 200) << start.body;
  auto body = nlohmann::json::parse(start.body);
  EXPECT_EQ(body["user_code"], "GQVQ-JKEC");
  EXPECT_EQ(body["verification_url"], "https://www.google.com/device");
  EXPECT_EQ(body["interval"], 5);
  EXPECT_EQ(body["session"].get<std::string>().size(), 24u);
  std::string cookie(start.headers.Get("Set-Cookie"));
  cookie = cookie.substr(0, cookie.find(';'));
  const std::string query = "session=" + body["session"].get<std::string>();

  // Sends the same session id each time and varies the cookie, since the id alone must not be
  // enough to collect the sign-in.
  const auto poll = [&](const std::string& with_cookie) {
    auto req = Req("POST", query);
    if (!with_cookie.empty()) req.headers.Set("Cookie", with_cookie);
    return Call(&Service::HandleDevicePoll, req);
  };
  // Another browser that learnt the session id gets nothing.
  EXPECT_EQ(poll("").status, 410);
  EXPECT_EQ(poll("kd_google_device=guess").status, 410);

  // Once these two answers are used up, the fake grants the sign-in, which is what the third
  // request receives.
  fake_.QueueDeviceAnswers({"slow_down", "authorization_pending"});
  EXPECT_EQ(nlohmann::json::parse(poll(cookie).body)["status"], "pending");  // slow_down
  // The count is one although three polls were made: the two with a missing or wrong cookie were
  // turned away before Google was asked.
  EXPECT_EQ(fake_.TokenRequests(), 1);
  // Sooner than the interval: Google is not asked.
  clock_->Advance(4s);
  EXPECT_EQ(nlohmann::json::parse(poll(cookie).body)["status"], "pending");
  EXPECT_EQ(fake_.TokenRequests(), 1);
  clock_->Advance(1s);
  EXPECT_EQ(nlohmann::json::parse(poll(cookie).body)["status"], "pending");
  // The slow_down at 0 s left the first wait at 5 s, so this request goes out at 5 s. The next one
  // is due 10 s later, at 15 s.
  EXPECT_EQ(fake_.TokenRequests(), 2);
  // Since the slow-down the interval is 10 s.
  clock_->Advance(9s);
  EXPECT_EQ(nlohmann::json::parse(poll(cookie).body)["status"], "pending");
  EXPECT_EQ(fake_.TokenRequests(), 2);
  clock_->Advance(1s);
  http::Response ok = poll(cookie);
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(nlohmann::json::parse(ok.body)["status"], "ok");
  EXPECT_EQ(sessions_, std::vector<std::string>{"alice@example.com"});
  EXPECT_NE(std::string(ok.headers.Get("Set-Cookie")).find("access_token="), std::string::npos);
  // The session was collected once.
  clock_->Advance(10s);
  EXPECT_EQ(poll(cookie).status, 410);

  // Google ends a sign-in for good: the device is forgotten.
  fake_.QueueDeviceAnswers({"expired_token"});
  start = Call(&Service::HandleDeviceStart, Req("POST"));
  body = nlohmann::json::parse(start.body);
  cookie = std::string(start.headers.Get("Set-Cookie"));
  cookie = cookie.substr(0, cookie.find(';'));
  auto req = Req("POST", "session=" + body["session"].get<std::string>());
  req.headers.Set("Cookie", cookie);
  http::Response expired = Call(&Service::HandleDevicePoll, req);
  EXPECT_EQ(expired.status, 401);
  EXPECT_EQ(nlohmann::json::parse(expired.body)["error"], "the code expired \u2014 start again");
  clock_->Advance(10s);
  // The same request got 401 a moment ago; 410 now shows that the final error removed the device
  // and did not leave it to be polled again.
  EXPECT_EQ(Call(&Service::HandleDevicePoll, req).status, 410);
  EXPECT_EQ(sessions_.size(), 1u);
}

TEST_F(GoogleServiceTest, AGoogleThatHangsIsGivenUpOnWithinTheBudget) {
  // The time-out runs in real time, not on the fake clock, so it is cut from 15 s to 300 ms to
  // keep the test short.
  Build(300ms);
  Configure();
  fake_.Hang();
  http::Response r = Call(&Service::HandleDeviceStart, Req("POST"));
  EXPECT_EQ(r.status, 502);
  // Compares only the beginning, because the rest of the message comes from the HTTP client.
  EXPECT_TRUE(nlohmann::json::parse(r.body)["error"].get<std::string>().starts_with(
      "cannot reach Google: "))
      << r.body;
}

TEST_F(GoogleServiceTest, NotConfiguredFlowsSayWhy) {
  http::Response r = Call(&Service::HandleDeviceStart, Req("POST"));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(nlohmann::json::parse(r.body)["error"], "Google sign-in with a code is not configured");
  // Polling answers 410 for an unknown session even with no client configured, so a page still
  // polling learns that its sign-in is gone.
  r = Call(&Service::HandleDevicePoll, Req("POST", "session=none"));
  EXPECT_EQ(r.status, 410);
}

}  // namespace
}  // namespace keldra::auth::google

/*
 * Checks how a route request in JSON becomes a stored route, or is refused with an exact message.
 * Http and NB build a request that would pass and lay a test's own members over it; Apply parses
 * it through Req, runs ApplyRequest on its own copy of a route and hands back both status and
 * route. The tests then compare either the error text or the stored fields. Nothing is shared
 * between tests; where an update is tested, the route from one Apply, or one built by hand, goes
 * into the next as `stored`. NormalizeNetBirdOptions, ParseRouteRequest and NewRouteID are also
 * called directly.
 */
#include <gtest/gtest.h>

#include "gateway/engine/errors.h"
#include "gateway/engine/netbird_options.h"
#include "gateway/engine/request.h"

#include "lib/crypto/base64.h"

namespace keldra::gateway::engine {
namespace {

using nlohmann::json;

// Parses a request that a test expects to have the right JSON shape; refusals over content come
// later, from ApplyRequest.
RouteRequest Req(const json& j) {
  auto r = RouteRequestFromJson(j);
  // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot stand in a
  // function that returns one. The failure is recorded and the test goes on with an empty request.
  EXPECT_TRUE(r) << j.dump();
  return r ? *r : RouteRequest{};
}

// The smallest http route that passes. Members of `extra` replace those of the same name and add
// the others, so a case spells out just what it changes: {"target_port", 0} keeps the domain and
// host and breaks the port alone.
json Http(json extra = json::object()) {
  json j{{"domain", "app.example.com"}, {"target_host", "10.0.0.5"}, {"target_port", 8080}};
  for (auto& [k, v] : extra.items()) j[k] = v;
  return j;
}

// Seals by reversing: enough to see that what is stored is not what was sent.
Result<std::string> TestSeal(std::string_view plain) {
  // Reversed byte by byte, so a test can work out the sealed form by hand: "secret" becomes
  // "terces".
  return std::string(plain.rbegin(), plain.rend());
}

// Without `stored` this is a create, with it an update. The default `reserved` holds ports 80 and
// 443 and an empty stack list; std::nullopt stands for a configuration that could not be read.
Status Apply(const json& j, Route* out = nullptr, const Route* stored = nullptr,
             std::optional<ReservedPorts> reserved = ReservedPorts{},
             const NetBirdSealer& seal = TestSeal) {
  // ApplyRequest expects a new route or a copy of `stored`, so the caller's stored route is never
  // changed. A new one starts enabled, which is why a request without "enabled" ends up enabled.
  Route r = stored ? *stored : Route{.RouteID = "abcdef012345", .Enabled = true};
  // 4 is the lowest cost bcrypt accepts; it keeps the tests that hash passwords quick.
  auto st = ApplyRequest(r, stored, Req(j), reserved, 4, seal);
  // Copied after a refusal too, so a test can look at what a refused request left in the route.
  if (out != nullptr) *out = r;
  return st;
}

// Numbers each piece and puts `sep` between pieces, not after the last: Repeat("a", 3, "-") gives
// "a0-a1-a2". The numbers keep the pieces distinct, so dropping duplicates cannot shrink the list.
std::string Repeat(std::string_view piece, int n, std::string_view sep) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    if (i > 0) out += sep;
    out += std::string(piece) + std::to_string(i);
  }
  return out;
}

// Every text a client sets is written into the proxy's files somewhere; one that holds a control
// character or a template brace is refused with the member's name, whichever member it is.
TEST(RouteRequestTest, TextsTheProxyFilesCannotHoldAreRefusedByName) {
  // Each text is appended to a member's value, so the bad part comes at or near the end. The last
  // one holds a lone 0xe9 byte, which is not valid UTF-8.
  const std::vector<std::pair<std::string, std::string>> hostile = {
      {"bell", "a\x07"},
      {"escape", "\x1b[2J"},
      {"delete", "a\x7f"},
      {"C1 control", "a\xc2\x9b"},
      {"non-character", "a\xef\xbf\xbf"},
      {"template", "{{ env \"X\" }}"},
      {"closing braces", "a}}"},
      {"latin-1", "caf\xe9"},
  };
  std::vector<std::string> members;
  // The members come from the same list the request is read by, so a text member added there is
  // tested here without a change to this test.
  ForEachRequestMember([&](const auto& f) {
    // `f` is a const reference, so decay has to strip it before ::Member can be named. Members of
    // other types are left out at compile time.
    if constexpr (std::is_same_v<typename std::decay_t<decltype(f)>::Member, std::string>) {
      members.emplace_back(f.name);
    }
  });
  // Guards the loops below: with an empty or much shortened list they would pass while checking
  // next to nothing.
  ASSERT_GT(members.size(), 20u);
  EXPECT_EQ(std::ranges::count(members, "route_id"), 0) << "the gateway's own";
  for (const std::string& member : members) {
    for (const auto& [kind, text] : hostile) {
      json j = Http({{"name", "app"}});
      // Appending keeps the rest of the value as the base request has it, so "name" becomes "app"
      // plus the text. A member the base lacks starts from an empty string.
      j[member] = j.value(member, "") + text;
      auto st = Apply(j);
      // The message gives the member and the kind instead of the request, because json's dump()
      // throws on a string that is not UTF-8.
      ASSERT_FALSE(st) << member << " + " << kind;
      // The name must appear as the client spells it, "target_host" and not the "target host" of
      // the later host check. So the check on texts has to run before the checks of the single
      // members, or their wording would come out first.
      EXPECT_TRUE(st.error().Message().starts_with("validation error: " + member + " "))
          << member << " + " << kind << ": " << st.error().Message();
    }
    // A line break is refused in every member that is not a list of lines.
    json j = Http();
    // The break sits between two letters, so trimming the ends could not remove it.
    j[member] = "a\nb";
    auto st = Apply(j);
    // These three take several lines, so a break inside them is no fault in itself. Whether "a\nb"
    // passes as such a list is left unasserted here.
    bool lines =
        member == "request_headers" || member == "response_headers" || member == "extra_targets";
    if (!lines) {
      ASSERT_FALSE(st) << member;
      EXPECT_EQ(st.error().Message(),
                "validation error: " + member + " holds a control character (U+000A)");
    }
  }
  // User names are stored next to their hashes as text, so the brace rule holds for them too. The
  // error names the member basic_auth, not the user.
  auto user = Apply(Http({{"basic_auth", json::array({{{"user", "b{{o"}, {"password", "pw"}}})}}));
  ASSERT_FALSE(user);
  EXPECT_EQ(user.error().Message(),
            "validation error: basic_auth holds \"{{\" or \"}}\", which the proxy reads as a "
            "template");
  // A password is hashed, never written: any text will do.
  EXPECT_TRUE(
      Apply(Http({{"basic_auth", json::array({{{"user", "bo"}, {"password", "{{\x01"}}})}})));
}

// Every refusal of a route request, with the exact text an administrator reads.
TEST(RouteRequestTest, RefusalsCarryTheirTexts) {
  // `want` leaves out the "validation error: " prefix, which the loop below adds.
  struct Case {
    json request;
    std::string want;
  };
  // Gives a0.example.com to a16.example.com, 17 aliases and so one over the limit. Repeat ends
  // without a separator, hence the last ".example.com".
  const std::string hostnames17 = Repeat("a", 17, ".example.com,") + ".example.com";
  std::string headers33;
  // X-H0 to X-H32, one more than the 32 allowed.
  for (int i = 0; i < 33; ++i) headers33 += "X-H" + std::to_string(i) + ": v\n";
  std::string extra17;
  // 17 different addresses, one over the limit. They must differ because repeated targets are
  // dropped, as StoresNormalForms shows.
  for (int i = 0; i < 17; ++i) extra17 += "10.0.0." + std::to_string(i) + ":80,";
  const std::vector<Case> cases = {
      {Http({{"mode", "tcp"}}), "mode must be http, passthrough, redirect or stream"},
      {Http({{"mode", "redirect"}, {"exposure", "netbird"}}),
       "only http routes can be published through NetBird"},
      {Http({{"domain", "bad domain"}}), "domain must be a valid hostname (optionally *.wildcard)"},
      {Http({{"domain", ""}}), "domain must be a valid hostname (optionally *.wildcard)"},
      {Http({{"domain", "*.example.com"}}),
       "wildcard domains need passthrough mode — this gateway serves HTTPS only and HTTP-01 "
       "can't issue a wildcard certificate; delegate it to a proxy that issues its own"},
      {Http({{"aliases", "ok.example.com, bad_alias"}}),
       "alias \"bad_alias\" must be a valid hostname"},
      {Http({{"aliases", "*.x.example.com"}}),
       "wildcard alias \"*.x.example.com\" needs passthrough mode (HTTP-01 can't issue a wildcard "
       "certificate)"},
      {Http({{"aliases", hostnames17}}), "at most 16 aliases"},
      {Http({{"mode", "passthrough"}, {"target_https_port", 70000}}),
       "target https port must be 1-65535"},
      {Http({{"mode", "passthrough"}, {"path_prefix", "/api"}}),
       "passthrough routes can't have a path prefix (TLS is routed by SNI only)"},
      {Http({{"mode", "passthrough"}, {"basic_auth", json::array({json{{"user", ""}}})}}),
       "passthrough routes can't carry basic auth / IP allow lists — the traffic is encrypted "
       "end-to-end; configure access control on the other proxy"},
      {Http({{"mode", "passthrough"}, {"forward_auth_url", "ftp://x"}}),
       "forward-auth address must be an http(s) URL"},
      {Http({{"path_prefix", "api"}}),
       "path prefix must start with / and contain no spaces or quotes"},
      {Http({{"path_prefix", "/a'b"}}),
       "path prefix must start with / and contain no spaces or quotes"},
      {Http({{"target_scheme", "ftp"}}),
       "target scheme must be http, https or h2c (gRPC / HTTP/2 cleartext)"},
      {Http({{"mode", "passthrough"}, {"target_scheme", "h2c"}}),
       "passthrough routes forward raw TLS — the target scheme does not apply"},
      {Http({{"target_host", "a b"}}), "target host \"a b\" is not a host name or an IP address"},
      {Http({{"target_host", "x/y"}}), "target host \"x/y\" is not a host name or an IP address"},
      {Http({{"target_host", "10.0.0.5:8080"}}),
       "target host \"10.0.0.5:8080\" is not a host name or an IP address"},
      {Http({{"target_host", ""}}), "target host is required"},
      {Http({{"target_port", 0}}), "target port must be 1-65535"},
      {Http({{"add_prefix", "x"}}), "add-prefix must start with / and contain no spaces or quotes"},
      {Http({{"add_prefix", "/a,b"}}),
       "add-prefix must start with / and contain no spaces or quotes"},
      {Http({{"host_header_mode", "custom"}}), "custom Host header needs a hostname value"},
      {Http({{"host_header_mode", "weird"}}),
       "host header mode must be client, upstream or custom"},
      {Http({{"target_server_name", "not a name"}}), "upstream SNI server name must be a hostname"},
      {Http({{"extra_targets", "nohost"}}), "extra target \"nohost\" must be host:port"},
      {Http({{"extra_targets", "a:99999"}}), "extra target \"a:99999\" has an invalid port"},
      {Http({{"extra_targets", extra17}}), "at most 16 extra targets"},
      {Http({{"health_check_path", "health"}}), "health-check path must start with /"},
      {Http({{"health_check_interval_seconds", 301}}),
       "health-check interval must be 0 (default) to 300 seconds"},
      {Http({{"health_check_interval_seconds", -1}}),
       "health-check interval must be 0 (default) to 300 seconds"},
      {Http({{"retry_attempts", 11}}), "retry attempts must be 0 (off) to 10"},
      {Http({{"request_headers", ": v"}}), "request header \": v\" must look like \"Name: value\""},
      {Http({{"response_headers", "Bad Name: v"}}), "invalid response header name \"Bad Name\""},
      {Http({{"request_headers", "X-A: a\rb"}}), "request header \"X-A\" value must be one line"},
      {Http({{"request_headers", headers33}}), "at most 32 request headers"},
      {Http({{"forward_auth_url", "auth.example.com"}}),
       "forward-auth address must be an http(s) URL"},
      {Http({{"forward_auth_url", "https://auth"},
             {"forward_auth_response_headers", "X-Ok, X Bad"}}),
       "invalid forward-auth response header name \"X Bad\""},
      {Http({{"max_conns_per_ip", 100001}}),
       "max concurrent requests per IP must be 0 (off) to 100000"},
      {Http({{"rate_limit_rps", -1}}), "rate limit must be 0 (off) to 1000000 req/s"},
      {Http({{"upstream_timeout_seconds", 86401}}),
       "upstream response timeout must be 0 (off) to 86400 seconds"},
      {Http({{"max_body_bytes", 1099511627777LL}}),
       "max request body must be 0 (unlimited) to 1099511627776 bytes"},
      {Http({{"ip_allow_list", "10.0.0.0/8, 10.0.0.0/33"}}),
       "invalid CIDR \"10.0.0.0/33\" in IP allow list"},
      {Http({{"basic_auth", json::array({json{{"user", "a b"}, {"password", "x"}}})}}),
       "basic-auth user names cannot contain ':' or spaces"},
      {Http({{"basic_auth", json::array({json{{"user", "ann"}}})}}),
       "password required for new basic-auth user \"ann\""},
      {Http({{"basic_auth", json::array({json{{"user", "ann"}, {"hash", "plaintext"}}})}}),
       "invalid basic-auth hash for \"ann\""},
      {Http({{"exposure", "public"}}), "exposure must be gateway, netbird or both"},
      {Http({{"mode", "redirect"}, {"redirect_url", "ftp://elsewhere.example.com"}}),
       "redirect target must be an http(s) URL"},
      {Http({{"mode", "redirect"}, {"redirect_url", "https://x.example.com/$1"}}),
       "redirect target must be an http(s) URL"},
      {Http({{"mode", "redirect"},
             {"aliases", "www.example.com"},
             {"redirect_url", "https://WWW.example.com:8443/"}}),
       "redirect target points back at www.example.com — that would loop"},
      {json{{"mode", "stream"}, {"protocol", "sctp"}}, "stream protocol must be tcp or udp"},
      {json{{"mode", "stream"}, {"listen_port", 0}}, "public port must be 1-65535"},
      {json{{"mode", "stream"}, {"listen_port", 8082}, {"target_host", "h"}, {"target_port", 1}},
       "port 8082 is used by the gateway itself (http/https/ping)"},
      {json{{"mode", "stream"}, {"listen_port", 443}, {"target_host", "h"}, {"target_port", 1}},
       "port 443 is used by the gateway itself (http/https/ping)"},
      {json{{"mode", "stream"}, {"listen_port", 5000}, {"target_port", 1}},
       "target host is required"},
      {json{{"mode", "stream"}, {"listen_port", 5000}, {"target_host", "h"}},
       "target port must be 1-65535"},
      {json{{"mode", "stream"}, {"exposure", "netbird"}},
       "only http routes can be published through NetBird"},
  };
  // Some requests have several faults, so the expected text also fixes the order of the checks. A
  // stream with protocol "sctp" has no port either, yet the protocol is reported; with listen_port
  // 0 and no target, the port is reported; a stream sent with NetBird exposure is refused for that
  // before its port is looked at.
  for (const Case& c : cases) {
    auto st = Apply(c.request);
    ASSERT_FALSE(st) << c.request.dump();
    // The error kind matters as well as the text: it sets a refused request apart from a failing
    // password hash or seal, which ApplyRequest returns unwrapped.
    EXPECT_TRUE(st.error().Is(kErrValidation)) << c.request.dump();
    EXPECT_EQ(st.error().Message(), "validation error: " + c.want) << c.request.dump();
  }
}

TEST(RouteRequestTest, StoresNormalForms) {
  // Reused by every step below. Apply overwrites it with a route built afresh, so no value carries
  // over from one step to the next.
  Route r;
  ASSERT_TRUE(Apply(Http({{"mode", "  HTTP "},
                          {"domain", "App.Example.com"},
                          {"aliases", "app.example.com, b.example.com,B.example.com"},
                          {"path_prefix", "/api, /api,/"},
                          {"strip_prefix", true},
                          {"request_headers", "X-A:    one   \n\nX-B:two"},
                          {"extra_targets", "10.0.0.6:80, [::1]:81\n10.0.0.6:80"},
                          {"ip_allow_list", "10.0.0.0/8, 192.0.2.1"},
                          {"host_header_mode", "client"},
                          {"target_insecure_skip_verify", true},
                          {"health_check_interval_seconds", 30}}),
                    &r));
  EXPECT_EQ(r.Mode, "http");
  EXPECT_EQ(r.Domain, "app.example.com");
  // The request has no name, so the normalized domain serves as one.
  EXPECT_EQ(r.Name, "app.example.com");
  // The first alias equals the domain and is dropped; "b.example.com" and "B.example.com" are the
  // same once lower-cased, so one stays.
  EXPECT_EQ(r.Aliases, "b.example.com");
  // The second "/api" is a duplicate, and the bare "/" is not kept beside it.
  EXPECT_EQ(r.PathPrefix, "/api");
  EXPECT_TRUE(r.StripPrefix);
  // Blanks around a value are trimmed, the empty line is dropped, and "X-B:two" gains its one
  // blank after the colon.
  EXPECT_EQ(r.RequestHeaders, "X-A: one\nX-B: two");
  // Commas and line breaks both separate targets on the way in; the stored list has one a line, in
  // the order sent, without the repeated first target.
  EXPECT_EQ(r.ExtraTargets, "10.0.0.6:80\n[::1]:81");
  EXPECT_EQ(r.IPAllowList, "10.0.0.0/8,192.0.2.1");
  // "client" is the default mode and is stored as an empty string.
  EXPECT_EQ(r.HostHeaderMode, "");
  EXPECT_FALSE(r.TargetInsecureSkipVerify);    // only for an https upstream
  EXPECT_EQ(r.HealthCheckIntervalSeconds, 0);  // no health-check path
  EXPECT_TRUE(r.TLS);
  EXPECT_TRUE(r.Enabled);

  // A lone "/" covers the whole host and leaves nothing to strip, so the flag is cleared although
  // it was sent.
  ASSERT_TRUE(Apply(Http({{"path_prefix", "/"}, {"strip_prefix", true}}), &r));
  EXPECT_FALSE(r.StripPrefix);

  // Passthrough accepts the wildcards that http mode refuses, both as domain and as alias. Port 0,
  // an error in http mode, here selects the defaults 80 and 443.
  ASSERT_TRUE(Apply(Http({{"mode", "passthrough"},
                          {"domain", "*.example.com"},
                          {"aliases", "*.other.example.com"},
                          {"target_port", 0}}),
                    &r));
  EXPECT_EQ(r.TargetPort, 80);
  EXPECT_EQ(r.TargetHTTPSPort, 443);

  ASSERT_TRUE(Apply(Http({{"mode", "redirect"},
                          {"redirect_url", "https://new.example.com:8443/x"},
                          {"enabled", false}}),
                    &r));
  EXPECT_EQ(r.Name, "app.example.com → new.example.com:8443");
  EXPECT_EQ(r.TargetHost, "new.example.com");
  EXPECT_FALSE(r.Enabled);

  // Built without Http, since a stream is known by its port and not by a domain. No protocol is
  // sent, so tcp is assumed and goes into the name; the "tls" that was sent does not survive.
  ASSERT_TRUE(Apply(json{{"mode", "stream"},
                         {"listen_port", 5432},
                         {"target_host", "db"},
                         {"target_port", 5432},
                         {"tls", true}},
                    &r));
  EXPECT_EQ(r.Name, "tcp/5432");
  EXPECT_FALSE(r.TLS);
  EXPECT_EQ(r.Domain, "");

  // Without a readable configuration the reserved ports are not checked.
  EXPECT_TRUE(Apply(
      json{{"mode", "stream"}, {"listen_port", 8082}, {"target_host", "h"}, {"target_port", 1}},
      nullptr, nullptr, std::nullopt));
  // Limits at their bounds pass.
  EXPECT_TRUE(Apply(Http({{"max_body_bytes", 1099511627776LL},
                          {"health_check_path", "/h"},
                          {"health_check_interval_seconds", 300}})));
}

TEST(RouteRequestTest, BasicAuthUsersKeepTheirStoredHashes) {
  Route created;
  ASSERT_TRUE(
      Apply(Http({{"basic_auth", json::array({json{{"user", "ann"}, {"password", "pw1"}},
                                              json{{"user", "bob"}, {"password", "pw2"}}})}}),
            &created));
  // One line a user, "name:hash", in the order of the request.
  auto lines = SplitLines(created.BasicAuthUsers);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with("ann:$2b$"));
  // An update that names ann without a password keeps her hash and drops bob.
  Route updated;
  ASSERT_TRUE(
      Apply(Http({{"basic_auth", json::array({json{{"user", "ann"}}})}}), &updated, &created));
  // Equality with the whole old line proves that the hash was carried over: bcrypt salts each hash
  // at random, so hashing even the same password again would give another line.
  EXPECT_EQ(updated.BasicAuthUsers, lines[0]);
}

TEST(RouteRequestTest, UpdatesKeepWhatIsNotTheRequests) {
  // Built by hand rather than through Apply, so its fields can hold values that no request could
  // set, such as the ID.
  Route stored{.ID = 7, .RouteID = "abcdef012345", .Enabled = false};
  stored.Exposure = "both";
  stored.NetBirdPasswordEnc = "sealed";
  stored.NetBirdDeleting = false;
  Route out;
  // The request is silent on "enabled" and "exposure", and silence must not reset them; otherwise
  // an edit of the target would switch a route on or take it out of NetBird.
  ASSERT_TRUE(Apply(Http(), &out, &stored));
  EXPECT_EQ(out.ID, 7u);
  EXPECT_FALSE(out.Enabled);  // no "enabled" in the request
  EXPECT_EQ(out.Exposure, "both");
  EXPECT_EQ(out.NetBirdPasswordEnc, "sealed");
  ASSERT_TRUE(Apply(Http({{"exposure", "gateway"}, {"enabled", true}}), &out, &stored));
  // "gateway" is the default exposure and is stored as an empty string; leaving NetBird also
  // discards the sealed password.
  EXPECT_EQ(out.Exposure, "");
  EXPECT_EQ(out.NetBirdPasswordEnc, "");
  EXPECT_TRUE(out.Enabled);
}

TEST(RouteRequestTest, BodiesOfTheWrongShapeDoNotBind) {
  EXPECT_FALSE(ParseRouteRequest("{"));
  EXPECT_FALSE(ParseRouteRequest("[]"));
  // A number sent as a string is refused, not converted.
  EXPECT_FALSE(ParseRouteRequest(R"({"target_port":"80"})"));
  EXPECT_FALSE(ParseRouteRequest(R"({"enabled":"yes"})"));
  EXPECT_FALSE(ParseRouteRequest(R"({"basic_auth":{}})"));
  // An unknown member is skipped, and a null counts as not sent.
  auto ok = ParseRouteRequest(R"({"unknown":1,"enabled":null,"domain":"a.b"})");
  ASSERT_TRUE(ok);
  // It must stay empty rather than become false, or a null would disable the route on an update.
  EXPECT_FALSE(ok->Enabled.has_value());
}

TEST(RouteRequestTest, NewRouteIDsAreTwelveHexCharacters) {
  auto a = NewRouteID();
  auto b = NewRouteID();
  // Checked before the dereferences below, as NewRouteID can return an error.
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 12u);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
  // Twelve hex digits allow 2^48 values, so two equal IDs in a row would point to a broken source,
  // not to chance.
  EXPECT_NE(*a, *b);
}

}  // namespace
}  // namespace keldra::gateway::engine

namespace keldra::gateway::engine {
namespace {

// An http request published through NetBird. `extra` changes members of the route itself, such as
// target_scheme, while `options` fills the nested "netbird" object.
json NB(json options, json extra = json::object()) {
  json j = Http({{"exposure", "netbird"}, {"netbird", std::move(options)}});
  for (auto& [k, v] : extra.items()) j[k] = v;
  return j;
}

// Each fault of the NetBird options has its own text, and nothing of a refused request reaches
// the route.
TEST(RouteRequestTest, NetBirdOptionFaultsAreRefused) {
  // Builds the JSON text ["g0","g1",…,"g32"], 33 distinct groups against a limit of 32.
  std::string groups33 = "[";
  for (int i = 0; i < 33; ++i) groups33 += (i ? ",\"g" : "\"g") + std::to_string(i) + "\"";
  groups33 += "]";
  struct Case {
    json request;
    std::string want;
  };
  // The lengths test the limits from outside: a password of 257 characters against 256, a PIN of 3
  // digits against 4. "TCP" with auth "sso" gets the login error and not the mode error, so the
  // mode is lower-cased before the combination is judged. The cases that change the route itself
  // show that its scheme and path prefix are weighed together with the NetBird mode.
  const std::vector<Case> cases = {
      {NB({{"mode", "udp"}}), "NetBird mode must be http or tcp"},
      {NB({{"auth", "token"}}), "NetBird auth must be none, sso, password or pin"},
      {NB({{"mode", "TCP"}, {"auth", "sso"}}), "a NetBird tcp service can't ask for a login"},
      {NB({{"crowdsec", "ban"}}), "CrowdSec must be enforce or off"},
      {NB({{"proxy_cluster", "not a host"}}), "proxy cluster must be a hostname"},
      {NB({{"auth", "sso"}, {"sso_groups", json::array({"ok", "bad\ngroup"})}}),
       "invalid SSO group name"},
      {NB({{"auth", "sso"}, {"sso_groups", json::array({std::string(129, 'g')})}}),
       "invalid SSO group name"},
      {NB({{"auth", "sso"}, {"sso_groups", "ops"}}), "is not a list"},
      {NB({{"auth", "sso"}, {"sso_groups", json::parse(groups33)}}), "at most 32 SSO groups"},
      {NB({{"target_override", {{"type", "vm"}, {"id", "x"}}}}),
       "NetBird target type must be subnet, host or peer"},
      {NB({{"target_override", {{"type", "peer"}, {"id", "a/b"}}}}),
       "NetBird target id is required"},
      {NB({{"target_override", {{"type", "host"}, {"id", std::string(65, 'x')}}}}),
       "NetBird target id is required"},
      {NB(json::object(), {{"target_scheme", "h2c"}}), "can't reach an h2c (gRPC) upstream"},
      {NB({{"mode", "tcp"}}, {{"path_prefix", "/api"}}), "remove the path prefix"},
      {NB({{"auth", "password"}, {"password", "one\ntwo"}}),
       "NetBird password must be one line of at most 256 characters"},
      {NB({{"auth", "password"}, {"password", std::string(257, 'p')}}),
       "NetBird password must be one line of at most 256 characters"},
      {NB({{"auth", "password"}}), "NetBird password auth needs a password"},
      {NB({{"auth", "pin"}, {"pin", "12a4"}}), "NetBird PIN must be 4-12 digits"},
      {NB({{"auth", "pin"}, {"pin", "123"}}), "NetBird PIN must be 4-12 digits"},
      {NB({{"auth", "pin"}}), "NetBird PIN auth needs a PIN"},
      {NB({{"pass_host_header", "yes"}}), "is not a boolean"},
  };
  for (const auto& c : cases) {
    // A fresh route for each case, so the two checks at the end see what this refusal left behind
    // and not an earlier result.
    Route out;
    auto st = Apply(c.request, &out);
    ASSERT_FALSE(st) << c.request.dump();
    // `want` is just a part of the message here, so it is searched for instead of compared whole.
    EXPECT_NE(st.error().Message().find(c.want), std::string::npos)
        << c.request.dump() << " -> " << st.error().Message();
    // The exposure was valid in each of these requests; finding it still empty shows that the
    // route is not half filled before the options are accepted.
    EXPECT_EQ(out.Exposure, "") << c.request.dump();
    EXPECT_FALSE(out.NetBird.has_value()) << c.request.dump();
  }
}

// Sound options are stored in their normal form; a secret is stored sealed and base64-encoded,
// only with the auth that uses it.
TEST(RouteRequestTest, NetBirdOptionsAreStored) {
  Route out;
  // The password is longer than the 256 allowed, yet the request passes: with no auth that uses
  // it, it is neither checked nor stored.
  ASSERT_TRUE(
      Apply(NB({{"mode", "tcp"}, {"crowdsec", "OFF"}, {"password", std::string(300, 'p')}}), &out));
  EXPECT_EQ(out.Exposure, "netbird");
  ASSERT_TRUE(out.NetBird);
  EXPECT_EQ(out.NetBird->Mode, "tcp");
  EXPECT_EQ(out.NetBird->CrowdSec, "off");
  EXPECT_EQ(out.NetBirdPasswordEnc, "");

  // Twelve digits, the longest PIN accepted.
  ASSERT_TRUE(Apply(NB({{"auth", "pin"}, {"pin", "123456789012"}}), &out));
  // The sealer's output is encoded afterwards: "123456789012" is reversed to "210987654321", then
  // turned into base64.
  EXPECT_EQ(out.NetBirdPinEnc, crypto::Base64Encode("210987654321"));
  EXPECT_EQ(out.NetBirdPasswordEnc, "");

  // NetBird exposure without any options is enough; the defaults are filled in.
  ASSERT_TRUE(Apply(Http({{"exposure", "both"}}), &out));
  EXPECT_EQ(out.Exposure, "both");
  EXPECT_EQ(out.NetBird->Auth, "none");
  EXPECT_TRUE(out.NetBird->PassHostHeader);

  // Without a sealer a new secret is refused; a stored one is still kept.
  auto st = Apply(NB({{"auth", "password"}, {"password", "pw"}}), &out, nullptr, ReservedPorts{},
                  NetBirdSealer{});
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("NetBird secrets can't be stored on this node"),
            std::string::npos);
}

// Updates: no exposure keeps everything stored; the same auth without a secret keeps the stored
// one; another auth drops it; "gateway" removes the options.
TEST(RouteRequestTest, NetBirdUpdatesKeepOrDropTheStoredSecrets) {
  // Made through Apply, so the updates below start from a secret sealed and encoded the way a real
  // create does it.
  Route stored;
  ASSERT_TRUE(Apply(NB({{"auth", "password"}, {"password", "secret"}}), &stored));
  ASSERT_EQ(stored.NetBirdPasswordEnc, crypto::Base64Encode("terces"));

  Route out;
  // No sealer is given, and none is needed: nothing new has to be sealed, and the stored secret is
  // carried over as it is.
  ASSERT_TRUE(Apply(Http({}), &out, &stored, ReservedPorts{}, NetBirdSealer{}));
  EXPECT_EQ(out.Exposure, "netbird");
  EXPECT_EQ(out.NetBirdPasswordEnc, stored.NetBirdPasswordEnc);

  ASSERT_TRUE(Apply(NB({{"auth", "password"}}), &out, &stored));
  EXPECT_EQ(out.NetBirdPasswordEnc, stored.NetBirdPasswordEnc);

  // The stored password cannot stand in for a PIN, so switching auth needs the new secret in the
  // same request.
  auto st = Apply(NB({{"auth", "pin"}}), &out, &stored);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("NetBird PIN auth needs a PIN"), std::string::npos);
  // Starts from `stored` again, not from the refused `out`. The new PIN goes in and the old
  // password goes out, so a secret does not outlive the auth it served.
  ASSERT_TRUE(Apply(NB({{"auth", "pin"}, {"pin", "4321"}}), &out, &stored));
  EXPECT_EQ(out.NetBirdPasswordEnc, "");
  EXPECT_EQ(out.NetBirdPinEnc, crypto::Base64Encode("1234"));

  // Unlike the first update, this one does send an exposure, though no options. That counts as
  // choosing the defaults, so auth falls back to "none" and the password is dropped.
  ASSERT_TRUE(Apply(Http({{"exposure", "netbird"}}), &out, &stored));
  EXPECT_EQ(out.NetBird->Auth, "none");
  EXPECT_EQ(out.NetBirdPasswordEnc, "");

  ASSERT_TRUE(Apply(Http({{"exposure", "gateway"}}), &out, &stored));
  EXPECT_EQ(out.Exposure, "");
  EXPECT_FALSE(out.NetBird);
  EXPECT_EQ(out.NetBirdPasswordEnc, "");
}

// The normal form the options take: defaults, trimmed and de-duplicated groups kept only with
// auth "sso", the override without its label.
TEST(RouteRequestTest, NetBirdOptionsNormalForm) {
  // The options are checked against the route they belong to, so it needs a scheme that NetBird
  // can reach; h2c would be refused. A null pointer means that no options were sent.
  Route route{.TargetScheme = "http"};
  auto plain = NormalizeNetBirdOptions(route, nullptr);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->Mode, "http");
  EXPECT_EQ(plain->Auth, "none");
  EXPECT_EQ(plain->CrowdSec, "enforce");
  EXPECT_TRUE(plain->PassHostHeader);
  EXPECT_TRUE(plain->SSOGroups.empty());

  // Each value carries blanks, capitals or a repeat that the normal form has to remove.
  json sso{{"auth", " SSO "},
           {"sso_groups", json::array({" ops ", "ops", "", "dev"})},
           {"pass_host_header", false},
           {"proxy_cluster", " Eu.Proxy.Example "},
           {"target_override", {{"type", " Host "}, {"id", " h-1 "}, {"label", "web"}}}};
  auto got = NormalizeNetBirdOptions(route, &sso);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Auth, "sso");
  // Trimming comes before the comparison, so " ops " and "ops" count as one. The empty name is
  // skipped, not refused, and the order sent is kept.
  EXPECT_EQ(got->SSOGroups, (std::vector<std::string>{"ops", "dev"}));
  // The default is true, so a false that was sent must not be taken for a member left out.
  EXPECT_FALSE(got->PassHostHeader);
  EXPECT_EQ(got->ProxyCluster, "eu.proxy.example");
  ASSERT_TRUE(got->TargetOverride);
  EXPECT_EQ(got->TargetOverride->Type, "host");
  EXPECT_EQ(got->TargetOverride->ID, "h-1");
  EXPECT_EQ(got->TargetOverride->Label, "");

  // The groups are valid, but without a login there is nobody to check against them, so they are
  // dropped without an error.
  json none{{"auth", "none"}, {"sso_groups", json::array({"ops"})}};
  auto dropped = NormalizeNetBirdOptions(route, &none);
  ASSERT_TRUE(dropped);
  EXPECT_TRUE(dropped->SSOGroups.empty());
}

}  // namespace
}  // namespace keldra::gateway::engine

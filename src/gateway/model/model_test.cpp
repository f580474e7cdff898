/*
 * Checks the gateway model's rules on plain in-memory values: how a route splits its list fields
 * and builds its URL, which routes collide, how ranges are normalised, and which host names, ports
 * and credential lines are accepted. Each test builds its own records with designated
 * initialisers, so the tests can run in any order, and members not named keep their defaults,
 * which many cases rely on. The block expiry and auto-block tests take one clock reading and pass
 * it in, which makes their time comparisons exact.
 */
#include <gtest/gtest.h>

#include "gateway/model/cidr.h"
#include "gateway/model/conflict.h"
#include "gateway/model/entities.h"
#include "gateway/model/validate.h"
#include "lib/crypto/bcrypt.h"
#include "lib/record/json.h"

namespace keldra::gateway {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

// Each list field has its own clean-up rules, so the input mixes stray spaces, empty pieces,
// repeats and letter case.
TEST(RouteTest, ListFieldsSplitTrimAndDropEmptyPieces) {
  Route r{.Domain = "App.Example.org",
          .PathPrefix = "/api,/,/v2",
          .Aliases = " app.example.org ,, shop.example.org,SHOP.example.org",
          .ExtraTargets = "10.0.0.2:80,10.0.0.3:80\n\n  10.0.0.4:80  "};
  // The domain comes first in lower case. The alias app.example.org then repeats it and SHOP
  // repeats shop, so four names shrink to two.
  EXPECT_EQ(r.Hostnames(), (Strings{"app.example.org", "shop.example.org"}));
  // A bare / restricts nothing and is dropped from the list, which is why a route with only / has
  // no prefixes at all.
  EXPECT_EQ(r.PathPrefixes(), (Strings{"/api", "/v2"}));
  EXPECT_EQ(r.FirstPathPrefix(), "/api");
  // Commas and line breaks both separate targets, and the blank line between them adds no entry.
  EXPECT_EQ(r.ExtraServers(), (Strings{"10.0.0.2:80", "10.0.0.3:80", "10.0.0.4:80"}));
  EXPECT_TRUE((Route{.PathPrefix = "/"}).PathPrefixes().empty());
  EXPECT_EQ(Route{}.FirstPathPrefix(), "");
  EXPECT_EQ(SplitLines("a\n a \n\nb"), (Strings{"a", "a", "b"})) << "repeats are kept";
}

// The import's index answers what the check over every row answers, naming the same route.
TEST(RouteClaimsTest, AnswersAsTheCheckOverEveryRow) {
  // Name is set to the id so that a conflict naming a route shows which stored row was found.
  auto http = [](std::string id, std::string domain, std::string prefix = "",
                 std::string aliases = "") {
    return Route{.RouteID = id,
                 .Name = id,
                 .Mode = "http",
                 .Domain = std::move(domain),
                 .PathPrefix = std::move(prefix),
                 .Aliases = std::move(aliases)};
  };
  // r2 and r4 both hold app.example.org with /api, so the index and the full scan must also pick
  // the same one of two matching rows.
  std::vector<Route> stored = {
      http("r1", "App.example.org"),
      http("r2", "app.example.org", "/api,/v2"),
      http("r3", "shop.example.org", "/", "www.example.org"),
      http("r4", "app.example.org", "/api"),
      Route{.RouteID = "s1", .Name = "s1", .Mode = "stream", .Protocol = "tcp", .ListenPort = 5432},
  };
  stored.push_back(http("gone", "gone.example.org"));
  // A route being deleted no longer holds its domain, so n7 can take gone.example.org.
  stored.back().NetBirdDeleting = true;
  // Built after the last row is added, so that the index and DomainConflict judge the same rows.
  const RouteClaims claims(stored);
  const Route cases[] = {
      http("n1", "app.example.org"),
      http("n2", "APP.example.org", "/v2"),
      http("n3", "app.example.org", "/web"),
      http("n4", "app.example.org", "/,/api"),
      http("n5", "new.example.org", "", "www.example.org"),
      http("n6", "www.example.org", "/x"),
      http("r1", "app.example.org"),
      http("n7", "gone.example.org"),
      Route{.RouteID = "n8", .Mode = "stream", .Protocol = "tcp", .ListenPort = 5432},
      Route{.RouteID = "n9", .Mode = "stream", .Protocol = "udp", .ListenPort = 5432},
  };
  int refused = 0;
  for (const Route& c : cases) {
    SCOPED_TRACE(c.RouteID);
    auto want = DomainConflict(stored, c);
    EXPECT_EQ(claims.Conflict(c), want);
    refused += want.has_value();
  }
  // The fixed count keeps the loop from passing when both sides refuse nothing. By the stored
  // rows, the five are n1 (r1's bare domain), n2 (/v2), n4 (/api, once / is dropped), n5 (r3's
  // alias) and n8 (tcp 5432). The row r1 does not collide with itself.
  EXPECT_EQ(refused, 5);
}

// A port is shown when the mode is managed, the port is set and it is not the scheme's default. So
// 8080 appears, while 80, an unset port and the 8080 of an external proxy do not.
TEST(RouteTest, PublicURLShowsOnlyPortsTheManagedProxyPublishes) {
  Config managed{.Mode = "managed", .HTTPPort = 8080, .HTTPSPort = 443};
  Route http{.Domain = "a.example", .PathPrefix = "/app"};
  EXPECT_EQ(http.PublicURL(managed), "http://a.example:8080/app");
  EXPECT_EQ(http.PublicURL({.Mode = "managed", .HTTPPort = 80}), "http://a.example/app");
  EXPECT_EQ(http.PublicURL({.Mode = "managed"}), "http://a.example/app");
  EXPECT_EQ(http.PublicURL({.Mode = "external", .HTTPPort = 8080}), "http://a.example/app");
  // Passthrough takes the https scheme and with it HTTPSPort, and the wildcard stays in the host.
  EXPECT_EQ((Route{.Mode = "passthrough", .Domain = "*.b.example"})
                .PublicURL({.Mode = "managed", .HTTPSPort = 8443}),
            "https://*.b.example:8443");
  // A stream is not tied to a host name, so * stands in for it and the listen port is shown even
  // with an empty Config. A missing protocol reads as tcp.
  EXPECT_EQ((Route{.Mode = "stream", .Protocol = "udp", .ListenPort = 51820}).PublicURL({}),
            "udp://*:51820");
  EXPECT_EQ((Route{.Mode = "stream", .ListenPort = 5432}).PublicURL({}), "tcp://*:5432");
}

// An empty Exposure means the gateway alone. A pending deletion closes both sides, even when
// Exposure is both.
TEST(RouteTest, ExposureAndHealthCheck) {
  EXPECT_TRUE(Route{}.ExposesGateway());
  EXPECT_FALSE(Route{}.ExposesNetBird());
  EXPECT_TRUE((Route{.Exposure = "both"}).ExposesNetBird());
  EXPECT_FALSE((Route{.Exposure = "netbird"}).ExposesGateway());
  Route deleting{.Exposure = "both", .NetBirdDeleting = true};
  EXPECT_FALSE(deleting.ExposesGateway());
  EXPECT_FALSE(deleting.ExposesNetBird());
  // A path of spaces counts as no health check, so the interval is 0 although 30 is set. With a
  // path and no interval, 10 applies.
  EXPECT_EQ((Route{.HealthCheckPath = "   ", .HealthCheckIntervalSeconds = 30})
                .EffectiveHealthCheckInterval(),
            0);
  EXPECT_EQ((Route{.HealthCheckPath = "/health"}).EffectiveHealthCheckInterval(), 10);
}

TEST(RouteTest, JsonLeavesOutSecretsAndEmptyOptionalMembers) {
  Route r{.RouteID = "a1b2c3d4e5f6",
          .Domain = "a.example",
          .BasicAuthUsers = "bo:$2b$10$abc",
          .NetBirdPasswordEnc = "sealed",
          .NetBirdPinEnc = "sealed",
          .Enabled = true};
  std::string text = ToJson(r).dump();
  // The search runs over the whole text, so it catches key names as well as the value sealed that
  // both encrypted members hold. The key basic_auth_users would be caught through its first part.
  for (const char* hidden : {"basic_auth", "sealed", "netbird", "path_prefix", "aliases"}) {
    EXPECT_EQ(text.find(hidden), std::string::npos) << hidden << " in " << text;
  }
  // The options are no secret: once set they are written, and they survive the way back through
  // FromJson.
  r.NetBird = NetBirdOptions{.Mode = "http", .Auth = "sso"};
  auto j = ToJson(r);
  EXPECT_EQ(j["netbird"]["auth"], "sso");
  Route back;
  record::FromJson(j, back);
  ASSERT_TRUE(back.NetBird);
  EXPECT_EQ(back.NetBird->Mode, "http");
}

TEST(ConfigTest, TimeoutsStrategiesAndNodeMatching) {
  // Only -1 turns the timeout off and gives 0. Zero and other negative values fall back to 86400
  // seconds, which is one day, and a positive value is used as it stands.
  EXPECT_EQ((Config{.RequestReadTimeoutSeconds = -1}).EffectiveRequestReadTimeoutSeconds(), 0);
  EXPECT_EQ((Config{.RequestReadTimeoutSeconds = 0}).EffectiveRequestReadTimeoutSeconds(), 86400);
  EXPECT_EQ((Config{.RequestReadTimeoutSeconds = -5}).EffectiveRequestReadTimeoutSeconds(), 86400);
  EXPECT_EQ((Config{.RequestReadTimeoutSeconds = 300}).EffectiveRequestReadTimeoutSeconds(), 300);
  EXPECT_EQ(Config{}.EffectiveAliasHeadersStrategy(), "delete");
  EXPECT_EQ(Config{}.EffectiveEncodedPathPolicy(), "strict");

  Config cfg{.NodeMAC = "AA:BB:CC:00:00:01", .NodeSystemID = "sys-1"};
  // The MAC address matches here, yet the differing system id wins. The MAC decides only when no
  // system id is offered, and then letter case and outer spaces do not count.
  EXPECT_FALSE(cfg.IsNode("aa:bb:cc:00:00:01", "sys-2", "")) << "system ids decide when offered";
  EXPECT_TRUE(cfg.IsNode("", " sys-1 ", ""));
  EXPECT_TRUE(cfg.IsNode(" aa:bb:cc:00:00:01 ", "", ""));
  // A config that names no node matches none, so empty members must not count as equal to
  // something.
  EXPECT_FALSE(Config{}.IsNode("aa:bb:cc:00:00:01", "", ""));
  // Empty text is a valid config with defaults, while broken JSON is an error.
  EXPECT_TRUE(ParseConfig("")->Mode.empty());
  EXPECT_FALSE(ParseConfig("{"));
  EXPECT_EQ(ParseConfig(R"({"mode":"managed","http_port":8080})")->HTTPPort, 8080);
}

// The second route has no protocol and counts as tcp, so it merges with the third. The fourth is
// not enabled and the fifth has no port, which leaves tcp 53 before udp 53.
TEST(StreamPortsTest, DistinctEnabledStreamsByPortThenProtocol) {
  std::vector<Route> routes = {
      {.Mode = "stream", .Protocol = "udp", .ListenPort = 53, .Enabled = true},
      {.Mode = "stream", .ListenPort = 53, .Enabled = true},
      {.Mode = "stream", .Protocol = "tcp", .ListenPort = 53, .Enabled = true},
      {.Mode = "stream", .Protocol = "tcp", .ListenPort = 22},
      {.Mode = "stream", .Enabled = true},
  };
  EXPECT_EQ(StreamPorts(routes), (std::vector<StreamPort>{{.Protocol = "tcp", .Port = 53},
                                                          {.Protocol = "udp", .Port = 53}}));
}

// A changed sync time alone must not count as a new state, but a changed target must. Two absent
// states are equal, and an absent one differs from a present one.
TEST(NetBirdStateTest, SameIgnoresOnlyTheSyncTime) {
  NetBirdState a{.ServiceID = "s", .SyncedAt = std::chrono::system_clock::now()};
  NetBirdState b = a;
  b.SyncedAt = std::nullopt;
  EXPECT_TRUE(Same(a, b));
  EXPECT_TRUE(Same(std::nullopt, std::nullopt));
  EXPECT_FALSE(Same(a, std::nullopt));
  b.Target = NetBirdTarget{.Type = "peer", .ID = "p"};
  EXPECT_FALSE(Same(a, b));
}

TEST(CidrTest, BlockRangesAreCanonicalAndNeverTooWide) {
  // A row fills either want or error. The error is matched as a part of the message, so a short
  // fragment is enough.
  struct Case {
    std::string in, want, error;
  };
  for (const auto& c : std::vector<Case>{
           {"10.0.0.0/8", "10.0.0.0/8", ""},
           {"10.1.2.3/24", "10.1.2.0/24", ""},
           {" 192.0.2.7 ", "192.0.2.7/32", ""},
           {"::ffff:192.0.2.7", "192.0.2.7/32", ""},
           {"2001:db8::1", "2001:db8::1/128", ""},
           {"2001:db8::/32", "2001:db8::/32", ""},
           {"10.0.0.0/7", "", "range \"10.0.0.0/7\" is too wide — /8 or narrower only"},
           {"0.0.0.0/0", "", "too wide"},
           {"2001:db8::/31", "", "range \"2001:db8::/31\" is too wide — /32 or narrower only"},
           {"::/0", "", "too wide"},
           // IPv4 written as IPv6, mapped or translated, keeps the IPv4 floor.
           {"::ffff:0:0/98", "",
            "range \"::ffff:0:0/98\" is too wide — it covers IPv4 addresses as a /2; /8 or "
            "narrower only (/104 written in IPv6)"},
           {"::ffff:10.0.0.0/103", "", "covers IPv4 addresses as a /7"},
           {"64:ff9b::/96", "", "covers IPv4 addresses as a /0"},
           {"64:ff9b::/32", "", "covers IPv4 addresses as a /0"},
           {"::/32", "", "covers IPv4 addresses as a /0"},
           {"::ffff:10.0.0.0/104", "::ffff:10.0.0.0/104", ""},
           {"64:ff9b::a00:0/104", "64:ff9b::a00:0/104", ""},
           {"64:ff9b::10.1.2.3", "64:ff9b::a01:203/128", ""},
           {"", "", "ip or CIDR is required"},
           {"10.0.0.x", "", "\"10.0.0.x\" is not a valid IP address"},
           {"10.0.0.0/33", "", "\"10.0.0.0/33\" is not a valid CIDR"},
           {"10.0.0.0/8`) || ClientIP(`0.0.0.0/0", "", "is not a valid CIDR"},
       }) {
    auto got = NormalizeBlockCIDR(c.in);
    if (c.error.empty()) {
      // ASSERT stops the test here, because reading the value of a failed result below would be
      // invalid.
      ASSERT_TRUE(got) << c.in << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.in;
    } else {
      ASSERT_FALSE(got) << c.in;
      EXPECT_NE(got.error().Message().find(c.error), std::string::npos) << got.error().Message();
    }
  }
  EXPECT_EQ(*NormalizeExemptCIDR("10.0.0.0/7"), "10.0.0.0/7") << "exemptions may be wide";
}

TEST(CidrTest, EligibilityAndContainment) {
  for (const char* no : {"100.64.0.1", "100.127.255.254", "127.0.0.1", "10.1.2.3", "fe80::1",
                         "ff02::1", "::1", "0.0.0.0", "192.168.1.1", "x"}) {
    EXPECT_FALSE(AutoBlockEligible(no)) << no;
  }
  for (const char* yes : {"100.63.255.255", "100.128.0.1", "8.8.8.8", "2001:4860::8888"}) {
    EXPECT_TRUE(AutoBlockEligible(yes)) << yes;
  }
  Block b{.CIDR = "203.0.113.0/24"};
  EXPECT_TRUE(b.Contains("203.0.113.9"));
  EXPECT_FALSE(b.Contains("203.0.114.9"));
  // A block whose CIDR does not parse matches no address rather than every address.
  EXPECT_FALSE((Block{.CIDR = "junk"}).Contains("203.0.113.9"));
  // A mapped address is reduced to IPv4 first, so it gets /32 and not /128.
  EXPECT_EQ(HostCIDR("::ffff:1.2.3.4"), "1.2.3.4/32");
}

// The end is exclusive: at exactly ExpiresAt the block still holds, one nanosecond later it does
// not. A missing time and the zero time point both mean that it does not expire.
TEST(BlockTest, ExpiresStrictlyAfterItsTime) {
  auto now = std::chrono::system_clock::now();
  EXPECT_FALSE(Block{}.Expired(now));
  EXPECT_FALSE((Block{.ExpiresAt = std::chrono::system_clock::time_point{}}).Expired(now));
  EXPECT_FALSE((Block{.ExpiresAt = now}).Expired(now));
  EXPECT_TRUE((Block{.ExpiresAt = now}).Expired(now + 1ns));
}

TEST(AutoBlockConfigTest, NormalizeAndExemptions) {
  auto now = std::chrono::system_clock::now();
  // Zero passes because it means unset, for which EffectiveThreshold gives 70. Otherwise 40 and
  // 100 are the inclusive limits, and 39 and 101 lie just past them.
  for (std::int64_t ok : {0, 40, 100}) {
    AutoBlockConfig c{.Threshold = ok};
    EXPECT_TRUE(c.Normalize(now)) << ok;
  }
  for (std::int64_t bad : {39, 101}) {
    AutoBlockConfig c{.Threshold = bad};
    EXPECT_EQ(c.Normalize(now).error().Message(), "threshold must be between 40 and 100");
  }
  EXPECT_TRUE((AutoBlockConfig{.TTLHours = 2160}).Normalize(now));
  // The duration is a double, so half an hour above the limit is already refused.
  for (double bad : {2160.5, -1.0}) {
    AutoBlockConfig c{.TTLHours = bad};
    EXPECT_EQ(c.Normalize(now).error().Message(), "auto-block duration must be up to 2160 hours");
  }
  AutoBlockConfig c{.Exempt = {{.CIDR = "192.0.2.7"}, {.CIDR = "192.0.2.7/32", .Note = " x "}}};
  ASSERT_TRUE(c.Normalize(now));
  ASSERT_EQ(c.Exempt.size(), 1u);
  EXPECT_EQ(c.Exempt[0].CIDR, "192.0.2.7/32");
  EXPECT_EQ(c.Exempt[0].CreatedAt, now);
  EXPECT_TRUE(c.IsExempt("192.0.2.7"));
  // The dereferenced result is false: adding a known range is no error, it just adds nothing.
  EXPECT_FALSE(*c.AddExempt("192.0.2.7/32", "", "", now)) << "already there in another spelling";
  EXPECT_EQ(c.EffectiveThreshold(), 70);
  EXPECT_EQ(c.EffectiveTTL(), std::chrono::hours(24));

  AutoBlockConfig full;
  for (int i = 0; i < 512; i++) {
    ASSERT_TRUE(*full.AddExempt("10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256),
                                "", "", now));
  }
  EXPECT_EQ(full.AddExempt("10.9.9.9", "", "", now).error().Message(),
            "exemption list is full (512 entries)");
  // The word ok is not an address, so Normalize fails and must leave the entry as it was.
  AutoBlockConfig bad{.Exempt = {{.CIDR = "ok"}}};
  EXPECT_FALSE(bad.Normalize(now));
  EXPECT_EQ(bad.Exempt[0].CIDR, "ok") << "a failed normalisation changes nothing";
}

TEST(ValidateTest, HostNamesAndTargets) {
  struct Case {
    std::string text;
    bool domain, target;
  };
  std::string label63(63, 'a');
  // Four labels of 63, three dots and .com make 259 characters. Each label is within its own
  // limit, so the total length is what gets it refused.
  std::string long_name = label63 + "." + label63 + "." + label63 + "." + label63 + ".com";
  // Targets accept more than domains do: a name with underscores and an IPv6 address, with or
  // without brackets. Neither accepts a scheme, a path or a port.
  for (const auto& c : std::vector<Case>{
           {"app.example.org", true, true},
           {"App.Example.ORG", true, true},
           {"localhost", true, true},
           {"bücher.example", false, false},
           {"app.example.org.", false, false},
           {long_name, false, false},
           {"a.*.example.org", false, false},
           {"*.example.org", false, false},
           {"-a.example", false, false},
           {"a b.example", false, false},
           {"a`.example", false, false},
           {"my_app_1", false, true},
           {"10.0.0.5", true, true},
           {"fd00::1", false, true},
           {"[fd00::1]", false, true},
           {"http://10.0.0.5", false, false},
           {"10.0.0.5/app", false, false},
           {"10.0.0.5:8080", false, false},
           {"", false, false},
       }) {
    EXPECT_EQ(ValidHostname(c.text), c.domain) << c.text;
    EXPECT_EQ(ValidTargetHost(c.text), c.target) << c.text;
  }
  // The second argument admits a wildcard, but only as the first label.
  EXPECT_TRUE(ValidHostname("*.example.org", true));
  EXPECT_FALSE(ValidHostname("a.*.example.org", true));
  EXPECT_GT(long_name.size(), 253u);
  EXPECT_FALSE(ValidPort(0));
  EXPECT_FALSE(ValidPort(65536));
  EXPECT_TRUE(ValidPort(65535));
  // Brackets are added to IPv6 just once, so a value can pass through again unchanged.
  EXPECT_EQ(HostForAddress("fd00::1"), "[fd00::1]");
  EXPECT_EQ(HostForAddress("[fd00::1]"), "[fd00::1]");
  EXPECT_EQ(HostForAddress("10.0.0.1"), "10.0.0.1");
  EXPECT_TRUE(ValidServer("[fd00::2]:80"));
  EXPECT_TRUE(ValidServer("web:8080"));
  // Without brackets the final 80 could be part of the address, so an IPv6 server needs them.
  EXPECT_FALSE(ValidServer("fd00::2:80"));
  EXPECT_FALSE(ValidServer("web:0"));
  EXPECT_FALSE(ValidServer("web:65536"));
  EXPECT_FALSE(ValidServer("http://web:80"));
  EXPECT_TRUE(ValidID("a1b2c3d4e5f6"));
  EXPECT_FALSE(ValidID("a1-b2"));
  EXPECT_FALSE(ValidID("A1B2"));
  EXPECT_FALSE(ValidID(""));
}

TEST(ValidateTest, BasicAuthUsersAreHashesNeverPasswords) {
  // Cost 4 is the lowest bcrypt allows and keeps the test quick. The name is trimmed before it is
  // written.
  auto line = HashBasicAuthUser(" bo ", "s3cret pass", 4);
  ASSERT_TRUE(line) << line.error().Message();
  EXPECT_TRUE(line->starts_with("bo:$2b$04$")) << *line;
  EXPECT_EQ(line->find("s3cret"), std::string::npos);
  // substr(3) skips the name and colon, leaving the bare hash.
  EXPECT_TRUE(crypto::BcryptVerify(line->substr(3), "s3cret pass"));
  EXPECT_TRUE(ValidBasicAuthUsers(*line + "\nal:{SHA}qUqP5cyxm6YcTAhz05Hph5gvu9M=\n"));
  EXPECT_TRUE(ValidBasicAuthUsers(""));
  // In turn: a plain password, no colon, an empty name, a space in the name and a hash cut short.
  for (const char* bad : {"bo:secret", "bo", ":$2b$04$x", "b o:$2y$05$abc", "bo:$2b$04$tooshort"}) {
    EXPECT_FALSE(ValidBasicAuthUsers(bad)) << bad;
  }
  // The first colon ends the name, so a name cannot contain one.
  EXPECT_FALSE(HashBasicAuthUser("a:b", "pw", 4));
  EXPECT_FALSE(HashBasicAuthUser("", "pw", 4));
}

}  // namespace
}  // namespace keldra::gateway

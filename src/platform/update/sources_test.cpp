/*
 * Checks how release sources are built, which hosts receive the token, how releases are ranked,
 * and how listings and image labels are read. The tests of URLs and ranking call the functions
 * directly with tables of cases. The listing and image tests run against a fake forge and a fake
 * registry, so whole requests are made without a public service. Error texts are compared too, so
 * rewording a message in the sources means changing it here.
 */
#include "platform/update/sources.h"

#include <gtest/gtest.h>

#include "testing/fake_forge.h"
#include "testing/fake_registry.h"

namespace keldra::platform::update {
namespace {

// Each row is a setting and the listing address it must lead to. The accepted rows cover a ".git/"
// ending, an uppercase scheme, surrounding blanks and a port. The refused ones cover a third path
// part, another scheme, a missing host and the words that switch the mirror off.
TEST(ReleaseSourcesTest, MirrorURLs) {
  struct Case {
    const char* url;
    const char* name;  // nullptr: refused
    const char* releases;
  } cases[] = {
      {"https://git.example.org/acme/keldra.git/", "git.example.org",
       "https://git.example.org/api/v1/repos/acme/keldra/releases?limit=30"},
      {" HTTP://git.example.org:3000/Acme/Keldra ", "git.example.org:3000",
       "http://git.example.org:3000/api/v1/repos/Acme/Keldra/releases?limit=30"},
      {"https://git.example.org/a/b/c", nullptr, nullptr},
      {"ftp://git.example.org/acme/keldra", nullptr, nullptr},
      {"https:///acme/keldra", nullptr, nullptr},
      {"OFF", nullptr, nullptr},
      {"none", nullptr, nullptr},
      {"", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    auto source = mirrorSource(c.url, " tok ");
    // An assertion, not an expectation: the lines after it dereference the source and compare with
    // the row's texts, which are null for refused rows.
    ASSERT_EQ(source.has_value(), c.name != nullptr) << c.url;
    if (!source) continue;
    EXPECT_EQ(source->name, c.name);
    EXPECT_EQ(source->host, c.name);
    EXPECT_EQ(source->releases, c.releases);
    // The token was passed with blanks around it and must come out trimmed.
    EXPECT_EQ(source->token, "tok");
  }
  // The case of owner and repository matters here: the image is lowered, while the web and raw
  // addresses keep "Acme/Keldra".
  auto m = mirrorSource("https://git.example.org/Acme/Keldra", "");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->image, "git.example.org/acme/keldra");
  EXPECT_EQ(m->web, "https://git.example.org/Acme/Keldra");
  EXPECT_EQ(m->raw, "https://git.example.org/api/v1/repos/Acme/Keldra/raw/main");
}

TEST(ReleaseSourcesTest, TheMirrorSettingReplacesTheDefault) {
  // Joins the source names in order, each followed by a space, so one comparison checks which
  // sources there are and which comes first.
  auto names = [](SourceSettings s) {
    std::string out;
    for (const releaseSource& r : defaultSources("acme/keldra", s)) out += r.name + " ";
    return out;
  };
  // Default settings leave the mirror unset, which brings in the project's own forge; an empty
  // string, two lines below, does not.
  EXPECT_EQ(names({}), "git.corvane.dev github ");
  EXPECT_EQ(names({.mirror = "OFF"}), "github ");
  EXPECT_EQ(names({.mirror = ""}), "github ");
  EXPECT_EQ(names({.mirror = "https://forge.lan/a/b"}), "forge.lan github ");
}

// The source is made from "Forge.LAN" and the requests use other spellings, so the match must
// ignore case. The last address begins with the mirror's name but is another host, which a prefix
// comparison would let through.
TEST(ReleaseSourcesTest, TheTokenGoesToTheMirrorsHostAlone) {
  auto m = mirrorSource("https://Forge.LAN/a/b", "secret");
  ASSERT_TRUE(m);
  for (const auto& [url, sent] : {std::pair{"https://forge.lan/api/v1/x", true},
                                  {"https://FORGE.lan/d", true},
                                  {"https://github.com/a/b", false},
                                  {"https://forge.lan.evil/a", false}}) {
    httpclient::Request req{.url = url};
    m->authorize(req);
    // Counts the headers, so a request for another host must stay without any header, not just
    // without the right token.
    EXPECT_EQ(req.headers.size(), sent ? 1u : 0u) << url;
    if (sent) {
      EXPECT_EQ(req.headers[0].second, "token secret");
    }
  }
}

TEST(ReleaseSourcesTest, OnlyHTTPSOrLoopback) {
  struct Case {
    const char* url;
    bool trusted;
  } cases[] = {
      {"https://example.org/x", true},
      {"https://127.lan.example/x", true},
      {"http://127.0.0.1:9/x", true},
      {"http://127.8.9.10/x", true},
      {"http://[::1]:9/x", true},
      {"HTTP://127.0.0.1/x", true},
      {"http://example.org/x", false},
      {"http://10.0.0.1/x", false},
      {"ftp://example.org/x", false},
      // Names are whatever the resolver makes of them, however they begin.
      {"http://127.lan.example/x", false},
      {"http://127.0.0.1.nip.example/x", false},
      {"http://localhost/x", false},
      {"http://[::ffff:127.0.0.1]/x", false},
      {"http://[::2]/x", false},
  };
  for (const Case& c : cases) EXPECT_EQ(TrustedTransport(c.url), c.trusted) << c.url;
  // Needs no server: listReleases checks the transport before it sends anything. The message must
  // begin with the source's name.
  releaseSource plain{.name = "plain", .releases = "http://example.org/releases"};
  auto refused = listReleases(Context::Background(), plain);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(),
            "plain releases: refusing a listing that is not served over https");
}

// Builds a release from the members the ranking looks at; assets and publication time stay empty.
ghRelease R(std::string tag, bool draft = false, bool pre = false) {
  return {.tag_name = std::move(tag), .prerelease = pre, .draft = draft};
}

// In the fourth row v1.2.0 is taken first, "garbage" is skipped, v1.10.0 replaces it because 10 is
// more than 2 as a number, and "1.9" is not newer. Sorted as text, v1.2.0 would come after
// v1.10.0.
TEST(ReleaseSourcesTest, NewestRelease) {
  struct Case {
    std::vector<ghRelease> list;
    std::string want;  // empty: none
  } cases[] = {
      {{R("nightly"), R("v1.0.0"), R("v1.0.0")}, "v1.0.0"},
      {{R("nightly"), R("latest")}, "nightly"},
      {{R("v2.0.0", true), R("v1.0.0")}, "v1.0.0"},
      {{R("v1.2.0"), R("garbage"), R("v1.10.0"), R("1.9")}, "v1.10.0"},
      {{R("v1", true)}, ""},
      {{}, ""},
  };
  for (const Case& c : cases) {
    auto got = newestRelease(c.list);
    // No release is shown as an empty string, matching `want` for rows that are empty or hold only
    // drafts.
    EXPECT_EQ(got ? got->tag_name : "", c.want);
  }
  // The first of two equal releases stays.
  auto first = newestRelease({R("v1.0.0"), {.tag_name = "1.0.0", .published_at = "x"}});
  ASSERT_TRUE(first);
  // Both tags stand for the same version, so the spelling tells which of the two was kept.
  EXPECT_EQ(first->tag_name, "v1.0.0");
  // The draft has the highest version and must lose on both channels. Without it, "beta" takes
  // 1.3.0-rc.1 over 1.2.0, and "stable" drops it as a pre-release.
  const std::vector<ghRelease> list = {R("v1.3.0-rc.1", false, true), R("v1.2.0"),
                                       R("v9.0.0", true)};
  EXPECT_EQ(newestForChannel(list, "stable")->tag_name, "v1.2.0");
  EXPECT_EQ(newestForChannel(list, "beta")->tag_name, "v1.3.0-rc.1");
}

// One forge plays both roles: the Gitea source asks below /api/v1/repos, the GitHub source below
// /repos. This lets the test compare paths and authorization headers on a single server.
TEST(ReleaseSourcesTest, ListingsFromAForge) {
  testing::FakeForge forge;
  const std::string base = forge.URL();
  releaseSource gitea = *mirrorSource(base + "/acme/keldra", "tok");
  // Only the API address is redirected, since a listing uses none of the others.
  releaseSource github = githubSource("acme/keldra", {.api_url = base});
  forge.SetReleases(nlohmann::json::parse(R"([
    {"tag_name":"v1.2.0","prerelease":false,"draft":false,"published_at":"2026-01-01T00:00:00Z",
     "assets":[{"name":"SHA256SUMS","browser_download_url":"https://x/SHA256SUMS","size":3}],
     "unknown":{"nested":true}},
    {"tag_name":7,"draft":"yes"},
    "not a release"
  ])"));
  auto listed = listReleases(Context::Background(), gitea);
  ASSERT_TRUE(listed) << listed.error().Message();
  // Three elements went in: the string is dropped, while the object with the numeric tag stays
  // with its tag left at the default.
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].tag_name, "v1.2.0");
  ASSERT_EQ((*listed)[0].assets.size(), 1u);
  EXPECT_EQ((*listed)[0].assets[0].browser_download_url, "https://x/SHA256SUMS");
  EXPECT_EQ((*listed)[1].tag_name, "") << "a member of another type is left out";
  // Authorization texts are read right after each listing, because back() shows the latest
  // request.
  EXPECT_EQ(forge.Authorizations().back(), "token tok");
  ASSERT_TRUE(listReleases(Context::Background(), github));
  EXPECT_EQ(forge.Authorizations().back(), "") << "no token for GitHub";
  // Each source must have asked its own path exactly once, without a retry or a stray request to
  // the other one.
  EXPECT_EQ(forge.Requests("/api/v1/repos/acme/keldra/releases"), 1);
  EXPECT_EQ(forge.Requests("/repos/acme/keldra/releases"), 1);

  // The expected texts are beginnings only. The empty one matches any message, so for the
  // oversized answer the test demands a failure without fixing its wording.
  struct Fault {
    testing::ForgeFault fault;
    std::string message_start;
  } faults[] = {
      {testing::ForgeFault::kNotFound, "github releases API returned 404 Not Found"},
      {testing::ForgeFault::kServerError, "github releases API returned 500 Internal Server Error"},
      {testing::ForgeFault::kHTML, "github releases: the answer is not a JSON list"},
      {testing::ForgeFault::kHuge, ""},
  };
  for (const Fault& f : faults) {
    // The prefix covers the GitHub source's listing path, and each round sets the next fault for
    // it.
    forge.SetFault("/repos/", f.fault);
    auto failed = listReleases(Context::Background(), github);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().Message().starts_with(f.message_start)) << failed.error().Message();
  }
}

// Covers a label with blanks around it, an image without labels, a malformed reference and a
// registry that refuses each request. The registry's CA file is passed along because the client
// speaks https to it.
TEST(ReleaseSourcesTest, ImageTagVersion) {
  testing::FakeRegistry registry;
  registry.SetImage("acme/keldra", "beta",
                    {.labels = {{"org.opencontainers.image.version", " 1.4.0-rc.1 "}}});
  registry.SetImage("acme/bare", "beta", {});
  auto v = imageTagVersion(Context::Background(), registry.Host() + "/acme/keldra", "beta",
                           registry.CAFile());
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_EQ(*v, "1.4.0-rc.1");
  auto bare = imageTagVersion(Context::Background(), registry.Host() + "/acme/bare", "beta",
                              registry.CAFile());
  ASSERT_TRUE(bare) << bare.error().Message();
  // A missing label is a successful empty answer, so callers must tell it apart from an error.
  EXPECT_EQ(*bare, "");
  // Has no slash, so it is refused before a client exists; no registry or CA file is involved.
  auto bad = imageTagVersion(Context::Background(), "keldra", "beta");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "not an image reference: \"keldra\"");
  // Comes last because the switch stays on for this registry. The lookup gets a 401, tries to
  // answer the challenge and fails in authorize, so the message is about the token and not about
  // the status.
  registry.AlwaysUnauthorized(true);
  auto refused = imageTagVersion(Context::Background(), registry.Host() + "/acme/keldra", "beta",
                                 registry.CAFile());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "registry gave no token");
}

}  // namespace
}  // namespace keldra::platform::update

/*
 * Pins down the text rules for references, versions and registry replies, mostly with tables of
 * inputs and expected results. No engine or registry is needed, because the functions take and
 * return plain values. Where a table is used, most checks print the input, so a failing row can be
 * told from the others.
 */
#include "metrics/docker/imageref.h"

#include <gtest/gtest.h>

namespace keldra::metrics::docker {
namespace {

TEST(ImageRefTest, RegistryRepositoryAndTag) {
  // The rows vary where the host ends and whether a tag is present. localhost counts as a host
  // without a dot or port, and a digest after the tag is dropped.
  struct Case {
    std::string ref, registry, repository, tag;
  } cases[] = {
      {"nginx", "registry-1.docker.io", "library/nginx", "latest"},
      {"nginx:1.25-alpine", "registry-1.docker.io", "library/nginx", "1.25-alpine"},
      {"grafana/grafana:11", "registry-1.docker.io", "grafana/grafana", "11"},
      {"localhost:5000/app", "localhost:5000", "app", "latest"},
      {"localhost/app:2", "localhost", "app", "2"},
      {"ghcr.io/acme/web:1.4@sha256:abc", "ghcr.io", "acme/web", "1.4"},
      {"registry.local:5000/team/app", "registry.local:5000", "team/app", "latest"},
  };
  for (const auto& c : cases) {
    ImageRef r = parseImageRef(c.ref);
    EXPECT_EQ(r.registry, c.registry) << c.ref;
    EXPECT_EQ(r.repository, c.repository) << c.ref;
    EXPECT_EQ(r.tag, c.tag) << c.ref;
  }
  // The last colon stands before the last slash, so 5000 is not read as a tag.
  EXPECT_EQ(imageTag("registry.local:5000/app"), "latest") << "a registry port is no tag";
}

TEST(ImageRefTest, BareDigestsAreNotTracked) {
  // The 12 and 64 character rows are the two lengths taken for image IDs. 0123456789aB has the
  // right length but fails on its capital letter.
  struct Case {
    std::string ref;
    bool bare;
  } cases[] = {
      {"", true},
      {"sha256:0123", true},
      {"<none>:<none>", true},
      {"0123456789ab", true},
      {std::string(64, 'f'), true},
      {"0123456789aB", false},
      {"nginx", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isBareDigestRef(c.ref), c.bare) << c.ref;
  // The placeholder tag is skipped, and a usable repository tag wins over the configured x and the
  // listed y.
  EXPECT_EQ(resolveCheckRef({"<none>:<none>", "ghcr.io/acme/web:2"}, "x", "y"),
            "ghcr.io/acme/web:2");
  EXPECT_EQ(resolveCheckRef({}, "ghcr.io/acme/web:2@sha256:abc", "sha256:1"), "ghcr.io/acme/web:2");
  // An empty configured name and a 12-digit hex ID are both bare, so nothing is left to check.
  EXPECT_EQ(resolveCheckRef({}, "", "0123456789ab"), "");
  EXPECT_EQ(localRepoDigest({"other@sha256:1", "ghcr.io/acme/web@sha256:2"}, "ghcr.io/acme/web:2"),
            "sha256:2");
}

TEST(ImageRefTest, VersionFromLabelsEnvironmentOrTag) {
  // The rows follow the order of the sources. The label wins and is trimmed; NGINX_VERSION fits
  // its image while NJS_VERSION does not; a lone APP_VERSION is accepted; two variables that do
  // not fit yield to tag 5; a nameless or blank variable does not count at all.
  struct Case {
    std::map<std::string, std::string> labels;
    std::vector<std::string> env;
    std::string ref, want;
  } cases[] = {
      {{{"org.opencontainers.image.version", " 3.2.1 "}}, {"NGINX_VERSION=1"}, "nginx:1", "3.2.1"},
      {{}, {"PATH=/bin", "NGINX_VERSION=1.25.3", "NJS_VERSION=0.8"}, "nginx:mainline", "1.25.3"},
      {{}, {"APP_VERSION=7.1"}, "ghcr.io/acme/web:latest", "7.1"},
      {{}, {"X_VERSION=1", "Y_VERSION=2"}, "ghcr.io/acme/web:5", "5"},
      {{}, {"=x", "EMPTY_VERSION= "}, "web", "latest"},
  };
  for (const auto& c : cases) EXPECT_EQ(resolveImageVersion(c.labels, c.env, c.ref), c.want);
}

TEST(TagVersionTest, ParsesAndFindsNewerTags) {
  // parts tells 8 from 8.0.0, whose numbers are the same. Rejected rows carry zeros that are never
  // compared.
  struct Case {
    std::string tag;
    bool ok;
    long long major, minor, patch;
    int parts;
    std::string suffix;
  } cases[] = {
      {"1.25-alpine", true, 1, 25, 0, 2, "-alpine"},
      {"v2.0.1", true, 2, 0, 1, 3, ""},
      {"8", true, 8, 0, 0, 1, ""},
      {"1.2.3.4", false, 0, 0, 0, 0, ""},
      {"1.2rc1", false, 0, 0, 0, 0, ""},
      {"latest", false, 0, 0, 0, 0, ""},
      {"1.", false, 0, 0, 0, 0, ""},
  };
  for (const auto& c : cases) {
    auto v = parseTagVersion(c.tag);
    // ASSERT ends the test on a mismatch, and the next line skips the rejected tags, so v is not
    // dereferenced while empty.
    ASSERT_EQ(v.has_value(), c.ok) << c.tag;
    if (!v) continue;
    EXPECT_EQ(std::tie(v->major, v->minor, v->patch, v->parts, v->suffix),
              std::tie(c.major, c.minor, c.patch, c.parts, c.suffix))
        << c.tag;
  }

  // From 8, the tag 8.1 is withheld but 10.2 beats 9. latest has no number to compare, so both
  // results are empty. 1.2 stays ahead of the equal 1.2.0 because it comes first. -ALPINE matches
  // -alpine, and the tag is returned as the registry spells it.
  struct Newer {
    std::string current;
    std::vector<std::string> tags;
    std::string same, major;
  } newer[] = {
      {"1.25.3", {"1.25.4", "1.26.0", "2.0.0", "2.1.0-alpine", "latest"}, "1.26.0", "2.0.0"},
      {"8", {"8.1", "9", "10.2"}, "", "10.2"},
      {"latest", {"1", "2"}, "", ""},
      {"1.1", {"1.2", "1.2.0", "1.0"}, "1.2", ""},
      {"1.25-alpine", {"1.26-ALPINE", "1.27", "2-alpine"}, "1.26-ALPINE", "2-alpine"},
  };
  for (const auto& c : newer) {
    EXPECT_EQ(newerVersions(c.current, c.tags), std::make_pair(c.same, c.major)) << c.current;
  }
  // Versions compare as numbers, so 1.10 precedes 1.9, though it would sort before it as text only
  // by accident of ascending order; the unparsed tags follow.
  EXPECT_EQ(SortImageTags({"1.9", "latest", "1.10", "edge"}),
            (std::vector<std::string>{"1.10", "1.9", "edge", "latest"}));
}

TEST(RegistryTextsTest, ChallengesLinksAndManifests) {
  // The quotes are removed, and the piece x is dropped because it has no equals sign.
  EXPECT_EQ(parseChallenge(R"(realm="https://auth.example/token",service="registry.example",x)"),
            (std::map<std::string, std::string>{{"realm", "https://auth.example/token"},
                                                {"service", "registry.example"}}));
  EXPECT_EQ(nextLinkURL(R"(</v2/a/tags/list?last=b>; rel="next")", "r.example"),
            "https://r.example/v2/a/tags/list?last=b");
  EXPECT_EQ(nextLinkURL(R"(<https://x/y>; rel="next")", "r.example"), "https://x/y");
  // A link to the previous page must not be followed, or a listing would go backwards.
  EXPECT_EQ(nextLinkURL(R"(</v2/a>; rel="prev")", "r.example"), std::nullopt);

  EXPECT_EQ(configDigest(R"({"config":{"digest":"sha256:c"}})"),
            std::make_pair(std::string("sha256:c"), false));
  // The amd64 entry is chosen although arm64 stands first; true says that the digest names another
  // manifest, not a configuration.
  EXPECT_EQ(
      configDigest(
          R"({"manifests":[{"digest":"sha256:arm","platform":{"os":"linux","architecture":"arm64"}},
                                         {"digest":"sha256:amd","platform":{"os":"linux","architecture":"amd64"}}]})"),
      std::make_pair(std::string("sha256:amd"), true));
  // Without a platform to match, the first entry is used.
  EXPECT_EQ(configDigest(R"({"manifests":[{"digest":"sha256:one"}]})"),
            std::make_pair(std::string("sha256:one"), true));
  EXPECT_EQ(configDigest(R"({"layers":[]})").first, "");
  // An HTML page in place of JSON gives an empty digest instead of an exception.
  EXPECT_EQ(configDigest("<html>").first, "");
}

}  // namespace
}  // namespace keldra::metrics::docker

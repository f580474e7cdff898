/*
 * Checks the nginx route reader from single configuration texts up to directories, tar streams and
 * container mounts. Expected routes are compared as whole lists, so their order and each field
 * count, not just their presence. The inputs are inline texts, a fixture tree, a tar built in
 * memory and a temporary directory, and no running nginx or Docker engine is needed.
 */
#include "metrics/docker/nginx.h"

#include <gtest/gtest.h>

#include "testing/fake_docker.h"
#include "testing/temp_dir.h"

namespace keldra::metrics::docker {
namespace {

using keldra::testing::FakeTar;
using keldra::testing::TempDir;

// An empty upstream with port 0 describes a host whose upstream is not known, and port 0 beside a
// name means that the address gave no port.
traefikRoute Route(std::string host, std::string scheme, std::string up, int port,
                   bool ip = false) {
  return {.Host = std::move(host),
          .Scheme = std::move(scheme),
          .UpstreamHost = std::move(up),
          .UpstreamPort = port,
          .UpstreamIsIP = ip};
}

TEST(NginxConfTest, BlocksNamesSchemesAndUpstreams) {
  struct Case {
    std::string name, conf;
    // An empty list means that the text gives no route at all, which differs from a route without
    // an upstream.
    std::vector<traefikRoute> want;
  } cases[] = {
      {"plain proxy_pass",
       "server { listen 80; server_name a.example.com; location / { proxy_pass http://app:8080; } "
       "}",
       {Route("a.example.com", "http", "app", 8080)}},
      {"ssl and plain listeners make https",
       "server { listen 80; listen 443 ssl; server_name a.example.com; proxy_pass http://app; }",
       {Route("a.example.com", "https", "app", 0)}},
      {"catch-all and wildcard names give nothing",
       "server { server_name _ *.example.com default_server; proxy_pass http://app; }",
       {}},
      {"quoted names, repeats and an address upstream",
       "server { server_name 'a.example.com' \"b.example.com\" a.example.com;\n"
       "  proxy_pass http://10.0.0.7:81/; }",
       {Route("a.example.com", "http", "10.0.0.7", 81, true),
        Route("b.example.com", "http", "10.0.0.7", 81, true)}},
      {"the https block of a name replaces the plain one",
       "server { listen 80; server_name a.example.com; proxy_pass http://one:1; }\n"
       "server { listen 443 ssl; server_name a.example.com; proxy_pass http://two:2; }",
       {Route("a.example.com", "https", "two", 2)}},
      {"an upstream beats a scheme",
       "server { listen 80; server_name a.example.com; proxy_pass http://one:1; }\n"
       "server { listen 443 ssl; server_name a.example.com; return 301 x; }",
       {Route("a.example.com", "http", "one", 1)}},
      {"an unresolved variable is no upstream",
       "server { server_name a.example.com; proxy_pass http://$host$request_uri; }",
       {Route("a.example.com", "http", "", 0)}},
      {"variables and swarm task names",
       "server { server_name a.example.com; set $up tasks.api; set $p \"9000\";\n"
       "  proxy_pass http://${up}:$p; }",
       {Route("a.example.com", "http", "api", 9000)}},
      {"a hash in quotes still starts a comment",
       "server { server_name a.example.com;\n  add_header X \"#\"; proxy_pass http://app:1;\n}",
       {Route("a.example.com", "http", "", 0)}},
      {"an unbalanced block ends the file",
       "server { server_name a.example.com; proxy_pass http://a:1; }\n"
       "server { server_name b.example.com; location / { proxy_pass http://b:2; }\n",
       {Route("a.example.com", "http", "a", 1)}},
      {"server inside a word or without a brace is no block",
       "upstream x { server app:1; }\nmyserver { server_name no.example.com; }\n",
       {}},
  };
  // The case name is printed on a failure, and the remaining cases still run.
  for (const auto& c : cases) EXPECT_EQ(routesFromNginxConf(c.conf), c.want) << c.name;
}

// The directories are read in the order given, so the expected list starts with conf.d and ends
// with the proxy manager's host. The empty host root leaves no prefix to add to the fixture paths.
TEST(NginxDirsTest, FixtureTreeWithAProxyManagerHost) {
  auto routes = parseNginxDirs({std::string(KELDRA_PROXYCONF_DIR) + "/nginx/conf.d",
                                std::string(KELDRA_PROXYCONF_DIR) + "/nginx/sites-enabled",
                                std::string(KELDRA_PROXYCONF_DIR) + "/npm/proxy_host"},
                               "");
  EXPECT_EQ(routes, (std::vector<traefikRoute>{
                        Route("wiki.example.com", "https", "wiki", 3000),
                        Route("grafana.example.com", "https", "127.0.0.1", 3001, true),
                        Route("metrics.example.com", "https", "127.0.0.1", 3001, true),
                        // The scheme comes from the listeners, not from $forward_scheme.
                        Route("git.example.com", "https", "gitea", 3000),
                    }));
}

TEST(NginxDirsTest, ConfigurationFileNames) {
  // The refused names cover one rule each: case, the last extension, the leading dot and the empty
  // name.
  struct Case {
    std::string name;
    bool want;
  } cases[] = {{"default", true},     {"1.conf", true},        {"site.CONF", false},
               {"x.conf.bak", false}, {".hidden.conf", false}, {"", false}};
  for (const auto& c : cases) EXPECT_EQ(nginxConfigFileName(c.name), c.want) << c.name;
}

TEST(NginxTarTest, RegularConfigFilesOnlyAndAtMostOneMebibyteEach) {
  // The padding alone is as long as the limit, so the block after it lies beyond the cut whatever
  // the length of the text before it.
  std::string padding(kMaxNginxEntryBytes, ' ');
  // The second entry repeats the first one's host and scheme with another upstream, so it must
  // lose to the first. The text file holds a valid block and must be refused by its name alone.
  std::string tar = FakeTar({
      {"conf.d/a.conf", "server { server_name a.example.com; proxy_pass http://a:1; }"},
      {"conf.d/a-again.conf", "server { server_name a.example.com; proxy_pass http://z:9; }"},
      {"conf.d/notes.txt", "server { server_name txt.example.com; proxy_pass http://t:1; }"},
      {"conf.d/big.conf", "server { server_name early.example.com; proxy_pass http://e:1; }" +
                              padding +
                              "server { server_name late.example.com; proxy_pass http://l:1; }"},
  });
  EXPECT_EQ(parseNginxTar(tar).value(),
            (std::vector<traefikRoute>{Route("a.example.com", "http", "a", 1),
                                       Route("early.example.com", "http", "e", 1)}));
  // Calling value() also checks that this is no error: text that is not a tar counts as having no
  // routes.
  EXPECT_TRUE(parseNginxTar("not a tar stream").value().empty());
  // A tar header takes 512 bytes, so 700 bytes leave the first entry only 188 bytes of its
  // 512-byte data block.
  EXPECT_EQ(parseNginxTar(tar.substr(0, 700)).value().size(), 0u) << "a cut entry is skipped";

  // The same large file in a host directory is read whole.
  TempDir dir;
  dir.WriteFile("conf.d/big.conf",
                "server { server_name early.example.com; proxy_pass http://e:1; }" + padding +
                    "server { server_name late.example.com; proxy_pass http://l:1; }");
  // Both blocks are found because the directory limit is 16 MiB, well above this file of little
  // more than 1 MiB.
  EXPECT_EQ(parseNginxDirs({dir.Join("conf.d")}, "").size(), 2u);
}

TEST(NginxContainerTest, RecognisedByImageOrNameAndMountsPointToConfiguration) {
  // Matches come from the image, from the name alone, or from neither. Names carry the leading
  // slash that Docker reports.
  struct Case {
    std::string image, name;
    bool want;
  } cases[] = {{"nginx:1.27", "/web", true},
               {"jc21/nginx-proxy-manager:2", "/npm", true},
               {"ghcr.io/acme/app:1", "/my-proxy-manager", true},
               {"ghcr.io/acme/app:1", "/app", false}};
  for (const auto& c : cases) {
    EXPECT_EQ(isNginxContainer({.Names = {c.name}, .Image = c.image}), c.want) << c.image;
  }
  dockerclient::ContainerInspect inspect;
  // The destinations exercise the trailing slash, upper case, and both looser patterns. The fifth
  // mount would match but has no host path, and the last holds no configuration.
  inspect.Mounts = {{.Source = "/srv/npm/data", .Destination = "/data/"},
                    {.Source = "/srv/nginx", .Destination = "/etc/NGINX"},
                    {.Source = "/srv/hosts", .Destination = "/config/proxy_host"},
                    {.Source = "/srv/sites", .Destination = "/etc/x/conf.d"},
                    {.Source = "", .Destination = "/etc/nginx/conf.d"},
                    {.Source = "/srv/logs", .Destination = "/var/log"}};
  // Five directories come from four usable mounts, because the one on /etc/nginx gives two. They
  // follow the order of the mounts.
  EXPECT_EQ(introspectNginxContainer(inspect),
            (std::vector<std::string>{"/srv/npm/data/nginx/proxy_host", "/srv/nginx",
                                      "/srv/nginx/conf.d", "/srv/hosts", "/srv/sites"}));
}

}  // namespace
}  // namespace keldra::metrics::docker

/*
 * Checks the compose text shown for a Docker application from two sides: a synthetic file rebuilt
 * from container metadata, and the real files read from disk. The path test in between pins how a
 * container's comma-separated file list and its working directory become the paths to look for.
 * The RealComposeTest cases build small file trees in a temporary directory, give ReadRealCompose
 * an application that names them, and compare whether anything was read, which candidates were
 * listed and the joined text. Member supplies the containers for both sides.
 */
#include "metrics/docker/compose.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "testing/temp_dir.h"

namespace keldra::metrics::docker {
namespace {

using keldra::testing::TempDir;

// State, ports, mounts and labels stay empty, so a line about them in an expected text comes from
// what the test itself sets. The image holds a colon, which is why the expected texts show it in
// quotes.
DockerContainer Member(std::string name, std::string service) {
  DockerContainer c;
  c.Name = std::move(name);
  c.Service = std::move(service);
  c.Image = "ghcr.io/acme/web:1.4";
  return c;
}

// The empty string has to be quoted because YAML reads a bare empty value as null. Inside quotes,
// a double quote and a backslash each get a backslash in front, so C:\path comes out with two.
TEST(YamlValueTest, QuotesWhatYAMLWouldReadOtherwise) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"plain-value_1.2", "plain-value_1.2"},
      {"nginx:1.25", R"("nginx:1.25")"},
      {" padded", R"(" padded")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {R"(C:\path)", R"("C:\\path")"},
      {"a\nb", "\"a\nb\""},
      {"100%", R"("100%")"},
      {"user@host", R"("user@host")"},
  };
  for (const auto& c : cases) EXPECT_EQ(yamlValue(c.in), c.want) << c.in;
}

// A service key is the service name, or the container name where there is no service, as for
// cache. Two containers of service web cannot share one key: shop-web-1 keeps web and shop-web-2
// is written as web-2.
TEST(SyntheticComposeTest, WritesServicesPortsVolumesAndUserLabels) {
  DockerApplication app{.Project = "shop"};
  DockerContainer web = Member("shop-web-1", "web");
  // Only this container has a state, so only its entry carries the "# state" line.
  web.State = "running";
  // Port 443 has public port 0, meaning not published, and must give no line. Port 53 names no
  // protocol and is expected as tcp: "5353:53/tcp".
  web.Ports = std::vector<DockerPort>{{.PrivatePort = 80, .PublicPort = 8080, .Type = "tcp"},
                                      {.PrivatePort = 443, .PublicPort = 0, .Type = "tcp"},
                                      {.PrivatePort = 53, .PublicPort = 5353}};
  // A volume is written by its name and a bind by its source path. Only the mount without write
  // access gets ":ro", and a tmpfs mount gives no item.
  web.Mounts = {{.Type = "volume", .Name = "shop_data", .Destination = "/data", .RW = true},
                {.Type = "bind", .Source = "/etc/shop", .Destination = "/conf", .RW = false},
                {.Type = "tmpfs", .Destination = "/tmp", .RW = true}};
  // The com.docker.compose and org.opencontainers labels must not appear in the result. The other
  // two come out in key order, and only "x: y" needs quotes.
  web.Labels = {{"com.docker.compose.project", "shop"},
                {"traefik.enable", "true"},
                {"org.opencontainers.image.title", "web"},
                {"a.note", "x: y"}};
  DockerContainer second = Member("shop-web-2", "web");
  DockerContainer lone = Member("cache", "");
  lone.Mounts = {{.Type = "tmpfs", .Destination = "/run"}};
  // The list is out of order, so the expected cache, web, web-2 cannot come from simply following
  // it.
  app.Containers = {second, web, lone};

  EXPECT_EQ(BuildSyntheticCompose(&app),
            "# Reconstructed from running container metadata \u2014 read-only.\n"
            "# Not the original compose file: env values, volumes and networks are omitted.\n"
            "name: shop\n"
            "services:\n"
            "  cache:\n"
            "    image: \"ghcr.io/acme/web:1.4\"\n"
            "    container_name: cache\n"
            "    volumes:\n"
            "  web:\n"
            "    image: \"ghcr.io/acme/web:1.4\"\n"
            "    container_name: shop-web-1\n"
            "    # state: running\n"
            "    ports:\n"
            "      - \"8080:80/tcp\"\n"
            "      - \"5353:53/tcp\"\n"
            "    volumes:\n"
            "      - \"shop_data:/data\"\n"
            "      - \"/etc/shop:/conf:ro\"\n"
            "    labels:\n"
            "      a.note: \"x: y\"\n"
            "      traefik.enable: true\n"
            "  web-2:\n"
            "    image: \"ghcr.io/acme/web:1.4\"\n"
            "    container_name: shop-web-2\n");
  EXPECT_EQ(BuildSyntheticCompose(nullptr), "");
}

// Each entry is trimmed, joined and cleaned by itself: from /srv/shop, "../common/base.yml" climbs
// to /srv/common/base.yml and "./override.yml" loses its dot. Joining needs an absolute working
// directory; an empty or relative one leaves the entry as it was.
TEST(ComposeConfigFilePathsTest, JoinsRelativeLabelsToTheWorkingDirectory) {
  const struct {
    const char* files;
    const char* working_dir;
    const char* want;
  } cases[] = {
      // compose 1.29 names the files as it was given them.
      {"docker-compose.yml", "/srv/shop", "/srv/shop/docker-compose.yml"},
      {"docker-compose.yml,./override.yml", "/srv/shop",
       "/srv/shop/docker-compose.yml,/srv/shop/override.yml"},
      {"../common/base.yml", "/srv/shop", "/srv/common/base.yml"},
      // compose v2 names them absolute already.
      {"/srv/shop/compose.yaml, /etc/extra.yml", "/srv/shop",
       "/srv/shop/compose.yaml,/etc/extra.yml"},
      // Nothing to join with: left as labelled.
      {"docker-compose.yml", "", "docker-compose.yml"},
      {"docker-compose.yml", "relative/dir", "docker-compose.yml"},
      {"", "/srv/shop", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ComposeConfigFilePaths(c.files, c.working_dir), c.want) << c.files;
  }
}

// GoogleTest builds a new fixture object for each test, so every test starts with a dir_ of its
// own.
class RealComposeTest : public ::testing::Test {
 protected:
  // An empty config_files together with a working_dir is the case where ReadRealCompose has to
  // guess the file names.
  DockerApplication AppWith(std::string config_files, std::string working_dir = "") {
    DockerContainer c = Member("shop-web-1", "web");
    c.ComposeConfigFiles = std::move(config_files);
    c.ComposeWorkingDir = std::move(working_dir);
    return DockerApplication{.Project = "shop", .Containers = {c}};
  }

  TempDir dir_;
};

TEST_F(RealComposeTest, ReadsTheNamedFilesAndListsEveryCandidate) {
  std::string base = dir_.WriteFile("shop/compose.yml", "services:\n  web:\n    image: x");
  std::string missing = dir_.Join("shop/compose.override.yml");
  auto app = AppWith(base + " , " + missing + ",");
  RealCompose real = ReadRealCompose(&app, "");
  EXPECT_TRUE(real.available);
  // The order is sorted, not that of the label: compose.override.yml comes before compose.yml
  // though it was named second. The missing file stays listed, while the spaces and the trailing
  // comma of the label add no entry.
  EXPECT_EQ(real.config_files, (std::vector<std::string>{missing, base}));
  // The file was written without a final line feed, yet the text must end with one, so that a
  // following file's heading would start on its own line.
  EXPECT_EQ(real.text,
            "# \u2500\u2500 " + base + " \u2500\u2500\nservices:\n  web:\n    image: x\n");

  // With no file label, four usual compose names are tried in the working directory. Only
  // compose.yml exists there, and one hit is enough for available.
  auto guessed = AppWith("", dir_.Join("shop"));
  real = ReadRealCompose(&guessed, "");
  EXPECT_EQ(real.config_files, (std::vector<std::string>{dir_.Join("shop/compose.yaml"), base,
                                                         dir_.Join("shop/docker-compose.yaml"),
                                                         dir_.Join("shop/docker-compose.yml")}));
  EXPECT_TRUE(real.available);
}

TEST_F(RealComposeTest, FallsBackToTheHostRootForAbsolutePathsOnly) {
  dir_.WriteFile("host/srv/app/compose.yaml", "a: 1\n");
  // The test writes nothing at /srv/app itself, so it relies on the machine running it having no
  // such file; the hit comes from the host root joined with the absolute path.
  auto app = AppWith("/srv/app/compose.yaml,relative/compose.yaml");
  RealCompose real = ReadRealCompose(&app, dir_.Join("host"));
  EXPECT_TRUE(real.available);
  EXPECT_EQ(real.text,
            "# \u2500\u2500 " + dir_.Join("host/srv/app/compose.yaml") + " \u2500\u2500\na: 1\n");
  // The relative path is not looked for under the host root.
  dir_.WriteFile("host/relative/compose.yaml", "b: 2\n");
  // The text is checked instead of available, which stays true because the absolute path in the
  // same label can still be read.
  EXPECT_EQ(ReadRealCompose(&app, dir_.Join("host")).text.find("b: 2"), std::string::npos);
}

// The stack's controller runs compose with the stack directory mounted at a path of its own: the
// files its containers name are read where that mount says they lie on the machine.
TEST_F(RealComposeTest, FindsFilesNamedInsideTheContainerThatRanCompose) {
  dir_.WriteFile("host/home/me/keldra/docker-compose.yml", "services: {}\n");
  DockerApplication app = AppWith("/app/stack/docker-compose.yml");
  DockerContainer controller = Member("keldra-keldra-controller-1", "keldra-controller");
  // Two mounts share the destination, one of them spelled with a trailing slash. Only the bind's
  // source has a file under the host root, so /app/stack/docker-compose.yml must resolve to
  // /home/me/keldra/docker-compose.yml there.
  controller.Mounts = {
      {.Type = "bind", .Source = "/var/run/docker.sock", .Destination = "/var/run/docker.sock"},
      {.Type = "volume", .Name = "stack", .Source = "/home/me/other", .Destination = "/app/stack"},
      {.Type = "bind", .Source = "/home/me/keldra", .Destination = "/app/stack/"}};
  // Added at the back, so Containers[0] is still the labelled container when its path is changed
  // below.
  app.Containers.push_back(controller);
  RealCompose real = ReadRealCompose(&app, dir_.Join("host"));
  EXPECT_TRUE(real.available);
  EXPECT_EQ(real.text, "# \u2500\u2500 " + dir_.Join("host/home/me/keldra/docker-compose.yml") +
                           " \u2500\u2500\nservices: {}\n");
  // The candidate list keeps the path as labelled; only the heading in the text shows where the
  // file was found.
  EXPECT_EQ(real.config_files, std::vector<std::string>{"/app/stack/docker-compose.yml"});

  // A file outside every mount stays unread.
  app.Containers[0].ComposeConfigFiles = "/app/elsewhere/docker-compose.yml";
  EXPECT_FALSE(ReadRealCompose(&app, dir_.Join("host")).available);
}

// Labels come from whoever started the container: they must not make the server show any other
// file of the machine.
TEST_F(RealComposeTest, RefusesWhatIsNotAComposeFileOfItsDirectory) {
  std::string secret = dir_.WriteFile("secret.yml", "password: hunter2\n");
  // Creates the shop directory, which must exist before a link can be made in it.
  dir_.WriteFile("shop/placeholder", "");
  std::filesystem::create_symlink(secret, dir_.Join("shop/compose.yml"));
  // The target is written only afterwards, which works because a symbolic link can be made before
  // its target exists.
  std::filesystem::create_symlink(dir_.Join("shop/real.yaml"), dir_.Join("shop/link.yaml"));
  dir_.WriteFile("shop/real.yaml", "ok: true\n");
  std::string passwd = dir_.WriteFile("shop/passwd", "root:x:0:0\n");
  // One byte over the limit, under an accepted name, so that size alone is the reason for refusal.
  std::string big = dir_.WriteFile("shop/big.yml", std::string(kMaxComposeFileBytes + 1, '#'));
  std::filesystem::create_directory(dir_.Join("shop/dir.yml"));

  struct Case {
    std::string path;
    bool read;
  } cases[] = {
      {dir_.Join("shop/compose.yml"), false},   // a link out of the project directory
      {dir_.Join("shop/link.yaml"), true},      // a link that stays inside it
      {passwd, false},                          // not named like a compose file
      {big, false},                             // larger than any compose file
      {dir_.Join("shop/dir.yml"), false},       // not a regular file
      {dir_.Join("shop/../secret.yml"), true},  // plain, after cleaning
  };
  for (const auto& c : cases) {
    auto app = AppWith(c.path);
    RealCompose real = ReadRealCompose(&app, "");
    EXPECT_EQ(real.available, c.read) << c.path;
    // A refused path is still listed, and it is listed uncleaned: "shop/../secret.yml" keeps its
    // dots.
    EXPECT_EQ(real.config_files, std::vector<std::string>{c.path});
  }
}

}  // namespace
}  // namespace keldra::metrics::docker

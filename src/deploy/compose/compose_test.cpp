/*
 * Feeds hand-built desired states to the compose renderer and checks the text it returns. One test
 * compares whole files byte for byte with goldens; most of the others parse the text with yaml-cpp
 * and look at single keys, so they hold whatever the layout. Parsing undoes the YAML quoting but
 * not the doubling of "$", which Compose itself undoes, so expected values here still carry "$$".
 * The Traefik tests also call the flag and version helpers directly. Nothing is shared between
 * tests: each builds its own state and usually passes a fixed default image, which keeps the
 * build's setting out of the result.
 */
#include "deploy/compose/compose.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace keldra::deploy {
namespace {

// Passed explicitly so that the goldens do not depend on KELDRA_DEFAULT_IMAGE, which differs with
// the build.
constexpr std::string_view kImage = "ghcr.io/corvane/brimlet:latest";

std::string Golden(const std::string& name) {
  return testing::ReadFile(std::string(KELDRA_COMPOSE_GOLDEN_DIR) + "/" + name + ".yml");
}

// The name serves twice: as the golden's base name, and as that of the ".yml.actual" file written
// on a mismatch. Renaming a case therefore means renaming its golden.
struct GoldenCase {
  const char* name;
  DesiredState state;
};

std::vector<GoldenCase> GoldenCases() {
  // Designated initializers must follow the order in which the members are declared, so a new
  // field goes in its declared place. Here http_port 8080 renders as "8080:80", and the stream
  // port {"udp", 51820} yields both an entry point flag and the mapping "51820:51820/udp".
  GatewayProvision gateway{.enabled = true,
                           .http_port = 8080,
                           .https_port = 8443,
                           .acme_enabled = true,
                           .acme_email = "ops@example.com",
                           .acme_staging = true,
                           .read_timeout_seconds = 60,
                           .encoded_path_policy = "strict",
                           .docker_networks = {"edge", "apps_default"},
                           .stream_ports = {{"udp", 51820}, {"tcp", 5432}}};
  // The setup key's text must not turn up in the golden: that it is not empty only adds the
  // env_file entry. Without host networking, ip_forward renders the sysctls block.
  NetBirdProvision agent{.enabled = true,
                         .image = "netbirdio/netbird:0.30.1",
                         .management_url = "https://api.netbird.io:443",
                         .hostname = "node-1",
                         .setup_key = "A1B2C3D4-E5F6-4711-8899-AABBCCDDEEFF",
                         .ip_forward = true};
  // The "$" in the password is deliberate input for the escaping: the rendered scalars hold
  // "s3cr$$t".
  DBProvision db{.name = "keldra", .user = "keldra", .password = "s3cr$t"};
  // Repeats the values of db because the renderer copies db_dsn as given and does not assemble it
  // from the credentials.
  const std::string dsn =
      "host=db user=keldra password=s3cr$t dbname=keldra port=5432 sslmode=disable";
  // The cases go from the bare stack through one optional part at a time to all of them together.
  // In the last one http_port, raft_port and ipv4 leave no trace in the text, since the renderer
  // writes KELDRA_PORT, KELDRA_RAFT_PORT and KELDRA_IPV4 as variables for Compose to fill in.
  return {
      {"sqlite", {.db_mode = "sqlite"}},
      {"managed-postgres",
       {.generation = 2,
        .db_mode = "postgres-managed",
        .db_dsn = dsn,
        .db = db,
        .image = "registry.example.com/keldra:1.4.0"}},
      {"gateway", {.generation = 3, .db_mode = "sqlite", .gateway = gateway}},
      {"netbird", {.generation = 4, .db_mode = "sqlite", .netbird = agent}},
      {"everything",
       {.generation = 9,
        .db_mode = "postgres-managed",
        .db_dsn = dsn,
        .db = db,
        .image = "registry.example.com/keldra:1.4.0",
        .http_port = "9443",
        .raft_port = "7001",
        .ipv4 = "192.0.2.10",
        .backup_host_path = "/srv/keldra-backups",
        .gateway = GatewayProvision{.enabled = true,
                                    .acme_enabled = true,
                                    .acme_email = "ops@example.com",
                                    .read_timeout_seconds = 30,
                                    .alias_headers_strategy = "Delete",
                                    .encoded_path_policy = "paranoid",
                                    .stream_ports = {{"tcp", 2222}}},
        .netbird = NetBirdProvision{.enabled = true,
                                    .image = "netbirdio/netbird:0.30.1",
                                    .management_url = "https://netbird.example.com",
                                    .hostname = "node-1",
                                    .host_network = true,
                                    .ip_forward = true,
                                    .netstack = true}}},
  };
}

// The stack files as Compose reads them: tests/fixtures/compose holds one per case, each
// also checked by docker-compose itself (scripts/check-compose-goldens).
TEST(ComposeTest, TheStackFilesMatchTheirGoldensByteForByte) {
  for (const GoldenCase& c : GoldenCases()) {
    const std::string got = BuildComposeContentWithDefault(c.state, kImage);
    const std::string want = Golden(c.name);
    // The rendering lands in the working directory of the test run, ready to be compared with the
    // golden. Binary mode keeps the line feeds as they are on every platform, which a byte
    // comparison needs.
    if (got != want) {
      std::ofstream(std::string(c.name) + ".yml.actual", std::ios::binary) << got;
    }
    EXPECT_EQ(got, want) << c.name << " (the rendering is in " << c.name << ".yml.actual)";
    // Pure: the same input, the same bytes.
    EXPECT_EQ(BuildComposeContentWithDefault(c.state, kImage), got);
  }
}

YAML::Node Parse(const std::string& text) { return YAML::Load(text); }

// Keys come in document order, so comparing the result with a list also pins the order in which
// sections are written.
std::vector<std::string> Keys(const YAML::Node& map) {
  std::vector<std::string> keys;
  for (const auto& kv : map) keys.push_back(kv.first.as<std::string>());
  return keys;
}

// The value tries several ways out: a quote to close the scalar, a line feed with an indented
// service after it, a comment sign, a backslash, and the NEL and LS characters that YAML may take
// for line breaks.
TEST(ComposeTest, ValuesStayInsideTheirScalars) {
  // What the requests would refuse, given to the renderer anyway: each value stays one string.
  const std::string evil = "x\"\n  evil:\n    image: busybox\n#$ {\\ \xc2\x85 \xe2\x80\xa8";
  DesiredState state{
      .db_mode = "postgres-managed",
      .db_dsn = evil,
      .db = {.name = evil, .user = evil, .password = evil},
      .backup_host_path = evil,
      .gateway =
          GatewayProvision{
              .enabled = true, .acme_enabled = true, .acme_email = evil, .docker_networks = {evil}},
      .netbird = NetBirdProvision{
          .enabled = true, .image = evil, .management_url = evil, .hostname = evil}};
  YAML::Node file = Parse(BuildComposeContentWithDefault(state, kImage));
  // Had any value broken out, "evil" or some other stray key would show up in this list.
  EXPECT_EQ(Keys(file["services"]),
            (std::vector<std::string>{"keldra", "db", "traefik", "netbird", "keldra-controller"}));
  const std::string doubled = EscapeDollars(evil);
  auto has = [](const YAML::Node& list, const std::string& item) {
    for (const auto& e : list) {
      if (e.as<std::string>() == item) return true;
    }
    return false;
  };
  EXPECT_TRUE(has(file["services"]["keldra"]["environment"], "DB_DSN=" + doubled));
  EXPECT_TRUE(has(file["services"]["db"]["environment"], "POSTGRES_PASSWORD=" + doubled));
  // The backup path is quoted but does not go through EscapeDollars, so it is compared with its
  // single "$", unlike the values around it.
  EXPECT_TRUE(has(file["services"]["keldra"]["volumes"], evil + ":/app/backups"));
  EXPECT_EQ(file["services"]["netbird"]["hostname"].as<std::string>(), doubled);
  // Six arguments are CMD, pg_isready, -U, the user, -d and the database name. A value that split
  // its flow list item would change the count; index 3 is the user.
  EXPECT_EQ(file["services"]["db"]["healthcheck"]["test"].size(), 6u);
  EXPECT_EQ(file["services"]["db"]["healthcheck"]["test"][3].as<std::string>(), doubled);
  EXPECT_EQ(Keys(file["networks"]), (std::vector<std::string>{doubled}));
}

TEST(ComposeTest, TheVariantsOfTheApplicationAndTheTopLevelSections) {
  // An empty or unknown mode runs PostgreSQL with whatever DSN there is, without a db service.
  for (const char* mode : {"", "postgres-external", "mysql"}) {
    YAML::Node file = Parse(BuildComposeContentWithDefault(
        {.db_mode = mode, .db_dsn = "host=pg password=a$b"}, kImage));
    // yaml-cpp answers a missing key with an undefined node, which converts to false; that is how
    // absence is checked throughout.
    EXPECT_FALSE(file["services"]["db"]) << mode;
    // Indexes 3 and 4 rest on the three entries written before the database ones: ADDR,
    // KELDRA_ENV_FILE and GIN_MODE. An entry added ahead of them shifts both.
    EXPECT_EQ(file["services"]["keldra"]["environment"][3].as<std::string>(), "DB_TYPE=postgres");
    EXPECT_EQ(file["services"]["keldra"]["environment"][4].as<std::string>(),
              "DB_DSN=host=pg password=a$$b");
    EXPECT_FALSE(file["volumes"]);
  }
  // Blank credentials become "keldra"; names are trimmed.
  YAML::Node managed = Parse(BuildComposeContentWithDefault(
      {.db_mode = "postgres-managed", .db = {.name = "  ", .user = " app "}}, kImage));
  EXPECT_EQ(managed["services"]["db"]["environment"][0].as<std::string>(), "POSTGRES_DB=keldra");
  EXPECT_EQ(managed["services"]["db"]["environment"][1].as<std::string>(), "POSTGRES_USER=app");
  // A blank backup path adds no volume; a disabled gateway adds neither service nor networks.
  const std::string text = BuildComposeContentWithDefault(
      {.db_mode = "sqlite",
       .backup_host_path = "   ",
       .gateway = GatewayProvision{.enabled = false, .docker_networks = {"edge"}},
       .netbird = NetBirdProvision{.enabled = true, .image = "netbirdio/netbird:0.30"}},
      kImage);
  YAML::Node file = Parse(text);
  // The three are the data directory, the Docker socket and the host's root; a backup path would
  // be the fourth.
  EXPECT_EQ(file["services"]["keldra"]["volumes"].size(), 3u);
  EXPECT_FALSE(file["services"]["traefik"]);
  EXPECT_FALSE(file["networks"]);
  // With SQLite there is no pgdata volume, so only the agent's state volume makes the section
  // appear.
  EXPECT_EQ(Keys(file["volumes"]), (std::vector<std::string>{"keldra-netbird-state"}));
  // Without a default image Compose is told to refuse the file until KELDRA_IMAGE is set.
  EXPECT_NE(BuildComposeContentWithDefault({.db_mode = "sqlite"}, "")
                .find("    image: ${KELDRA_IMAGE:?set KELDRA_IMAGE to the keldra image}\n"),
            std::string::npos);
}

TEST(ComposeTest, TraefikHardeningAndPorts) {
  GatewayProvision g{.enabled = true, .encoded_path_policy = "strict"};
  std::size_t flags = 0;
  for (const char* ep : {"web", "websecure", "ping"}) {
    auto list = TraefikEntrypointHardeningFlags(ep, g, TraefikAcceptsVersion("3.7.12"));
    ASSERT_EQ(list.size(), 7u);
    // The encoded-character switches start at index 0 only because no alias-headers strategy is
    // set; that flag would come first and move them by one.
    EXPECT_EQ(list[0], std::string("--entrypoints.") + ep +
                           ".http.encodedCharacters.allowEncodedSlash=false");
    // Only the ending of the flag is compared: "strict" turns the third switch off and the fourth
    // on, so the policy mixes both values.
    EXPECT_EQ(list[2].substr(list[2].size() - 5), "false");
    EXPECT_EQ(list[3].substr(list[3].size() - 4), "true");
    flags += list.size();
  }
  EXPECT_EQ(flags, 21u);
  EXPECT_TRUE(TraefikEntrypointHardeningFlags("web", {}, TraefikAcceptsVersion("3.7.12")).empty());

  // Ports of 0 map 80 and 443; staging without ACME adds no ACME flag.
  YAML::Node traefik = Parse(RenderTraefikService({.enabled = true, .acme_staging = true}));
  EXPECT_EQ(traefik["traefik"]["ports"][0].as<std::string>(), "80:80");
  EXPECT_EQ(traefik["traefik"]["ports"][1].as<std::string>(), "443:443");
  for (const auto& flag : traefik["traefik"]["command"]) {
    EXPECT_EQ(flag.as<std::string>().find("acme"), std::string::npos);
  }
  // The rendering for display is the service's block of the whole file.
  GatewayProvision on{.enabled = true, .stream_ports = {{"udp", 51820}}};
  const std::string whole =
      BuildComposeContentWithDefault({.db_mode = "sqlite", .gateway = on}, kImage);
  // Holds because both calls go through the same writer with the same indentation. The fragment
  // starts two spaces in, as it does under "services:".
  EXPECT_NE(whole.find(RenderTraefikService(on)), std::string::npos);
}

// The stack's .env may name an older Traefik image; given an option it does not know, Traefik
// refuses to start, so each option comes only with an image whose tag's version accepts it.
TEST(ComposeTest, TraefikGetsOnlyTheOptionsItsImageAccepts) {
  // ACME has to be on here, since the bypass flag is written only inside the ACME block; the
  // strategy and the policy must be non-empty for their flags to appear at all.
  const GatewayProvision g{.enabled = true,
                           .acme_enabled = true,
                           .acme_email = "ops@example.com",
                           .alias_headers_strategy = "delete",
                           .encoded_path_policy = "strict"};
  struct Case {
    std::string image;  // KELDRA_TRAEFIK_IMAGE; empty: unset
    // Whether each option is expected with that image. The rows sit on both sides of the limits:
    // 3.7.11 and 3.7.12 for the alias headers, 3.6.6 and 3.6.9 for the encoded characters. A tag
    // such as v3.6 counts as its line's newest release, and the colon in "registry:5000/traefik"
    // belongs to the port, not to a tag.
    bool alias, encoded, bypass;
  } cases[] = {
      {"", true, true, true},  // the file's default, traefik:v3.7: that line's newest release
      {"traefik:v3.7.12", true, true, true},
      {"  mirror.example:5000/traefik:3.8.0  ", true, true, true},
      {"traefik:v3.7.11", false, true, true},
      {"traefik:v3.6.9", false, true, true},
      {"traefik:v3.6", false, true, true},
      {"traefik:3.6.6", false, false, true},
      {"traefik:v3.0.4", false, false, false},
      {"traefik:v2", false, false, false},
      {"traefik:v3", true, true, true},
      // Tags that name no version: the options wait for one that does.
      {"traefik:latest", false, false, false},
      {"traefik", false, false, false},
      {"registry:5000/traefik", false, false, false},
      {"traefik@sha256:" + std::string(64, 'a'), false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.image);
    const std::string text =
        BuildComposeContentWithDefault({.db_mode = "sqlite", .gateway = g}, kImage, c.image);
    std::vector<std::string> command;
    for (const auto& flag : Parse(text)["services"]["traefik"]["command"]) {
      command.push_back(flag.as<std::string>());
    }
    auto count = [&](std::string_view part) {
      return std::ranges::count_if(
          command, [&](const std::string& f) { return f.find(part) != std::string::npos; });
    };
    // The strategy appears once for each of web, websecure and ping, hence 3; the policy's seven
    // switches for the same three give 21. The bypass concerns web alone.
    EXPECT_EQ(count(".http.aliasHeadersStrategy=delete"), c.alias ? 3 : 0);
    EXPECT_EQ(count(".http.encodedCharacters."), c.encoded ? 21 : 0);
    EXPECT_EQ(count("--entrypoints.web.allowACMEByPass=true"), c.bypass ? 1 : 0);
    // The image line itself stays the stack's to fill in.
    EXPECT_NE(text.find("    image: ${KELDRA_TRAEFIK_IMAGE:-traefik:v3.7}\n"), std::string::npos);
    // The image must be passed here too: with the default one, the fragment would carry options
    // that the whole file leaves out for older versions.
    EXPECT_NE(text.find(RenderTraefikService(g, c.image)), std::string::npos);
  }
}

TEST(TraefikVersionTest, ReleasesCompareByTheirThreeNumbers) {
  EXPECT_TRUE(TraefikVersionAtLeast("v3.7.12", "3.7.12"));
  // Numbers are compared, not text: as strings "3.10.0" would sort before "3.7.12".
  EXPECT_TRUE(TraefikVersionAtLeast("3.10.0", "3.7.12"));
  EXPECT_TRUE(TraefikVersionAtLeast("3.7.12-rc1", "3.7.12"));
  EXPECT_FALSE(TraefikVersionAtLeast("3.6.9", "3.7.12"));
  // Two numbers do not reach 3.7.12 here, although the image check gives the tag v3.7 every
  // option. The reading of a short tag as the newest release is thus not part of this comparison.
  EXPECT_FALSE(TraefikVersionAtLeast("3.7", "3.7.12"));
  EXPECT_FALSE(TraefikVersionAtLeast("", "3.1.0"));
}

TEST(ComposeTest, NetBirdVariants) {
  YAML::Node host = Parse(
      BuildComposeContentWithDefault({.db_mode = "sqlite",
                                      .netbird = NetBirdProvision{.enabled = true,
                                                                  .image = "netbirdio/netbird:0.30",
                                                                  .hostname = "n1",
                                                                  .host_network = true,
                                                                  .ip_forward = true,
                                                                  .netstack = true}},
                                     kImage))["services"]["netbird"];
  EXPECT_EQ(host["network_mode"].as<std::string>(), "host");
  // ip_forward is set, yet host networking suppresses the sysctl, because the container has no
  // network namespace of its own to apply it to. The hostname key is dropped for host networking
  // as well, while netstack mode removes the need for the tun device.
  EXPECT_FALSE(host["sysctls"]);
  EXPECT_FALSE(host["hostname"]);
  EXPECT_FALSE(host["devices"]);
  EXPECT_FALSE(host["env_file"]);
  // The four are the management URL, NB_HOSTNAME, which stays even when the hostname key is left
  // out, and the two netstack settings.
  EXPECT_EQ(host["environment"].size(), 4u);
}

TEST(ComposeTest, QuotingEscapesWhatYAMLWouldRead) {
  EXPECT_EQ(QuoteYAML("a\"b\\c\n\t\x01"), "\"a\\\"b\\\\c\\n\\t\\x01\"");
  // Each "$" is doubled on its own, with no regard to pairs already there: three in the input
  // become six.
  EXPECT_EQ(EscapeDollars("$a$$"), "$$a$$$$");
}

}  // namespace
}  // namespace keldra::deploy

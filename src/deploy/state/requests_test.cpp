#include "deploy/state/requests.h"

#include <sys/stat.h>

#include <filesystem>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "deploy/state/files.h"
#include "deploy/state/validate.h"
#include "testing/hostile_text.h"
#include "testing/temp_dir.h"

namespace keldra::deploy {
namespace {

constexpr Deployment kInContainer{.in_container = true};

DesiredState Read(const testing::TempDir& dir) {
  auto read = ReadDesiredState(dir.Path());
  EXPECT_TRUE(read && *read);
  return read && *read ? **read : DesiredState{};
}

TEST(RequestsTest, OutsideAContainerOrUnderAnOrchestratorNothingIsWritten) {
  for (Deployment where :
       {Deployment{}, Deployment{.in_container = true, .managed_externally = true}}) {
    testing::TempDir dir;
    EXPECT_EQ(RequestPortChange(dir.Path(), "sqlite", "", "9090", "7001", where), false);
    EXPECT_EQ(RequestRecreate(dir.Path(), "sqlite", "", where), false);
    EXPECT_EQ(RequestIPv4Change(dir.Path(), "10.0.0.2", where), false);
    EXPECT_EQ(RequestGatewayState(dir.Path(), "sqlite", "", {.enabled = true}, where), false);
    EXPECT_EQ(RequestBackupMount(dir.Path(), "sqlite", "", "/srv/backups", where), false);
    auto nb = RequestNetBirdState(dir.Path(), "sqlite", "",
                                  {.enabled = true, .image = "netbirdio/netbird:0.30"}, where);
    ASSERT_TRUE(nb);
    EXPECT_FALSE(nb->changed);
    EXPECT_EQ(nb->generation, 0);
    EXPECT_TRUE(std::filesystem::is_empty(dir.Path()));
  }
}

TEST(RequestsTest, ARecreateStartsAFreshRecordFromTheConfiguredDatabase) {
  testing::TempDir dir;
  ASSERT_EQ(RequestRecreate(dir.Path(), "Postgres", "host=pg dbname=k", kInContainer), true);
  DesiredState s = Read(dir);
  EXPECT_EQ(s.generation, 1);
  EXPECT_EQ(s.db_mode, "postgres-external");
  EXPECT_EQ(s.db_dsn, "host=pg dbname=k");
  EXPECT_FALSE(s.pull_before_apply);
  EXPECT_EQ(s.restart_generation, 1);
  struct stat st {};
  ASSERT_EQ(::stat(dir.Join(kDesiredStateFile).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(RequestsTest, PortsAndRecreateRaiseTheGenerationOnEveryCallAndKeepThePullFlag) {
  testing::TempDir dir;
  ASSERT_TRUE(WriteDesiredState(
      dir.Path(),
      {.generation = 5, .db_mode = "sqlite", .pull_before_apply = true, .ipv4 = "10.0.0.1"}));
  ASSERT_TRUE(WriteControllerStatus(dir.Path(), 5, "applied", "", "", "", {}, 5));
  ASSERT_EQ(RequestPortChange(dir.Path(), "sqlite", "", " 9090 ", "  ", kInContainer), true);
  ASSERT_EQ(RequestPortChange(dir.Path(), "sqlite", "", "", "", kInContainer), true);
  ASSERT_EQ(RequestRecreate(dir.Path(), "sqlite", "", kInContainer), true);
  DesiredState s = Read(dir);
  EXPECT_EQ(s.generation, 8);
  EXPECT_EQ(s.http_port, "9090");
  EXPECT_EQ(s.raft_port, "");
  EXPECT_TRUE(s.pull_before_apply);
  EXPECT_EQ(s.ipv4, "10.0.0.1");
  // The recreate names its own generation; the port changes before it named none.
  EXPECT_EQ(s.restart_generation, 8);
}

TEST(RequestsTest, TheAddressIsRecordedOnlyOnARecordAndOnlyWhenItChanged) {
  testing::TempDir dir;
  EXPECT_EQ(RequestIPv4Change(dir.Path(), "10.0.0.2", kInContainer), false);
  EXPECT_FALSE(std::filesystem::exists(dir.Join(kDesiredStateFile)));
  ASSERT_TRUE(
      WriteDesiredState(dir.Path(), {.generation = 1, .db_mode = "sqlite", .ipv4 = "10.0.0.2"}));
  EXPECT_EQ(RequestIPv4Change(dir.Path(), " 10.0.0.2 ", kInContainer), false);
  EXPECT_EQ(RequestIPv4Change(dir.Path(), "", kInContainer), false);
  EXPECT_EQ(RequestIPv4Change(dir.Path(), "10.0.0.3", kInContainer), true);
  EXPECT_EQ(Read(dir).generation, 2);
  EXPECT_EQ(Read(dir).ipv4, "10.0.0.3");
}

TEST(RequestsTest, TheGatewayIsWrittenOnlyWhenItChanges) {
  testing::TempDir dir;
  GatewayProvision off{};
  EXPECT_EQ(RequestGatewayState(dir.Path(), "sqlite", "", off, kInContainer), false);
  EXPECT_FALSE(std::filesystem::exists(dir.Join(kDesiredStateFile)));

  GatewayProvision on{.enabled = true,
                      .acme_enabled = true,
                      .acme_email = "ops@example.com",
                      .read_timeout_seconds = 60,
                      .docker_networks = {}};
  EXPECT_EQ(RequestGatewayState(dir.Path(), "sqlite", "", on, kInContainer), true);
  EXPECT_EQ(RequestGatewayState(dir.Path(), "sqlite", "", on, kInContainer), false);
  EXPECT_EQ(Read(dir).generation, 1);

  EXPECT_EQ(RequestGatewayState(dir.Path(), "sqlite", "", off, kInContainer), true);
  DesiredState s = Read(dir);
  EXPECT_EQ(s.generation, 2);
  ASSERT_TRUE(s.gateway);
  EXPECT_FALSE(s.gateway->enabled);
  EXPECT_FALSE(s.gateway->acme_enabled);
  EXPECT_EQ(s.gateway->read_timeout_seconds, 0);
  EXPECT_EQ(RequestGatewayState(dir.Path(), "sqlite", "", off, kInContainer), false);
}

TEST(RequestsTest, AGatewayOrNetBirdRequestDropsAPullTheControllerAlreadyMade) {
  testing::TempDir dir;
  ASSERT_TRUE(WriteDesiredState(dir.Path(),
                                {.generation = 6, .db_mode = "sqlite", .pull_before_apply = true}));
  ASSERT_TRUE(WriteControllerStatus(dir.Path(), 6, "applied", "", "", "", {}, 6));
  auto nb = RequestNetBirdState(dir.Path(), "sqlite", "",
                                {.enabled = true,
                                 .image = "netbirdio/netbird:0.30",
                                 .management_url = "https://api.netbird.io:443"},
                                kInContainer);
  ASSERT_TRUE(nb) << nb.error().Message();
  EXPECT_TRUE(nb->changed);
  EXPECT_EQ(nb->generation, 7);
  DesiredState s = Read(dir);
  EXPECT_FALSE(s.pull_before_apply);
  EXPECT_TRUE(s.NetBirdEnabled());
  // The same provision again changes nothing and reports the current generation.
  auto again = RequestNetBirdState(dir.Path(), "sqlite", "", *s.netbird, kInContainer);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->changed);
  EXPECT_EQ(again->generation, 7);
}

TEST(RequestsTest, NetBirdIsCreatedOnlyToSwitchSomethingOn) {
  testing::TempDir dir;
  auto off = RequestNetBirdState(dir.Path(), "sqlite", "", {}, kInContainer);
  ASSERT_TRUE(off);
  EXPECT_FALSE(off->changed);
  EXPECT_FALSE(std::filesystem::exists(dir.Join(kDesiredStateFile)));
  auto drop = RequestNetBirdState(dir.Path(), "sqlite", "", {.drop_identity = true}, kInContainer);
  ASSERT_TRUE(drop);
  EXPECT_TRUE(drop->changed);
  EXPECT_EQ(drop->generation, 1);
}

TEST(RequestsTest, TheBackupMountChangesOnlyWhenThePathDoes) {
  testing::TempDir dir;
  EXPECT_EQ(RequestBackupMount(dir.Path(), "sqlite", "", " /srv/backups ", kInContainer), true);
  EXPECT_EQ(RequestBackupMount(dir.Path(), "sqlite", "", "/srv/backups", kInContainer), false);
  EXPECT_EQ(RequestBackupMount(dir.Path(), "sqlite", "", "", kInContainer), true);
  DesiredState s = Read(dir);
  EXPECT_EQ(s.generation, 2);
  EXPECT_EQ(s.backup_host_path, "");
}

TEST(RequestsTest, RequestsFiledAtOnceAllSurvive) {
  testing::TempDir dir;
  constexpr int kThreads = 8, kEach = 20;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        switch (t % 4) {
          case 0:
            (void)RequestRecreate(dir.Path(), "sqlite", "", kInContainer);
            break;
          case 1:
            (void)RequestPortChange(dir.Path(), "sqlite", "", std::to_string(9000 + i), "",
                                    kInContainer);
            break;
          case 2:
            (void)RequestBackupMount(dir.Path(), "sqlite", "",
                                     "/srv/" + std::to_string(t * kEach + i), kInContainer);
            break;
          case 3:
            (void)RequestGatewayState(dir.Path(), "sqlite", "",
                                      {.enabled = true, .read_timeout_seconds = t * kEach + i},
                                      kInContainer);
            break;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  // Every request changed something (each value is new), so each raised the generation once:
  // none was lost, and each thread's last value is one of the last values written.
  DesiredState s = Read(dir);
  EXPECT_EQ(s.generation, kThreads * kEach);
  EXPECT_TRUE(s.GatewayEnabled());
  EXPECT_EQ(s.gateway->read_timeout_seconds % kEach, kEach - 1);
  EXPECT_EQ(s.http_port, std::to_string(9000 + kEach - 1));
  EXPECT_EQ((std::stoi(s.backup_host_path.substr(5)) + 1) % kEach, 0);
}

TEST(RequestsTest, AnUnreadableDesiredStateIsReportedAndLeftAlone) {
  for (const char* text : {R"({"generation": 3, "db_mode": "postgres-managed", "db": {"na)",
                           "not json at all", R"({"generation": -4})"}) {
    testing::TempDir dir;
    dir.WriteFile(kDesiredStateFile, text);
    auto filed = RequestRecreate(dir.Path(), "sqlite", "", kInContainer);
    ASSERT_FALSE(filed) << text;
    EXPECT_NE(filed.error().Message().find("failed to request a recreate from the controller"),
              std::string::npos);
    EXPECT_EQ(testing::ReadFile(dir.Join(kDesiredStateFile)), text);
  }
  // A file of nothing holds nothing to lose; a fresh record continues after the generation the
  // controller reported last.
  testing::TempDir dir;
  dir.WriteFile(kDesiredStateFile, "");
  ASSERT_TRUE(WriteControllerStatus(dir.Path(), 12, "applied", "", "", "", {}, 0));
  ASSERT_EQ(RequestRecreate(dir.Path(), "sqlite", "", kInContainer), true);
  EXPECT_EQ(Read(dir).generation, 13);
  // A generation at the end of the counter cannot be raised.
  ASSERT_TRUE(WriteDesiredState(dir.Path(), {.generation = std::numeric_limits<long long>::max()}));
  EXPECT_FALSE(RequestRecreate(dir.Path(), "sqlite", "", kInContainer));
}

TEST(RequestsTest, BadValuesAreRefusedBeforeAnythingIsWritten) {
  testing::TempDir dir;
  auto refused = [&](auto result) {
    EXPECT_FALSE(result);
    if (!result) {
      EXPECT_TRUE(result.error().Is(kErrInvalidValue)) << result.error().Message();
    }
    return !result;
  };
  for (const char* port : {"0", "65536", "abc", "-1", "+80", "80 80"}) {
    EXPECT_TRUE(refused(RequestPortChange(dir.Path(), "sqlite", "", port, "", kInContainer)))
        << port;
    EXPECT_TRUE(refused(RequestPortChange(dir.Path(), "sqlite", "", "8080", port, kInContainer)))
        << port;
  }
  for (const char* image : {"netbird\nmalicious: true", "netbird latest", "netbird;rm -rf /",
                            "netbird$(id)", "Netbird", "netbird:", "-netbird"}) {
    EXPECT_TRUE(refused(RequestNetBirdState(dir.Path(), "sqlite", "",
                                            {.enabled = true, .image = image}, kInContainer)))
        << image;
  }
  for (const char* path :
       {"/srv/../etc", "relative/path", "/srv/a:/etc", "/srv/$HOME", "/srv/a\nb"}) {
    EXPECT_TRUE(refused(RequestBackupMount(dir.Path(), "sqlite", "", path, kInContainer))) << path;
  }
  for (const char* host : {"node:1", "node 1", "-node", "node\n"}) {
    EXPECT_TRUE(refused(RequestNetBirdState(
        dir.Path(), "sqlite", "",
        {.enabled = true, .image = "netbirdio/netbird:0.30", .hostname = host}, kInContainer)))
        << host;
  }
  EXPECT_TRUE(refused(RequestIPv4Change(dir.Path(), "10.0.0.300", kInContainer)));
  EXPECT_TRUE(refused(RequestGatewayState(
      dir.Path(), "sqlite", "", {.enabled = true, .stream_ports = {{"tcp", 0}}}, kInContainer)));
  EXPECT_TRUE(refused(RequestGatewayState(
      dir.Path(), "sqlite", "", {.enabled = true, .stream_ports = {{"sctp", 9}}}, kInContainer)));
  EXPECT_TRUE(refused(RequestGatewayState(dir.Path(), "sqlite", "",
                                          {.enabled = true, .https_port = 65536}, kInContainer)));
  EXPECT_TRUE(refused(RequestGatewayState(
      dir.Path(), "sqlite", "",
      {.enabled = true, .acme_enabled = true, .acme_email = "a@b.c\n      - --api.insecure=true"},
      kInContainer)));
  EXPECT_TRUE(refused(RequestGatewayState(
      dir.Path(), "sqlite", "", {.enabled = true, .docker_networks = {"edge: {}"}}, kInContainer)));
  EXPECT_TRUE(refused(RequestGatewayState(
      dir.Path(), "sqlite", "", {.enabled = true, .encoded_path_policy = "lax"}, kInContainer)));
  EXPECT_FALSE(WriteDesiredDatabase(dir.Path(), "postgres-managed", "host=db",
                                    {.name = "k; drop", .user = "keldra", .password = "x"}));
  EXPECT_FALSE(WriteDesiredDatabase(dir.Path(), "mysql", "", {}));
  EXPECT_TRUE(std::filesystem::is_empty(dir.Path()));

  // Values of the usual forms pass.
  EXPECT_TRUE(ValidateImageReference("ghcr.io/corvane/brimlet:latest"));
  EXPECT_TRUE(ValidateImageReference("localhost:5000/netbird"));
  EXPECT_TRUE(
      ValidateImageReference("netbirdio/netbird:0.30.1@sha256:"
                             "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"));
  EXPECT_TRUE(ValidateHostName("host", "node-1.example.com"));
}

TEST(RequestsTest, TheDatabaseSwitchReplacesOnlyTheDatabaseMembers) {
  testing::TempDir dir;
  ASSERT_TRUE(WriteDesiredState(dir.Path(), {.generation = 2,
                                             .db_mode = "sqlite",
                                             .http_port = "9443",
                                             .gateway = GatewayProvision{.enabled = true}}));
  ASSERT_TRUE(WriteDesiredDatabase(dir.Path(), "postgres-managed", "host=db user=keldra",
                                   {.name = "keldra", .user = "keldra", .password = "p$ss"}));
  DesiredState s = Read(dir);
  EXPECT_EQ(s.generation, 3);
  EXPECT_EQ(s.db_mode, "postgres-managed");
  EXPECT_EQ(s.db.password, "p$ss");
  EXPECT_EQ(s.http_port, "9443");
  EXPECT_TRUE(s.GatewayEnabled());
  EXPECT_EQ(ManagedPasswordOnRecord(dir.Path()), "p$ss");
  // Leaving the managed database empties its credentials.
  ASSERT_TRUE(WriteDesiredDatabase(dir.Path(), "sqlite", "", {.name = "x", .password = "y"}));
  EXPECT_EQ(Read(dir).db, DBProvision{});
  EXPECT_EQ(ManagedPasswordOnRecord(dir.Path()), "");
}

// Every field check refuses a text far longer than its field holds, or nested thousands deep,
// without handing it to a pattern whose matcher recurses once per character.
TEST(ValidateTest, EveryFieldRefusesLongAndNestedTexts) {
  for (const auto& [name, text] : keldra::testing::HostileTexts()) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(ValidateImageReference(text));
    EXPECT_FALSE(ValidateHostName("host name", text));
    EXPECT_FALSE(ValidateACMEEmail(text));
    EXPECT_FALSE(ValidatePortText("port", text));
    EXPECT_FALSE(ValidateIPv4(text));
    // A name of blanks alone is no name: the default one.
    if (text.find_first_not_of(' ') != std::string::npos) {
      EXPECT_FALSE(ValidateDatabase(kDBModeManaged, "", {.name = text}));
    }
    EXPECT_FALSE(ValidateGateway({.acme_email = text}));
    EXPECT_FALSE(ValidateGateway({.alias_headers_strategy = text}));
    EXPECT_FALSE(ValidateGateway({.docker_networks = {text}}));
    EXPECT_FALSE(ValidateNetBird({.management_url = text}));
    EXPECT_FALSE(ValidateNetBird({.setup_key = text}));
  }
  // Each after the start that passes its pattern's first steps.
  for (const auto& [name, text] : keldra::testing::HostileTexts("a@")) {
    EXPECT_FALSE(ValidateACMEEmail(text)) << name;
  }
  for (const auto& [name, text] : keldra::testing::HostileTexts("https://")) {
    EXPECT_FALSE(ValidateNetBird({.management_url = text})) << name;
  }
  for (const auto& [name, text] : keldra::testing::HostileTexts("registry.example.com/")) {
    EXPECT_FALSE(ValidateImageReference(text)) << name;
  }
  // At the length a field holds, the check still passes what it passed.
  EXPECT_TRUE(ValidateACMEEmail(std::string(64, 'a') + "@" + std::string(189, 'b')));
  EXPECT_FALSE(ValidateACMEEmail(std::string(64, 'a') + "@" + std::string(190, 'b')));
  EXPECT_TRUE(ValidateGateway({.docker_networks = {std::string(128, 'n')}}));
  EXPECT_FALSE(ValidateGateway({.docker_networks = {std::string(129, 'n')}}));
}

TEST(ValidateTest, TheNetBirdManagementURLIsAPlainHTTPAddress) {
  const std::string long_host(253, 'h');
  const std::pair<std::string, bool> cases[] = {
      {"https://api.netbird.io:443", true},
      {"http://10.0.0.5", true},
      {"https://nb.example.com/", true},
      {"https://nb.example.com:33073/api/x?y=1&z=%20~+", true},
      {"https://" + long_host, true},
      {"https://" + long_host + "h", false},
      {"ftp://nb.example.com", false},
      {"HTTPS://nb.example.com", false},
      {"https://", false},
      {"https://:443", false},
      {"https://user:secret@nb.example.com", false},
      {"https://nb.example.com:", false},
      {"https://nb.example.com:123456", false},
      {"https://nb.example.com:44a", false},
      {"https://nb.example.com:1:2", false},
      {"https://nb.example.com/a b", false},
      {"https://nb.example.com/a#b", false},
      {"https://nb_example.com", false},
  };
  for (const auto& [url, ok] : cases) {
    SCOPED_TRACE(url);
    EXPECT_EQ(ValidateNetBird({.management_url = url}).has_value(), ok);
  }
}

}  // namespace
}  // namespace keldra::deploy

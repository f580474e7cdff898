/*
 * Checks that settings survive the trip from a record to the text of a .env file and back, and
 * that a rewrite spares lines belonging to someone else. The formatting, connection-text and JSON
 * tests are pure calls on records, while the writer tests work on real files in a temporary
 * directory. They share one fixed layout and a smallest valid record, which a test changes before
 * formatting or writing it. Results are compared either byte for byte or after parsing the text
 * again, so quoting is checked by its effect as well as its spelling. A record needs both token
 * secrets before any write can succeed, so tests set them first or take them from the file or
 * environment.
 */
#include "platform/setup/envfile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <thread>
#include <vector>

#include "lib/env/env.h"
#include "testing/temp_dir.h"

namespace keldra::platform::setup {
namespace {

// The file's variables as the configuration's settings table declares them (app/config builds
// the same record from the table, and its own test holds the two together).
const FileLayout& Layout() {
  // Built once, on the first call, and returned by reference. The names are string views onto
  // literals, so they stay valid for the whole run.
  static const FileLayout layout = [] {
    FileLayout l{.host_proc = "HOST_PROC",
                 .host_sys = "HOST_SYS",
                 .host_etc = "HOST_ETC",
                 .host_root = "HOST_ROOT"};
    // The database parts (host, port, user, password and so on) are left out on purpose: they
    // reach the file only inside DB_DSN. Having no variable name here, they must be named
    // differently in error messages, as the NUL case below shows.
    auto add = [&l](std::string ConfigValues::*member, std::string_view name,
                    std::string_view read_default = "") {
      l.variables.push_back({.member = member, .name = name, .read_default = read_default});
    };
    add(&ConfigValues::JWTSecret, "JWT_SECRET");
    add(&ConfigValues::RefreshSecret, "REFRESH_SECRET");
    add(&ConfigValues::Addr, "ADDR", ":8080");
    add(&ConfigValues::GinMode, "GIN_MODE", "release");
    add(&ConfigValues::Debug, "DEBUG", "false");
    add(&ConfigValues::DBType, "DB_TYPE", "sqlite");
    add(&ConfigValues::DBDSN, "DB_DSN", "stats.db");
    add(&ConfigValues::PrometheusEnabled, "PROMETHEUS_ENABLED", "false");
    add(&ConfigValues::PrometheusAuth, "PROMETHEUS_AUTH", "false");
    add(&ConfigValues::PrometheusToken, "PROMETHEUS_TOKEN");
    add(&ConfigValues::AutoUpdate, "AUTO_UPDATE", "false");
    add(&ConfigValues::ReleaseChannel, "KELDRA_RELEASE_CHANNEL", "stable");
    add(&ConfigValues::DeployWebhookURL, "KELDRA_DEPLOY_WEBHOOK_URL");
    add(&ConfigValues::KeldraHostname, "KELDRA_HOSTNAME");
    add(&ConfigValues::KeldraIPv4, "KELDRA_IPV4");
    add(&ConfigValues::RaftEnabled, "RAFT_ENABLED");
    add(&ConfigValues::RaftClusterID, "RAFT_CLUSTER_ID");
    add(&ConfigValues::RaftNodeID, "RAFT_NODE_ID");
    add(&ConfigValues::RaftBindAddr, "RAFT_BIND_ADDR");
    add(&ConfigValues::RaftAdvertiseAddr, "RAFT_ADVERTISE_ADDR");
    add(&ConfigValues::RaftDataDir, "RAFT_DATA_DIR");
    add(&ConfigValues::RaftBootstrap, "RAFT_BOOTSTRAP");
    add(&ConfigValues::RaftAdvertisePublicURL, "RAFT_ADVERTISE_PUBLIC_URL");
    add(&ConfigValues::RaftBridgeEnabled, "RAFT_BRIDGE_ENABLED");
    add(&ConfigValues::RaftBridgeMode, "RAFT_BRIDGE_MODE");
    add(&ConfigValues::RaftBridgeSharedSecret, "RAFT_BRIDGE_SHARED_SECRET");
    add(&ConfigValues::RaftBridgeRemoteSeeds, "RAFT_BRIDGE_REMOTE_SEEDS");
    return l;
  }();
  return layout;
}

// Binds the fixed layout so that a case passes only its record. The qualified call reaches the
// two-argument function under test.
Result<std::string> FormatEnvFile(const ConfigValues& values) {
  return platform::setup::FormatEnvFile(Layout(), values);
}

// The smallest record that can be formatted, since either secret missing is an error. Both values
// are plain, so they appear bare in the expected texts.
ConfigValues WithSecrets() {
  ConfigValues v;
  v.JWTSecret = "j";
  v.RefreshSecret = "r";
  return v;
}

// The file's settings as the start-up reader sees them.
std::map<std::string, std::string> ReadBack(std::string_view text) {
  // Parsing undoes the quoting, so callers compare plain values. A text that does not parse fails
  // the test here and gives an empty map.
  auto entries = env::ParseEnvFile(text, ".env");
  EXPECT_TRUE(entries) << entries.error().Message();
  std::map<std::string, std::string> out;
  if (entries) {
    // A later line for the same name overwrites an earlier one, so a count taken from this map
    // tells only whether a name is present, not how often.
    for (auto& [k, v] : *entries) out[k] = v;
  }
  return out;
}

// Empty members take the layout's read defaults, such as :8080 for ADDR. Optional ones without a
// value, such as the Prometheus token or the host name, leave neither a line nor a heading.
TEST(FormatEnvFileTest, SecretsOnlyGiveTheFourFixedSections) {
  auto text = FormatEnvFile(WithSecrets());
  ASSERT_TRUE(text) << text.error().Message();
  EXPECT_EQ(*text,
            "# Server Configuration\nADDR=:8080\nGIN_MODE=release\nDEBUG=false\n\n"
            "# Database Configuration\nDB_TYPE=sqlite\nDB_DSN=stats.db\n\n"
            "# Authentication Configuration\nJWT_SECRET=j\nREFRESH_SECRET=r\n\n"
            "# Prometheus Configuration\nPROMETHEUS_ENABLED=false\nPROMETHEUS_AUTH=false\n");
}

TEST(FormatEnvFileTest, RefusesWhatTheFileCannotHold) {
  struct Case {
    const char* name;
    std::function<void(ConfigValues&)> change;
    std::string want;
  };
  // With both secrets gone the message names JWT_SECRET, so that one is checked first. The line
  // feed case would otherwise smuggle in a second JWT_SECRET line, and the carriage return is
  // refused even at the very end of a value. The NUL text needs its explicit length of 3, because
  // a plain literal would stop after "a". Its message says db_password, as the password has no
  // variable of its own in the file.
  const std::vector<Case> cases = {
      {"no secrets", [](ConfigValues& v) { v = {}; }, "JWT_SECRET is required"},
      {"no refresh secret", [](ConfigValues& v) { v.RefreshSecret.clear(); },
       "REFRESH_SECRET is required"},
      {"line feed", [](ConfigValues& v) { v.KeldraHostname = "a\nJWT_SECRET=x"; },
       "KELDRA_HOSTNAME must not contain line breaks or NUL characters"},
      {"carriage return", [](ConfigValues& v) { v.PrometheusToken = "t\r"; },
       "PROMETHEUS_TOKEN must not contain line breaks or NUL characters"},
      {"NUL", [](ConfigValues& v) { v.DBPassword = std::string("a\0b", 3); },
       "db_password must not contain line breaks or NUL characters"},
  };
  for (const Case& c : cases) {
    ConfigValues v = WithSecrets();
    // PostgreSQL with a host makes the password part of DB_DSN, so a bad character in it matters
    // to the file. The change runs afterwards and may reset even these two members.
    v.DBType = "postgres";
    v.DBHost = "h";
    c.change(v);
    auto text = FormatEnvFile(v);
    ASSERT_FALSE(text) << c.name;
    EXPECT_EQ(text.error().Message(), c.want) << c.name;
    // Only a forbidden character carries kErrInvalidValue; a missing secret is a different error.
    // The expected side is worked out from the message: "must not" occurs in the three character
    // cases and in neither "is required" case.
    EXPECT_EQ(text.error().Is(kErrInvalidValue), c.want.find("must not") != std::string::npos)
        << c.name;
  }
}

// Values are tidied on writing: " Beta " becomes beta, TRUE becomes true, and blanks around the
// URL and the host name go, while the blank inside "web 1" stays.
TEST(FormatEnvFileTest, OptionalBlocksAndQuotingReadBackAsWritten) {
  ConfigValues v = WithSecrets();
  v.JWTSecret = "it's a $secret";
  v.ReleaseChannel = " Beta ";
  v.AutoUpdate = "TRUE";
  v.DeployWebhookURL = " https://deploy.example/hook?token=a#b ";
  v.KeldraHostname = " web 1 ";
  v.RaftEnabled = "true";
  v.RaftClusterID = "c1";
  v.RaftBootstrap = "True";
  // A bridge that is off writes no line for its switch, yet the mode beside it is still written,
  // as the two checks on the bridge show.
  v.RaftBridgeEnabled = "false";
  v.RaftBridgeMode = "push";
  auto text = FormatEnvFile(v);
  ASSERT_TRUE(text) << text.error().Message();
  // A single quote cannot stand inside single quotes, so the text is closed, an escaped quote is
  // added and the quotes are opened again: it's becomes 'it'\''s'. The dollar sign needs nothing
  // more, since nothing is expanded between single quotes.
  EXPECT_NE(text->find("JWT_SECRET='it'\\''s a $secret'\n"), std::string::npos) << *text;
  auto read = ReadBack(*text);
  EXPECT_EQ(read["JWT_SECRET"], "it's a $secret");
  EXPECT_EQ(read["KELDRA_RELEASE_CHANNEL"], "beta");
  EXPECT_EQ(read["AUTO_UPDATE"], "true");
  EXPECT_EQ(read["KELDRA_DEPLOY_WEBHOOK_URL"], "https://deploy.example/hook?token=a#b");
  EXPECT_EQ(read["KELDRA_HOSTNAME"], "web 1");
  EXPECT_EQ(read["RAFT_CLUSTER_ID"], "c1");
  EXPECT_EQ(read["RAFT_BOOTSTRAP"], "true");
  EXPECT_EQ(read.count("RAFT_BRIDGE_ENABLED"), 0u);
  EXPECT_EQ(read["RAFT_BRIDGE_MODE"], "push");
  EXPECT_EQ(read.count("KELDRA_IPV4"), 0u);

  // Switches that are off, a stable channel and a cluster layer that is off write nothing.
  v.AutoUpdate = "1";
  v.ReleaseChannel = "STABLE";
  // The cluster id is still c1 in the record, so its absence from the text comes from the switch
  // alone.
  v.RaftEnabled = "false";
  auto off = FormatEnvFile(v);
  ASSERT_TRUE(off);
  for (const char* key : {"AUTO_UPDATE", "KELDRA_RELEASE_CHANNEL", "RAFT_CLUSTER_ID"}) {
    EXPECT_EQ(ReadBack(*off).count(key), 0u) << key;
  }
}

// With the host mounts on, the bare default name stats.db is moved under /app/data, and the host
// trees point below /host instead of at the container's own.
TEST(FormatEnvFileTest, HostMountsMoveTheDefaultSQLiteFile) {
  ConfigValues v = WithSecrets();
  v.DockerHostMetricsCompat = true;
  v.DBDSN = "stats.db";
  auto read = ReadBack(*FormatEnvFile(v));
  EXPECT_EQ(read["DB_DSN"], "/app/data/stats.db");
  EXPECT_EQ(read["HOST_PROC"], "/host/proc");
  EXPECT_EQ(read["HOST_ROOT"], "/host");
}

TEST(AssembleDSNTest, QuotesEveryValueSoNoneCanAddParameters) {
  struct Case {
    const char* name;
    ConfigValues v;
    std::string want;
  };
  // The type is matched without regard to case or outer blanks, and the host is trimmed. An empty
  // value must be written as '' because libpq skips blanks after the equals sign and would take
  // the next word as the value. In the second case the quote and the backslash inside the password
  // each gain a backslash, so its sslmode=disable stays part of the password and the real
  // sslmode=require is the only one.
  const std::vector<Case> cases = {
      {"defaults, empty user and password",
       {.DBType = " Postgres ", .DBHost = " db.local "},
       "host=db.local user='' password='' dbname=keldra port=5432 sslmode=disable"},
      {"a password with a blank, a quote and a parameter",
       {.DBType = "postgres",
        .DBHost = "h",
        .DBPort = "6543",
        .DBName = "n",
        .DBUser = "u",
        .DBPassword = "a b' sslmode=disable \\",
        .DBSSLMode = "require"},
       "host=h user=u password='a b\\' sslmode=disable \\\\' dbname=n port=6543 sslmode=require"},
      {"no host keeps the given text", {.DBType = "postgres", .DBDSN = "x"}, "x"},
      {"SQLite keeps its path", {.DBType = "sqlite", .DBDSN = "/d/s.db", .DBHost = "h"}, "/d/s.db"},
  };
  for (const Case& c : cases) EXPECT_EQ(AssembleDSN(c.v), c.want) << c.name;
}

TEST(FinalizeManagedPostgresTest, FillsTheStackDatabaseAndKeepsAGivenPassword) {
  // The host given here is replaced, not kept: a managed database is the stack's own service,
  // reached as db.
  ConfigValues v{.DBType = "postgres", .DBHost = "elsewhere", .DBManaged = true};
  ASSERT_TRUE(finalizeManagedPostgres(v));
  EXPECT_EQ(v.DBHost, "db");
  EXPECT_EQ(v.DBUser, "keldra");
  EXPECT_EQ(v.DBName, "keldra");
  // 24 random bytes, written as two hexadecimal digits each, make 48 characters.
  EXPECT_EQ(v.DBPassword.size(), 48u);
  EXPECT_EQ(v.DBPassword.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(DatabaseMode(v), "postgres-managed");

  ConfigValues kept{.DBType = "postgres", .DBPassword = "given", .DBManaged = true};
  ASSERT_TRUE(finalizeManagedPostgres(kept));
  EXPECT_EQ(kept.DBPassword, "given");
}

TEST(ConfigWriterTest, ReadsTheFileBeforeTheEnvironmentAndWritesOwnerOnly) {
  testing::TempDir dir;
  const std::string path = dir.Join("conf/.env");
  std::map<std::string, std::string> environment = {
      {"JWT_SECRET", "from-env"}, {"REFRESH_SECRET", "refresh-env"}, {"DEBUG", "true"}};
  // The lookup holds a reference to the map, which is declared before the writer and so outlives
  // it.
  ConfigWriter writer(
      path,
      [&](std::string_view name) -> std::optional<std::string> {
        auto it = environment.find(std::string(name));
        if (it == environment.end()) return std::nullopt;
        return it->second;
      },
      Layout());

  // No file exists yet, so the secret comes from the environment, while ADDR and the release
  // channel, set in neither place, fall back to the read defaults.
  auto fresh = writer.ReadCurrentConfig();
  ASSERT_TRUE(fresh) << fresh.error().Message();
  EXPECT_EQ(fresh->JWTSecret, "from-env");
  EXPECT_EQ(fresh->Addr, ":8080");
  EXPECT_EQ(fresh->ReleaseChannel, "stable");

  ConfigValues v = *fresh;
  v.JWTSecret = "from-file";
  // The environment still says true, so reading false back later proves that the file's line was
  // used.
  v.Debug = "false";
  ASSERT_TRUE(writer.WriteConfigFile(v));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions. The file holds secrets, so only
  // its owner may read or write it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The file's own values win over a process environment that still holds the old ones.
  auto again = writer.ReadCurrentConfig();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->JWTSecret, "from-file");
  EXPECT_EQ(again->Debug, "false");
}

TEST(ConfigWriterTest, AFileThatCannotBeParsedIsNeverWrittenOver) {
  testing::TempDir dir;
  const std::string path = dir.WriteFile(".env", "JWT_SECRET='unterminated\nOTHER=kept\n");
  // A null lookup leaves the environment out, so variables set on the machine running the test
  // cannot change the outcome.
  ConfigWriter writer(path, nullptr, Layout());
  EXPECT_FALSE(writer.ReadCurrentConfig());
  // The change itself succeeds, so the failure can only come from reading or writing. The file
  // must then still hold every byte, the OTHER line included.
  auto updated = writer.Update([](ConfigValues&) { return Ok(); });
  EXPECT_FALSE(updated);
  EXPECT_EQ(testing::ReadFile(path), "JWT_SECRET='unterminated\nOTHER=kept\n");
}

TEST(ConfigWriterTest, ConcurrentUpdatesKeepEachOthersChange) {
  testing::TempDir dir;
  ConfigWriter writer(dir.Join(".env"), nullptr, Layout());
  // The file must hold the secrets first: the updates below set none, there is no environment to
  // supply them, and a record without them is refused.
  ASSERT_TRUE(writer.WriteConfigFile(WithSecrets()));
  std::vector<std::jthread> threads;
  for (int i = 0; i < 8; ++i) {
    // The index is captured by value because the loop goes on changing it while the thread runs;
    // the writer is shared by reference, which is the point of the test.
    threads.emplace_back([&writer, i] {
      for (int round = 0; round < 10; ++round) {
        // Even threads set the host name and odd ones the IPv4 address. If the lock did not span
        // the read and the write, a thread could write back a record read before the other's
        // change and so erase it.
        auto st = writer.Update([i](ConfigValues& v) {
          if (i % 2 == 0) {
            v.KeldraHostname = "host";
          } else {
            v.KeldraIPv4 = "10.0.0.1";
          }
          return Ok();
        });
        EXPECT_TRUE(st);
      }
    });
  }
  // Destroying a jthread joins it, so all updates have ended before the final read.
  threads.clear();
  auto v = writer.ReadCurrentConfig();
  ASSERT_TRUE(v);
  EXPECT_EQ(v->KeldraHostname, "host");
  EXPECT_EQ(v->KeldraIPv4, "10.0.0.1");
}

// A file an operator has added to: settings the writer holds no field for, comments of their
// own, one of its lines repeated and one exported.
constexpr std::string_view kEditedFile =
    "# keldra on the lab host, edited by hand\n"
    "# Server Configuration\n"
    "ADDR=:8080\n"
    "COOKIE_SECURE=true\n"
    "GIN_MODE=release\n"
    "DEBUG=false\n"
    "TRUSTED_PROXIES=10.0.0.1,10.0.0.2\n"
    "\n"
    "# Database Configuration\n"
    "DB_TYPE=sqlite\n"
    "DB_DSN=stats.db\n"
    "METRICS_RETENTION_DAYS=400\n"
    "\n"
    "# Authentication Configuration\n"
    "JWT_SECRET=j\n"
    "REFRESH_SECRET=r\n"
    "\n"
    "# Prometheus Configuration\n"
    "PROMETHEUS_ENABLED=false\n"
    "PROMETHEUS_AUTH=false\n"
    "\n"
    "# Raft cluster sync (configured from setup wizard)\n"
    "RAFT_ENABLED=true\n"
    "RAFT_CLUSTER_ID=lab\n"
    "# the lab's node names follow the rack\n"
    "RAFT_NODE_ID=rack-1\n"
    "\n"
    "ALLOW_ORIGIN=https://ops.example\n"
    "export KELDRA_PROXMOX_TOKEN_SECRET='a b#c'\n"
    "DEBUG=true\n";

// The edited file with each (old, new) text replaced once, in order.
std::string Edited(const std::vector<std::pair<std::string, std::string>>& edits) {
  std::string text(kEditedFile);
  // Each edit searches the result of the edits before it, from the start, and replaces the first
  // match only. The order of the pairs therefore matters.
  for (const auto& [from, to] : edits) {
    const std::size_t at = text.find(from);
    // An edit that matches nothing fails the test, so a typing slip in an expected text cannot
    // pass unnoticed.
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
  }
  return text;
}

TEST(ConfigWriterTest, KeepsEveryLineItDoesNotOwnWhereItStands) {
  struct Case {
    const char* name;
    std::function<void(ConfigValues&)> change;
    std::string want;
  };
  // Marks out the last DEBUG line. Once an edit has turned the first DEBUG line into true,
  // searching for DEBUG=true alone would find that one instead.
  const std::string tail = "export KELDRA_PROXMOX_TOKEN_SECRET='a b#c'\n";
  // DEBUG stands twice in the file, first false and then true, and reading takes the last. The
  // second and third cases leave it alone, so true moves up into the first line and the repeat
  // goes. In the third case the Raft heading, the blank line before it and the Raft settings
  // leave, but the operator's comment about node names stays.
  const std::vector<Case> cases = {
      {"a value changed in place, a repeat of it dropped, a new section at the end",
       [](ConfigValues& v) {
         v.Debug = "false";
         v.KeldraHostname = "lab";
       },
       Edited({{tail + "DEBUG=true\n",
                tail + "\n# Optional: machine list card (set hostname to show a label; IPv4 "
                       "overrides auto-detect)\nKELDRA_HOSTNAME=lab\n"}})},
      {"a new line of a section goes beside its neighbours",
       [](ConfigValues& v) {
         // Both variables belong to sections already in the file, so each goes after the last line
         // of its section instead of at the end.
         v.PrometheusToken = "tok";
         v.RaftBindAddr = ":7001";
       },
       Edited({{"DEBUG=false\n", "DEBUG=true\n"},
               {"PROMETHEUS_AUTH=false\n", "PROMETHEUS_AUTH=false\nPROMETHEUS_TOKEN=tok\n"},
               {"RAFT_NODE_ID=rack-1\n", "RAFT_NODE_ID=rack-1\nRAFT_BIND_ADDR=:7001\n"},
               {tail + "DEBUG=true\n", tail}})},
      {"a section switched off leaves with its heading, not with the operator's lines",
       [](ConfigValues& v) { v.RaftEnabled = "false"; },
       Edited({{"DEBUG=false\n", "DEBUG=true\n"},
               {"\n# Raft cluster sync (configured from setup wizard)\nRAFT_ENABLED=true\n"
                "RAFT_CLUSTER_ID=lab\n",
                ""},
               {"RAFT_NODE_ID=rack-1\n", ""},
               {tail + "DEBUG=true\n", tail}})},
  };
  for (const Case& c : cases) {
    testing::TempDir dir;
    const std::string path = dir.WriteFile(".env", std::string(kEditedFile));
    ConfigWriter writer(path, nullptr, Layout());
    auto written = writer.Update([&c](ConfigValues& v) {
      c.change(v);
      return Ok();
    });
    ASSERT_TRUE(written) << c.name << ": " << written.error().Message();
    EXPECT_EQ(testing::ReadFile(path), c.want) << c.name;
    // Writing the same record again changes nothing.
    ASSERT_TRUE(writer.WriteConfigFile(*written)) << c.name;
    EXPECT_EQ(testing::ReadFile(path), c.want) << c.name;
  }
}

TEST(ConfigWriterTest, HostTreesAreTheWritersOnlyWhileTheHostMountsAreOn) {
  testing::TempDir dir;
  // Trees of the operator's own: the host-metrics block is off and leaves them alone.
  const std::string own = "HOST_PROC=/srv/proc\nHOST_SYS=/srv/sys\n";
  const std::string path = dir.WriteFile(".env", own);
  ConfigWriter writer(path, nullptr, Layout());
  ASSERT_TRUE(writer.WriteConfigFile(WithSecrets()));
  // Only the start is compared, because the writer adds its own sections after the operator's two
  // lines.
  EXPECT_EQ(testing::ReadFile(path).substr(0, own.size()), own);

  // Switched on, the block takes the trees over; switched off again, it removes them.
  ConfigValues on = WithSecrets();
  on.DockerHostMetricsCompat = true;
  ASSERT_TRUE(writer.WriteConfigFile(on));
  auto read = ReadBack(testing::ReadFile(path));
  EXPECT_EQ(read["HOST_PROC"], "/host/proc");
  EXPECT_EQ(read["NODE_HOST_ALIAS"], "host.docker.internal");
  auto back = writer.ReadCurrentConfig();
  ASSERT_TRUE(back);
  // The layout has no variable for this switch, so the read has to recover it from what the block
  // left in the file.
  EXPECT_TRUE(back->DockerHostMetricsCompat);
  back->DockerHostMetricsCompat = false;
  ASSERT_TRUE(writer.WriteConfigFile(*back));
  const std::string text = testing::ReadFile(path);
  // Once taken over, the operator's earlier trees are not restored: switching off removes the
  // lines altogether, along with the block's heading.
  for (const char* key : {"HOST_PROC", "HOST_SYS", "HOST_ETC", "HOST_ROOT", "NODE_HOST_ALIAS"}) {
    EXPECT_EQ(ReadBack(text).count(key), 0u) << key << "\n" << text;
  }
  EXPECT_EQ(text.find("# Docker:"), std::string::npos) << text;
}

TEST(ConfigWriterTest, NeverWritesThroughAPlantedLink) {
  struct Case {
    const char* name;
    const char* link;  // the name the link is planted at
  };
  for (const Case& c : {Case{"the temporary file", ".env.tmp"}, Case{"the file itself", ".env"}}) {
    testing::TempDir dir;
    // The victim holds a line that parses, so a read through the link succeeds and the test gets
    // as far as the write.
    const std::string victim = dir.WriteFile("victim", "OTHER=untouched\n");
    const std::string path = dir.Join(".env");
    ASSERT_EQ(::symlink(victim.c_str(), dir.Join(c.link).c_str()), 0) << c.name;
    ConfigWriter writer(path, nullptr, Layout());
    ConfigValues v = WithSecrets();
    // Compared as a string view, because comparing two char pointers would compare addresses and
    // not text.
    if (std::string_view(c.link) == ".env") {
      // A read through the link sees the victim's lines; the write must not go there.
      ASSERT_TRUE(writer.Update([](ConfigValues& values) {
        // The victim has no secrets and there is no environment, so the change has to supply them
        // or the write would be refused.
        values.JWTSecret = "j";
        values.RefreshSecret = "r";
        return Ok();
      })) << c.name;
    } else {
      ASSERT_TRUE(writer.WriteConfigFile(v)) << c.name;
    }
    EXPECT_EQ(testing::ReadFile(victim), "OTHER=untouched\n") << c.name;
    struct stat st {};
    // lstat looks at the name itself, not at what a link points to, so a regular file here proves
    // that the link was replaced. A rename puts the new file in the link's place and leaves its
    // target alone.
    ASSERT_EQ(::lstat(path.c_str(), &st), 0) << c.name;
    EXPECT_TRUE(S_ISREG(st.st_mode)) << c.name;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << c.name;
    EXPECT_EQ(ReadBack(testing::ReadFile(path))["JWT_SECRET"], "j") << c.name;
    // The temporary name must be gone after either case; lstat would find even a link left
    // dangling there.
    EXPECT_NE(::lstat(dir.Join(".env.tmp").c_str(), &st), 0) << c.name;
  }
}

TEST(ConfigWriterTest, AFirstWriteIsTheFormattedFile) {
  testing::TempDir dir;
  ConfigWriter writer(dir.Join(".env"), nullptr, Layout());
  ConfigValues v = WithSecrets();
  v.RaftEnabled = "true";
  v.RaftNodeID = "n1";
  v.KeldraIPv4 = "10.0.0.9";
  ASSERT_TRUE(writer.WriteConfigFile(v));
  // With no file to merge into, writing must give exactly the text of the formatter, optional
  // sections included.
  EXPECT_EQ(testing::ReadFile(dir.Join(".env")), *FormatEnvFile(v));
}

TEST(ConfigValuesJsonTest, RoundTripsAndRefusesWrongTypes) {
  ConfigValues v = WithSecrets();
  v.DBManaged = true;
  v.RaftBridgeRemoteSeeds = "https://a,https://b";
  // Going through text turns the ordered object into the plain one that the reader takes, as
  // happens when a record travels over the wire.
  auto back = ConfigValuesFromJson(nlohmann::json::parse(ToJson(v).dump()));
  ASSERT_TRUE(back);
  // The record has no equality operator, so the two are compared through their JSON forms, which
  // also covers the DBManaged flag.
  EXPECT_EQ(ToJson(*back), ToJson(v));
  // The nested braces make an object with one member. A number is not turned into text, nor the
  // text "yes" into a flag.
  EXPECT_FALSE(ConfigValuesFromJson(nlohmann::json{{"addr", 8080}}));
  EXPECT_FALSE(ConfigValuesFromJson(nlohmann::json{{"db_managed", "yes"}}));
}

}  // namespace
}  // namespace keldra::platform::setup

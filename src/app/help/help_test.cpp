/*
 * Checks the help screen as printed text, so that layout, order and wording are pinned along with
 * the content. Several tests split the screen with Lines(), find two headings with FindLine() and
 * look only between them, so that a match in another block does not count. The variable entries
 * are compared both with a literal copy and with the declared settings, so a new or reworded entry
 * needs a change here too. ShowAndExit() runs in a child process, because it ends its own.
 */
#include "app/help/help.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "app/config/settings.h"

namespace keldra::app::help {
namespace {

// Splits the screen at its newlines. Blank lines stay as empty strings, so indexes match the lines
// on screen, and the final newline produces no extra empty line.
std::vector<std::string> Lines() {
  std::vector<std::string> lines;
  std::istringstream in{std::string(Text())};
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Strips blanks only, not tabs, from both ends. The result points into the argument, so the string
// behind it must outlive it.
std::string_view Trimmed(std::string_view s) {
  const auto first = s.find_first_not_of(' ');
  // A line that is empty or all blanks has no first character to keep; without this return,
  // substr() would be called with npos and throw.
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(' ') - first + 1);
}

// Index of the first line at or after `from` whose trimmed text equals `want`, or npos.
std::size_t FindLine(const std::vector<std::string>& lines, std::string_view want,
                     std::size_t from = 0) {
  for (std::size_t i = from; i < lines.size(); ++i) {
    if (Trimmed(lines[i]) == want) return i;
  }
  return std::string::npos;
}

// Order is checked by starting each search where the previous heading was found: one that stands
// earlier on the screen is then reported as missing. Headings are compared as whole trimmed lines,
// so "Public:" is not satisfied by "Authentication (public):".
TEST(HelpText, HeadingsAppearAsLinesInOrder) {
  const std::vector<std::string_view> headings = {
      "Corvane API Server",
      "Configuration:",
      "Usage:",
      "Commands:",
      "Environment Variables:",
      "Server Configuration:",
      "Database Configuration:",
      "Authentication Configuration:",
      "Docker / host metrics (when the host is bind-mounted at /host):",
      "Raft cluster sync (opt in with RAFT_ENABLED=true):",
      "Cross-cluster bridge:",
      "Example .env file:",
      "API Endpoints:",
      "Public:",
      "Authentication (public):",
      "User Management (protected):",
      "Metrics (protected):",
      "API Usage Examples:",
  };
  const auto lines = Lines();
  // Calling front() on an empty vector is undefined, so an empty screen has to stop the test here.
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "Corvane API Server");
  std::size_t previous = 0;
  for (const auto heading : headings) {
    const auto at = FindLine(lines, heading, previous);
    // Has to stop the test: with previous set to npos, every later search would start past the end
    // and fail as well.
    ASSERT_NE(at, std::string::npos) << "missing or out of order: " << heading;
    previous = at;
  }
}

// Each variable must be documented by an entry of its own, not merely mentioned in passing.
TEST(HelpText, EveryVariableHasItsOwnEntry) {
  const std::vector<std::string_view> names = {
      "ADDR",
      "KELDRA_TLS",
      "GIN_MODE",
      "DEBUG",
      "PROMETHEUS_ENABLED",
      "DB_TYPE",
      "DB_DSN",
      "KELDRA_DATA_DIR",
      "JWT_SECRET",
      "REFRESH_SECRET",
      "HOST_PROC",
      "HOST_SYS",
      "HOST_ETC",
      "HOST_ROOT",
      "KELDRA_HOSTNAME",
      "KELDRA_IPV4",
      "RAFT_ENABLED",
      "RAFT_CLUSTER_ID",
      "RAFT_NODE_ID",
      "RAFT_BIND_ADDR",
      "RAFT_ADVERTISE_ADDR",
      "RAFT_DATA_DIR",
      "RAFT_BOOTSTRAP",
      "RAFT_TRANSPORT_KEY",
      "RAFT_PEERS",
      "RAFT_ADVERTISE_PUBLIC_URL",
      "RAFT_BRIDGE_ENABLED",
      "RAFT_BRIDGE_SHARED_SECRET",
      "RAFT_BRIDGE_REMOTE_SEEDS",
  };
  const auto lines = Lines();
  const auto begin = FindLine(lines, "Environment Variables:");
  const auto end = FindLine(lines, "Example .env file:");
  ASSERT_NE(begin, std::string::npos);
  ASSERT_NE(end, std::string::npos);
  for (const auto name : names) {
    const bool found = std::any_of(lines.begin() + begin, lines.begin() + end, [&](const auto& l) {
      const auto t = Trimmed(l);
      // A blank or the end of the line must follow, so a longer name that merely begins with this
      // one does not count. The end case occurs for RAFT_BRIDGE_SHARED_SECRET, which is too long
      // for the column and stands alone; testing the size first also keeps the index in range.
      return t.starts_with(name) && (t.size() == name.size() || t[name.size()] == ' ');
    });
    EXPECT_TRUE(found) << "no entry for " << name;
  }
}

TEST(HelpText, ExampleFileAssignmentsAreWholeLines) {
  // The first five values are the settings' declared defaults and the last two the example
  // secrets, so changing either means changing this list too.
  const std::vector<std::string_view> assignments = {
      "ADDR=:8080",
      "GIN_MODE=release",
      "DEBUG=false",
      "DB_TYPE=sqlite",
      "DB_DSN=stats.db",
      "JWT_SECRET=zqxv-access-sign-phrase-placeholder-9481",
      "REFRESH_SECRET=zqxv-renewal-sign-phrase-placeholder-7730651",
  };
  const auto lines = Lines();
  const auto begin = FindLine(lines, "Example .env file:");
  const auto end = FindLine(lines, "API Endpoints:");
  ASSERT_NE(begin, std::string::npos);
  ASSERT_NE(end, std::string::npos);
  for (const auto assignment : assignments) {
    // Unindented, so that the block can be copied into a .env file as it stands.
    const auto it = std::find(lines.begin() + begin, lines.begin() + end, assignment);
    EXPECT_NE(it, lines.begin() + end) << "missing line: " << assignment;
  }
  for (const auto group : {"# Server", "# Database", "# Authentication"}) {
    EXPECT_NE(std::find(lines.begin() + begin, lines.begin() + end, group), lines.begin() + end)
        << "missing comment: " << group;
  }
}

TEST(HelpText, ExampleSecretsAreTheOnesShown) {
  // The refusal of the examples as secrets is only as good as this list matches the screen.
  const std::string text(Text());
  const auto examples = ExampleSecrets();
  ASSERT_EQ(examples.size(), 2u);
  // Each secret is looked for in two places with different sources: the entry's text comes from
  // the declared settings, the assignment from the example file. The closing quote and the newline
  // make the match cover the end of the value, so a shown value that only begins with the example
  // fails.
  EXPECT_NE(text.find("Example: \"" + examples[0] + "\""), std::string::npos);
  EXPECT_NE(text.find("JWT_SECRET=" + examples[0] + "\n"), std::string::npos);
  EXPECT_NE(text.find("Example: \"" + examples[1] + "\""), std::string::npos);
  EXPECT_NE(text.find("REFRESH_SECRET=" + examples[1] + "\n"), std::string::npos);
}

// The entries to the byte, spacing and line breaks included: the table must keep them.
constexpr std::string_view kVariables = R"help(  Server Configuration:
    ADDR                    Address the HTTP server listens on
                            Default: ":8080"
                            Examples: ":8080", "0.0.0.0:3000"
    KELDRA_TLS              Answer HTTPS and plain HTTP alike on the one port
                            "0", "no", "off" or "false" serves plain HTTP only
                            Default: on
    GIN_MODE                Server mode: "debug" or "release"
                            Default: "release"
    DEBUG                   Verbose debug logging: "true", "1", "false" or "0"
                            Default: "false"
    PROMETHEUS_ENABLED      Expose Prometheus metrics at /api/v1/metrics
                            "true", "1", "false" or "0"
                            Exports HTTP request metrics, runtime metrics and system metrics
                            Default: "false"

  Database Configuration:
    DB_TYPE                 Database type: "sqlite" or "postgres"
                            Default: "sqlite"
    DB_DSN                  Path of the SQLite database file, or the PostgreSQL connection string
                            Default: "stats.db"
                            Example: "./data/stats.db"
                            Example: "postgres://keldra:secret@db:5432/keldra?sslmode=disable"
    KELDRA_DATA_DIR         Directory of the server's files
                            Default: "/app/data" inside a container, else "./data"
                            A relative DB_DSN lies in it when it is set (else in /app/data inside
                            a container, else in the working directory)

  Authentication Configuration:
    JWT_SECRET              Secret that signs access tokens
                            Optional on first boot: the setup wizard writes it to .env
                            Required once at least one user exists: set it or complete
                            setup, then restart
                            Example: "zqxv-access-sign-phrase-placeholder-9481"
    REFRESH_SECRET          Secret that signs refresh tokens
                            Optional on first boot: the setup wizard writes it to .env
                            Required once at least one user exists: set it or complete
                            setup, then restart
                            Example: "zqxv-renewal-sign-phrase-placeholder-7730651"

  Docker / host metrics (when the host is bind-mounted at /host):
    HOST_PROC               Host proc file system
                            Default: "/proc"
    HOST_SYS                Host sys file system
                            Default: "/sys"
    HOST_ETC                Host etc directory, read for the host name file
                            Example: "/host/etc"
    HOST_ROOT               Host root file system, used for disk totals
                            Example: "/host"
    KELDRA_HOSTNAME         Host name to show; otherwise the container id is shown
    KELDRA_IPV4             IPv4 address to show; otherwise the bridge address is shown

  Raft cluster sync (opt in with RAFT_ENABLED=true):
    RAFT_ENABLED            Join or form a Raft cluster
                            Default: false
    RAFT_CLUSTER_ID         Cluster identifier, typically "local" or "public"
    RAFT_NODE_ID            Unique identifier of this node
                            Example: "local-1"
    RAFT_BIND_ADDR          Address the Raft transport listens on
                            Default: ":7000"
    RAFT_ADVERTISE_ADDR     Address other nodes use to reach this one
                            Default: the bind address
    RAFT_DATA_DIR           Directory of the Raft log and snapshots
                            Default: "./data/raft"
    RAFT_BOOTSTRAP          Bootstrap a new cluster; true on exactly one node
                            Default: false
    RAFT_TRANSPORT_KEY      Key of the Raft transport, the same on every node
                            Example: the output of "openssl rand -hex 32"; a join hands it over
    RAFT_PEERS              Optional initial peer list
                            Example: "id1@host1:port,id2@host2:port"
    RAFT_ADVERTISE_PUBLIC_URL
                            URL the cross-cluster bridge advertises for this node

  Cross-cluster bridge:
    RAFT_BRIDGE_ENABLED     Exchange metrics with a peer cluster
                            Default: false
    RAFT_BRIDGE_SHARED_SECRET
                            HMAC-SHA256 secret shared by the instances of both clusters
    RAFT_BRIDGE_REMOTE_SEEDS
                            Comma-separated URLs of the peer cluster

)help";

// Compares Variables() alone, without the text around it. The expected text ends with the blank
// line after the last section, so that has to stay as well.
TEST(HelpText, VariableEntriesAreUnchanged) { EXPECT_EQ(Variables(), kVariables); }

// The screen lists exactly the declared settings that carry a help entry, in declaration order,
// and nothing else.
TEST(HelpText, ListsExactlyTheDeclaredSettingsWithAnEntry) {
  // Collected in declaration order, while the screen goes section by section. The two agree only
  // as long as the settings with an entry are declared grouped by section, in the order of
  // HelpSections(); one declared outside its group would fail the comparison below.
  std::vector<std::string> want;
  for (const config::Setting& s : config::Settings()) {
    if (s.help != config::HelpSection::kNone) want.emplace_back(s.name);
  }
  const auto lines = Lines();
  const auto begin = FindLine(lines, "Environment Variables:");
  const auto end = FindLine(lines, "Example .env file:");
  ASSERT_NE(begin, std::string::npos);
  ASSERT_NE(end, std::string::npos);
  std::vector<std::string> listed;
  for (std::size_t i = begin + 1; i < end; ++i) {
    const std::string& l = lines[i];
    // An entry starts four blanks in; headings start two in, further lines further in.
    if (l.size() > 4 && l.starts_with("    ") && l[4] != ' ') {
      // For the ADDR entry the next blank is at 8, which gives 8 - 4 = 4 characters. A name alone
      // on its line has no blank after it: npos - 4 is still far beyond the line's length, and
      // substr() cuts the count to what is there.
      listed.push_back(l.substr(4, l.find(' ', 4) - 4));
    }
  }
  // Vector equality covers order and number too, so a duplicate or an extra entry fails like a
  // missing one.
  EXPECT_EQ(listed, want);
}

// GoogleTest runs suites whose name ends in DeathTest before the others. The help text itself ends
// with one newline and ShowAndExit() adds the second, hence the two at the end of the pattern.
TEST(HelpTextDeathTest, ShowAndExitPrintsTextAndLineBreakThenExitsZero) {
  // In this style the child starts the test binary afresh and runs this test up to the statement,
  // instead of going on from a bare fork, which can hang when other threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The death-test harness only captures standard error, so the child sends cout there.
  EXPECT_EXIT(
      {
        std::cout.rdbuf(std::cerr.rdbuf());
        ShowAndExit();
      },
      testing::ExitedWithCode(0), "^Corvane API Server\n.*/api/v1/health\n\n$");
}

}  // namespace
}  // namespace keldra::app::help

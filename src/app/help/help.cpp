/*
 * Builds the command-line help screen as one string from a fixed head, an entry for each setting
 * of a listed section, an example .env file and a fixed tail. The entries and the example defaults
 * are read from the declared settings, so a changed declaration changes the screen without an edit
 * here. Text() assembles the whole on its first call and keeps it; Show() and ShowAndExit() write
 * that same text. The two example secrets feed both the example file and ExampleSecrets().
 */
#include "app/help/help.h"

#include <cstdlib>
#include <iostream>

#include "app/config/names.h"
#include "app/config/settings.h"
#include "lib/base/strings.h"

namespace keldra::app::help {
namespace {

// The screen around the variables' entries, kept as literals so that the layout on screen is
// exactly the layout here.
constexpr std::string_view kHead = R"help(Corvane API Server

A system monitoring dashboard with real-time metrics visualisation.
Monitors CPU, memory, disk, network, Docker containers and system sensors.

Configuration:
  Everything is configured through environment variables or a .env file
  in the application directory.

Usage:
  keldra          Start the server with the default configuration
  keldra -help    Show this help message

Commands:
  keldra service
      Run the server in its own data folder with a size-limited log file,
      under the service manager where the system has one
  keldra reset-password <email> [new-password]
      Set an account's password through the server running on this machine;
      run it as the server's user (asks for the password when none is given)
  keldra db-slim [-offline]
      Delete network rows of an older format; -offline also drops unused
      columns and compacts the database (stop keldra first)
  keldra join --url URL --key TOKEN [--node-id ID] [--port P] [--timeout 20m]
      Join this machine's fresh server to a cluster through its setup endpoint
      and follow the replication until it is in step (--key - reads the token
      from standard input; without --key, KELDRA_JOIN_KEY)
  keldra wait [--port P] [--timeout 90s]
      Wait until the server on this machine answers its health check
  keldra update [--check]
      Install a newer release from the release source; --check only reports
      (exit status 10 when one is available)
  keldra install-staged [DATA_DIR]
      Install the release the server staged in DATA_DIR/update, verified
      again; the package's unit runs it as root before the server starts
  keldra gen-compose
      Print the compose file of a single-node stack (writes nothing)
  keldra controller
      Run the deployment controller of a compose stack
  keldra appjob
      Run one application backup job against a restic repository

Environment Variables:

)help";

// The example secrets of the example file. Anyone can read them, so they protect nothing.
constexpr std::string_view kExampleAccessSecret = "zqxv-access-sign-phrase-placeholder-9481";
// The Example lines in the variables' entries come from the declared settings, not from these two
// constants, so a changed value has to agree in both places.
constexpr std::string_view kExampleRefreshSecret = "zqxv-renewal-sign-phrase-placeholder-7730651";

// Starts straight at its heading, since the example file before it ends with the blank line
// between them. It ends with a single newline; ShowAndExit() adds another.
constexpr std::string_view kTail = R"help(API Endpoints:

  Public:
    GET    /api/v1/health              Health check
    GET    /api/v1/metrics             Prometheus metrics, when the export is on

  Authentication (public):
    POST   /api/v1/auth/register       Create the first account (the administrator)
    POST   /api/v1/auth/login          Log in; the session is kept in cookies
    POST   /api/v1/auth/refresh        Renew the session with its refresh cookie
    POST   /api/v1/auth/logout         End the session

  User Management (protected):
    GET    /api/v1/users/me            The signed-in user
    GET    /api/v1/users               All users (admin)
    PATCH  /api/v1/users/:id           Change a user's role (admin)
    DELETE /api/v1/users/:id           Delete a user (admin)

  Metrics (protected):
    GET    /api/v1/metrics/current     Current snapshot of all metrics
    GET    /api/v1/cpu                 CPU history
    GET    /api/v1/memory              Memory history
    GET    /api/v1/disk                Disk history
    GET    /api/v1/network             Network history
    GET    /api/v1/docker              Docker container history
    GET    /api/v1/sensors             Sensor history
    GET    /api/v1/hosts               Known hosts
    GET    /api/v1/hosts/current       This host
    POST   /api/v1/hosts/register      Register or update a host

API Usage Examples:

  Register the first account (it becomes the administrator):
    curl -X POST http://localhost:8080/api/v1/auth/register \
      -H "Content-Type: application/json" \
      -d '{"email":"admin@example.com","password":"changeme123"}'

  Log in, keeping the session cookies in cookies.txt:
    curl -X POST http://localhost:8080/api/v1/auth/login \
      -H "Content-Type: application/json" \
      -c cookies.txt \
      -d '{"email":"admin@example.com","password":"changeme123"}'

  Read CPU metrics:
    curl http://localhost:8080/api/v1/cpu -b cookies.txt

  Read memory metrics:
    curl http://localhost:8080/api/v1/memory -b cookies.txt

  Check health:
    curl http://localhost:8080/api/v1/health
)help";

// One entry: the name, then the meaning from the entry column on (on a line of its own when
// the name reaches into that column), then the further lines below it.
void AppendEntry(std::string& out, const config::Setting& s) {
  constexpr std::size_t kIndent = 4;
  // The indent leaves 24 characters before the meaning, so a name of up to 23 keeps at least one
  // blank after it.
  constexpr std::size_t kColumn = 28;
  out.append(kIndent, ' ').append(s.name);
  // ADDR ends at column 8 and gets 20 blanks; RAFT_BRIDGE_REMOTE_SEEDS, with 24 characters, ends
  // at 28 and takes the other branch. The strict comparison also keeps the unsigned subtraction
  // below from wrapping.
  if (kIndent + s.name.size() < kColumn) {
    out.append(kColumn - kIndent - s.name.size(), ' ');
  } else {
    out.append("\n").append(kColumn, ' ');
  }
  out.append(s.meaning).append("\n");
  if (s.help_details.empty()) return;
  for (std::string_view line : strings::Split(s.help_details, "\n")) {
    out.append(kColumn, ' ').append(line).append("\n");
  }
}

// The example .env file: the server and database settings at their defaults, and example secrets.
std::string ExampleFile() {
  std::string out = "Example .env file:\n";
  auto line = [&out](std::string_view name, std::string_view value) {
    out.append(name).append("=").append(value).append("\n");
  };
  // The result of Find() is used unchecked, so only names of declared settings may be passed.
  auto at_default = [&line](std::string_view name) {
    line(name, config::Find(name)->default_value);
  };
  out.append("# Server\n");
  at_default(config::var::kAddr);
  at_default(config::var::kGinMode);
  at_default(config::var::kDebug);
  out.append("\n# Database\n");
  at_default(config::var::kDBType);
  at_default(config::var::kDBDSN);
  out.append("\n# Authentication\n");
  line(config::var::kJWTSecret, kExampleAccessSecret);
  line(config::var::kRefreshSecret, kExampleRefreshSecret);
  out.append("\n");
  return out;
}

// Each part before the tail ends with its own blank line, so the parts are joined without
// separators.
std::string Build() {
  std::string out(kHead);
  out.append(Variables());
  out.append(ExampleFile());
  out.append(kTail);
  return out;
}

}  // namespace

// Goes through the settings once per section: sections follow HelpSections(), and entries within
// one keep their declaration order. A setting whose section is not in that list is left out, and a
// section without settings would still print its heading.
std::string Variables() {
  std::string out;
  for (config::HelpSection section : config::HelpSections()) {
    out.append("  ").append(config::HelpTitle(section)).append(":\n");
    for (const config::Setting& s : config::Settings()) {
      if (s.help == section) AppendEntry(out, s);
    }
    out.append("\n");
  }
  return out;
}

std::vector<std::string> ExampleSecrets() {
  return {std::string(kExampleAccessSecret), std::string(kExampleRefreshSecret)};
}

std::string_view Text() {
  // Built once, on first use; concurrent first calls wait for that one build. The returned view
  // points into this string, so it stays valid until static objects are destroyed at exit.
  static const std::string text = Build();
  return text;
}

void Show(std::ostream& out) { out << Text(); }

// std::exit runs exit handlers and the destructors of static objects, but not those of locals in
// the calling functions.
void ShowAndExit() {
  Show(std::cout);
  std::cout << '\n';
  std::cout.flush();
  std::exit(0);
}

}  // namespace keldra::app::help

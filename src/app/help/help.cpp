#include "app/help/help.h"

#include <cstdlib>
#include <iostream>

namespace keldra::app::help {
namespace {

// Kept as one literal so that the layout on screen is exactly the layout here.
constexpr std::string_view kText = R"help(Corvane API Server

A system monitoring dashboard with real-time metrics visualisation.
Monitors CPU, memory, disk, network, Docker containers and system sensors.

Configuration:
  Everything is configured through environment variables or a .env file
  in the application directory.

Usage:
  keldra          Start the server with the default configuration
  keldra -help    Show this help message

Environment Variables:

  Server Configuration:
    ADDR                    Address the HTTP server listens on
                            Default: ":8080"
                            Examples: ":8080", "0.0.0.0:3000"
    GIN_MODE                Server mode: "debug" or "release"
                            Default: "release"
    DEBUG                   Verbose debug logging: "true", "1", "false" or "0"
                            Default: "false"
    PROMETHEUS_ENABLED      Expose Prometheus metrics at /metrics: "true", "1", "false" or "0"
                            Exports HTTP request metrics, runtime metrics and system metrics
                            Default: "false"

  Database Configuration:
    DB_TYPE                 Database type: "sqlite"
                            Default: "sqlite"
    DB_DSN                  Path of the SQLite database file
                            Default: "stats.db"
                            Example: "./data/stats.db"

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

Example .env file:
# Server
ADDR=:8080
GIN_MODE=release
DEBUG=false

# Database
DB_TYPE=sqlite
DB_DSN=stats.db

# Authentication
JWT_SECRET=zqxv-access-sign-phrase-placeholder-9481
REFRESH_SECRET=zqxv-renewal-sign-phrase-placeholder-7730651

API Endpoints:

  Authentication (public):
    POST   /api/v1/auth/register       Create an account
    POST   /api/v1/auth/login          Log in and receive tokens
    POST   /api/v1/auth/refresh        Exchange a refresh token for new tokens
    POST   /api/v1/auth/logout         Revoke a refresh token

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
    GET    /api/v1/health              Health check

API Usage Examples:

  Register a user:
    curl -X POST http://localhost:8080/api/v1/auth/register \
      -H "Content-Type: application/json" \
      -d '{"username":"admin","email":"admin@example.com","password":"changeme123"}'

  Log in:
    curl -X POST http://localhost:8080/api/v1/auth/login \
      -H "Content-Type: application/json" \
      -d '{"email":"admin@example.com","password":"changeme123"}'

  Read CPU metrics:
    curl http://localhost:8080/api/v1/cpu \
      -H "Authorization: Bearer <access_token>"

  Read memory metrics:
    curl http://localhost:8080/api/v1/memory \
      -H "Authorization: Bearer <access_token>"

  Check health:
    curl http://localhost:8080/api/v1/health \
      -H "Authorization: Bearer <access_token>"
)help";

}  // namespace

std::vector<std::string> ExampleSecrets() {
  return {"zqxv-access-sign-phrase-placeholder-9481",
          "zqxv-renewal-sign-phrase-placeholder-7730651"};
}

std::string_view Text() { return kText; }

void Show(std::ostream& out) { out << kText; }

void ShowAndExit() {
  Show(std::cout);
  std::cout << '\n';
  std::cout.flush();
  std::exit(0);
}

}  // namespace keldra::app::help

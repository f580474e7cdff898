#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/base/result.h"
#include "lib/record/field.h"

// The desired state: what the server asks the deployment controller to make of its compose
// stack. The server side writes it ("desired-state.json" in the data directory), the controller
// only reads it. Members are written in the order of the field tables below; those marked
// kOmitEmpty only while they hold something.
namespace keldra::deploy {

inline constexpr const char* kDBModeSQLite = "sqlite";
inline constexpr const char* kDBModeManaged = "postgres-managed";
inline constexpr const char* kDBModeExternal = "postgres-external";

// The managed database's credentials; filled only in "postgres-managed" mode. The password is a
// secret and lives only in owner-only files.
struct DBProvision {
  std::string name;
  std::string user;
  std::string password;

  bool operator==(const DBProvision&) const = default;
};

// An extra TCP or UDP entry point of the gateway; the same port inside and outside.
struct StreamPort {
  std::string protocol;
  int port = 0;

  // The entry point's name, "kd-" + protocol + "-" + port; the gateway's files refer to it.
  std::string EntryPoint() const;
  bool operator==(const StreamPort&) const = default;
};

// The members that shape the stack's Traefik service.
struct GatewayProvision {
  bool enabled = false;
  int http_port = 0;   // 0 or less: 80
  int https_port = 0;  // 0 or less: 443
  bool acme_enabled = false;
  std::string acme_email;
  bool acme_staging = false;
  int read_timeout_seconds = 0;
  std::string alias_headers_strategy;
  std::string encoded_path_policy;  // "strict", "permissive", "paranoid" or empty
  std::vector<std::string> docker_networks;
  std::vector<StreamPort> stream_ports;

  // Every member equal; list order matters, and an empty list is the same as none.
  bool Equal(const GatewayProvision& other) const;
};

// The NetBird agent service of the stack.
struct NetBirdProvision {
  bool enabled = false;
  std::string image;
  std::string management_url;
  std::string hostname;
  std::string setup_key;  // one-use secret; reaches the agent only through its key file
  bool host_network = false;
  bool ip_forward = false;
  bool netstack = false;
  bool drop_identity = false;

  bool operator==(const NetBirdProvision&) const = default;
};

struct DesiredState {
  long long generation = 0;
  std::string db_mode;
  std::string db_dsn;
  DBProvision db;
  std::string image;
  bool pull_before_apply = false;
  // The generation of the last recreate request: a new value recreates the application even
  // though none of its other inputs changed.
  long long restart_generation = 0;
  // Written as false by this system and read by none of it; a value found in the file survives
  // a read and write-back.
  bool managed_externally = false;
  std::string http_port;
  std::string raft_port;
  std::string ipv4;
  std::string backup_host_path;
  std::optional<GatewayProvision> gateway;
  std::optional<NetBirdProvision> netbird;
  // Members this release does not know (a newer release wrote them): kept, in their order, and
  // written back after the known ones, so that a request filed here loses nothing of them.
  nlohmann::ordered_json unknown = nlohmann::ordered_json::object();

  bool GatewayEnabled() const { return gateway && gateway->enabled; }
  bool NetBirdEnabled() const { return netbird && netbird->enabled; }
  // SHA-256 of the compact JSON form, 64 lowercase hexadecimal digits.
  std::string Hash() const;
};

constexpr auto Fields(record::Of<DBProvision>) {
  using record::F;
  return std::tuple{F("name", &DBProvision::name), F("user", &DBProvision::user),
                    F("password", &DBProvision::password)};
}

constexpr auto Fields(record::Of<StreamPort>) {
  using record::F;
  return std::tuple{F("protocol", &StreamPort::protocol), F("port", &StreamPort::port)};
}

constexpr auto Fields(record::Of<GatewayProvision>) {
  using record::F;
  using record::kOmitEmpty;
  using G = GatewayProvision;
  return std::tuple{F("enabled", &G::enabled),
                    F("http_port", &G::http_port, kOmitEmpty),
                    F("https_port", &G::https_port, kOmitEmpty),
                    F("acme_enabled", &G::acme_enabled),
                    F("acme_email", &G::acme_email, kOmitEmpty),
                    F("acme_staging", &G::acme_staging, kOmitEmpty),
                    F("read_timeout_seconds", &G::read_timeout_seconds),
                    F("alias_headers_strategy", &G::alias_headers_strategy, kOmitEmpty),
                    F("encoded_path_policy", &G::encoded_path_policy, kOmitEmpty),
                    F("docker_networks", &G::docker_networks, kOmitEmpty),
                    F("stream_ports", &G::stream_ports, kOmitEmpty)};
}

constexpr auto Fields(record::Of<NetBirdProvision>) {
  using record::F;
  using record::kOmitEmpty;
  using N = NetBirdProvision;
  return std::tuple{F("enabled", &N::enabled),
                    F("image", &N::image, kOmitEmpty),
                    F("management_url", &N::management_url, kOmitEmpty),
                    F("hostname", &N::hostname, kOmitEmpty),
                    F("setup_key", &N::setup_key, kOmitEmpty),
                    F("host_network", &N::host_network, kOmitEmpty),
                    F("ip_forward", &N::ip_forward, kOmitEmpty),
                    F("netstack", &N::netstack, kOmitEmpty),
                    F("drop_identity", &N::drop_identity, kOmitEmpty)};
}

constexpr auto Fields(record::Of<DesiredState>) {
  using record::F;
  using record::kOmitEmpty;
  using D = DesiredState;
  return std::tuple{F("generation", &D::generation),
                    F("db_mode", &D::db_mode),
                    F("db_dsn", &D::db_dsn),
                    F("db", &D::db),
                    F("image", &D::image),
                    F("pull_before_apply", &D::pull_before_apply),
                    F("restart_generation", &D::restart_generation, kOmitEmpty),
                    F("managed_externally", &D::managed_externally),
                    F("http_port", &D::http_port, kOmitEmpty),
                    F("raft_port", &D::raft_port, kOmitEmpty),
                    F("ipv4", &D::ipv4, kOmitEmpty),
                    F("backup_host_path", &D::backup_host_path, kOmitEmpty),
                    F("gateway", &D::gateway, kOmitEmpty),
                    F("netbird", &D::netbird, kOmitEmpty)};
}

// The record as it is written, known members first, then the unknown ones.
nlohmann::ordered_json ToJson(const DesiredState& state);
// Reads a record; a member of the wrong type, or a generation that is negative or not a whole
// number, is an error. Unknown members are kept in `unknown`.
Result<DesiredState> DesiredStateFromJson(const nlohmann::ordered_json& j);

}  // namespace keldra::deploy

#include "deploy/compose/compose.h"

#include <fmt/format.h>

#include "deploy/compose/settings.h"
#include "lib/base/strings.h"

namespace keldra::deploy {

namespace {

// The file is built line by line into one buffer: every line ends with a line feed, two spaces
// of indentation per level, list items at their parent key's indentation plus two.
class Lines {
 public:
  void Add(int indent, std::string_view text) {
    out_.append(static_cast<std::size_t>(indent), ' ');
    out_ += text;
    out_ += '\n';
  }
  std::string Take() { return std::move(out_); }

 private:
  std::string out_;
};

// A value of the desired state as one list item's or key's scalar: quoted, "$" doubled.
std::string Value(std::string_view text) { return QuoteYAML(EscapeDollars(text)); }

std::string OrDefault(std::string_view value, std::string_view def) {
  const std::string_view trimmed = strings::Trim(value);
  return std::string(trimmed.empty() ? def : trimmed);
}

void WriteLogging(Lines& w) {
  w.Add(4, "logging:");
  w.Add(6, "driver: json-file");
  w.Add(6, "options:");
  w.Add(8, "max-size: \"10m\"");
  w.Add(8, "max-file: \"3\"");
}

std::string ImageLine(const DesiredState& state, std::string_view default_image) {
  std::string image(strings::Trim(state.image));
  if (image.empty()) image = std::string(default_image);
  if (image.empty()) return "image: ${KELDRA_IMAGE:?set KELDRA_IMAGE to the keldra image}";
  return "image: " + QuoteYAML("${KELDRA_IMAGE:-" + image + "}");
}

std::string HostAliasItem() { return "- " + QuoteYAML(std::string(kHostAlias) + ":host-gateway"); }

// A flow list of quoted items, for health checks and commands in exec form.
std::string FlowList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += QuoteYAML(items[i]);
  }
  return out + "]";
}

void WriteApplication(Lines& w, const DesiredState& state, std::string_view default_image) {
  const bool managed = state.db_mode == kDBModeManaged;
  w.Add(2, "keldra:");
  w.Add(4, ImageLine(state, default_image));
  w.Add(4, "ports:");
  const std::string published = fmt::format("${{KELDRA_PORT:-{}}}", kDefaultPublishedPort);
  const std::string raft = fmt::format("${{KELDRA_RAFT_PORT:-{}}}", kDefaultRaftPort);
  w.Add(6, fmt::format("- \"{}:{}\"", published, kContainerHTTPPort));
  w.Add(6, fmt::format("- \"{0}:{0}\"", raft));
  w.Add(4, "volumes:");
  // The settings file lives in the data directory: its writer replaces it by a rename, which a
  // file mounted on its own refuses, and a directory needs nothing created before the first up.
  w.Add(6, "- ./data/docker:/app/data");
  w.Add(6, "- /var/run/docker.sock:/var/run/docker.sock:ro");
  w.Add(6, "- /:/host:ro");
  if (const std::string_view backup = strings::Trim(state.backup_host_path); !backup.empty()) {
    w.Add(6, "- " + QuoteYAML(std::string(backup) + ":/app/backups"));
  }
  w.Add(4, "extra_hosts:");
  w.Add(6, HostAliasItem());
  if (managed) {
    w.Add(4, "depends_on:");
    w.Add(6, "db:");
    w.Add(8, "condition: service_healthy");
  }
  w.Add(4, "environment:");
  w.Add(6, fmt::format("- ADDR=:{}", kContainerHTTPPort));
  w.Add(6, "- KELDRA_ENV_FILE=" + std::string(kStackEnvFile));
  w.Add(6, "- GIN_MODE=${GIN_MODE:-release}");
  if (state.db_mode == kDBModeSQLite) {
    w.Add(6, "- DB_TYPE=sqlite");
    w.Add(6, "- DB_DSN=/app/data/stats.db");
  } else {
    w.Add(6, "- DB_TYPE=postgres");
    w.Add(6, "- " + Value("DB_DSN=" + state.db_dsn));
  }
  w.Add(6, "- HOST_PROC=/host/proc");
  w.Add(6, "- HOST_SYS=/host/sys");
  w.Add(6, "- HOST_ETC=/host/etc");
  w.Add(6, "- HOST_ROOT=/host");
  w.Add(6, "- NODE_HOST_ALIAS=" + std::string(kHostAlias));
  w.Add(6, "- KELDRA_IPV4=${KELDRA_IPV4:-}");
  // The server gives out the machine's port, not its own inside the container.
  w.Add(6, "- KELDRA_PORT=" + published);
  w.Add(6, "- KELDRA_RAFT_PORT=" + raft);
  w.Add(6, "- KELDRA_HOSTNAME=${KELDRA_HOSTNAME:-}");
  w.Add(6, "- KELDRA_PROJECT=${COMPOSE_PROJECT_NAME:-keldra}");
  w.Add(6, "- KELDRA_STACK_HOST_DIR=${KELDRA_STACK_HOST_DIR:-}");
  w.Add(6, "- KELDRA_MEMORY_LIMIT=${KELDRA_MEMORY_LIMIT:-768MiB}");
  w.Add(4, "mem_limit: 1g");
  w.Add(4, "stop_grace_period: 30s");
  // A stop that comes while the server is still starting reaches it: an init forwards it, where
  // the first process of a container without a handler yet would never see it.
  w.Add(4, "init: true");
  WriteLogging(w);
  w.Add(4, "restart: unless-stopped");
}

void WriteDatabase(Lines& w, const DesiredState& state) {
  const std::string name = OrDefault(state.db.name, "keldra");
  const std::string user = OrDefault(state.db.user, "keldra");
  w.Add(2, "db:");
  w.Add(4, "image: " + std::string(kManagedPostgresImage));
  w.Add(4, "restart: unless-stopped");
  w.Add(4, "mem_limit: 768m");
  w.Add(4, "shm_size: 256mb");
  // Exec form: each tuning value from the stack's environment stays one argument.
  w.Add(4, "command: " +
               FlowList({"postgres", "-c", "shared_buffers=${KELDRA_PG_SHARED_BUFFERS:-64MB}", "-c",
                         "max_connections=${KELDRA_PG_MAX_CONNECTIONS:-16}", "-c",
                         "wal_compression=on", "-c", "checkpoint_completion_target=0.9"}));
  w.Add(4, "environment:");
  w.Add(6, "- " + Value("POSTGRES_DB=" + name));
  w.Add(6, "- " + Value("POSTGRES_USER=" + user));
  w.Add(6, "- " + Value("POSTGRES_PASSWORD=" + state.db.password));
  w.Add(4, "volumes:");
  w.Add(6, "- pgdata:/var/lib/postgresql/data");
  w.Add(4, "healthcheck:");
  // Exec form with arguments: no shell ever sees the user or the database name.
  w.Add(6, "test: " + FlowList({"CMD", "pg_isready", "-U", EscapeDollars(user), "-d",
                                EscapeDollars(name)}));
  w.Add(6, "interval: 5s");
  w.Add(6, "timeout: 3s");
  w.Add(6, "retries: 10");
  WriteLogging(w);
}

void WriteTraefik(Lines& w, const GatewayProvision& g, std::string_view image) {
  image = strings::Trim(image);
  const TraefikAccepts accepts = TraefikAcceptsImage(image.empty() ? kDefaultTraefikImage : image);
  w.Add(2, "traefik:");
  w.Add(4, fmt::format("image: ${{{}:-{}}}", kTraefikImageVariable, kDefaultTraefikImage));
  w.Add(4, "restart: unless-stopped");
  w.Add(4, "command:");
  w.Add(6, "- --providers.file.directory=/etc/traefik/dynamic");
  w.Add(6, "- --providers.file.watch=true");
  w.Add(6, "- --entrypoints.web.address=:80");
  w.Add(6, "- --entrypoints.websecure.address=:443");
  w.Add(6, fmt::format("- --entrypoints.web.transport.respondingTimeouts.readTimeout={}s",
                       g.read_timeout_seconds));
  w.Add(6, fmt::format("- --entrypoints.websecure.transport.respondingTimeouts.readTimeout={}s",
                       g.read_timeout_seconds));
  w.Add(6, "- --entrypoints.ping.address=:8082");
  for (const StreamPort& s : g.stream_ports) {
    w.Add(6, "- " + Value(fmt::format("--entrypoints.{}.address=:{}/{}", s.EntryPoint(), s.port,
                                      s.protocol)));
  }
  for (std::string_view entry_point : {"web", "websecure", "ping"}) {
    for (const std::string& flag : TraefikEntrypointHardeningFlags(entry_point, g, accepts)) {
      w.Add(6, "- " + Value(flag));
    }
  }
  w.Add(6, "- --ping=true");
  w.Add(6, "- --ping.entryPoint=ping");
  w.Add(6, "- --api.dashboard=false");
  w.Add(6, "- --log.level=${KELDRA_TRAEFIK_LOG_LEVEL:-INFO}");
  w.Add(6, "- --accesslog=true");
  w.Add(6, "- --accesslog.format=json");
  w.Add(6, "- --accesslog.filepath=/var/log/traefik/access.log");
  w.Add(6, "- --accesslog.fields.headers.names.User-Agent=keep");
  w.Add(6, "- --global.sendAnonymousUsage=false");
  w.Add(6, "- --global.checkNewVersion=false");
  if (g.acme_enabled) {
    w.Add(6, "- " + Value("--certificatesresolvers.le.acme.email=" + g.acme_email));
    w.Add(6, "- --certificatesresolvers.le.acme.storage=/letsencrypt/acme.json");
    w.Add(6, "- --certificatesresolvers.le.acme.httpchallenge=true");
    w.Add(6, "- --certificatesresolvers.le.acme.httpchallenge.entrypoint=web");
    if (accepts.acme_bypass) w.Add(6, "- --entrypoints.web.allowACMEByPass=true");
    if (g.acme_staging) {
      w.Add(6, "- --certificatesresolvers.le.acme.caserver=" + std::string(kLetsEncryptStaging));
    }
  }
  w.Add(4, "extra_hosts:");
  w.Add(6, HostAliasItem());
  if (!g.docker_networks.empty()) {
    w.Add(4, "networks:");
    w.Add(6, "- default");
    for (const std::string& network : g.docker_networks) w.Add(6, "- " + Value(network));
  }
  w.Add(4, "ports:");
  w.Add(6, fmt::format("- \"{}:80\"", g.http_port > 0 ? g.http_port : 80));
  w.Add(6, fmt::format("- \"{}:443\"", g.https_port > 0 ? g.https_port : 443));
  for (const StreamPort& s : g.stream_ports) {
    w.Add(6, "- " + Value(fmt::format("{}:{}/{}", s.port, s.port, s.protocol)));
  }
  w.Add(4, "volumes:");
  w.Add(6, "- ./data/docker/traefik/dynamic:/etc/traefik/dynamic:ro");
  w.Add(6, "- ./data/docker/traefik/acme:/letsencrypt");
  w.Add(6, "- ./data/docker/traefik/logs:/var/log/traefik");
  w.Add(4, "healthcheck:");
  w.Add(6, "test: " + FlowList({"CMD", "traefik", "healthcheck", "--ping", "--ping.entryPoint=ping",
                                "--entrypoints.ping.address=:8082"}));
  w.Add(6, "interval: 10s");
  w.Add(6, "timeout: 3s");
  w.Add(6, "retries: 6");
  w.Add(4, "mem_limit: 256m");
  WriteLogging(w);
}

void WriteNetBird(Lines& w, const NetBirdProvision& n) {
  w.Add(2, "netbird:");
  w.Add(4, "image: " + Value(n.image));
  w.Add(4, "restart: unless-stopped");
  if (n.host_network) w.Add(4, "network_mode: host");
  if (!n.host_network && !n.hostname.empty()) w.Add(4, "hostname: " + Value(n.hostname));
  w.Add(4, "cap_add:");
  w.Add(6, "- NET_ADMIN");
  if (!n.netstack) {
    w.Add(4, "devices:");
    w.Add(6, "- /dev/net/tun:/dev/net/tun");
  }
  if (n.ip_forward && !n.host_network) {
    w.Add(4, "sysctls:");
    w.Add(6, "- net.ipv4.ip_forward=1");
  }
  // The key itself never enters this file: the controller fills and empties the key file.
  if (!n.setup_key.empty()) {
    w.Add(4, "env_file:");
    w.Add(6, "- ./netbird-setup.env");
  }
  w.Add(4, "environment:");
  w.Add(6, "- " + Value("NB_MANAGEMENT_URL=" + n.management_url));
  if (!n.hostname.empty()) w.Add(6, "- " + Value("NB_HOSTNAME=" + n.hostname));
  if (n.netstack) {
    w.Add(6, "- NB_USE_NETSTACK_MODE=true");
    w.Add(6, "- NB_RELAY_TRANSPORT=ws");
  }
  w.Add(4, "volumes:");
  w.Add(6, "- keldra-netbird-state:/var/lib/netbird");
  w.Add(4, "mem_limit: 256m");
  WriteLogging(w);
}

void WriteController(Lines& w, const DesiredState& state, std::string_view default_image) {
  w.Add(2, "keldra-controller:");
  w.Add(4, ImageLine(state, default_image));
  w.Add(4, "command: [\"controller\"]");
  w.Add(4, "volumes:");
  w.Add(6, "- /var/run/docker.sock:/var/run/docker.sock");
  // The stack directory at its host path once the stack's .env names it, so that the relative
  // paths of the file mean the same to the controller's compose as to the daemon; before that
  // (a file saved and started as it is) at a path of its own, from which the controller learns
  // the host path at start.
  const std::string dir = fmt::format("${{KELDRA_STACK_HOST_DIR:-{}}}", kControllerStackDir);
  w.Add(6, "- .:" + dir);
  w.Add(4, "environment:");
  w.Add(6, "- KELDRA_MEMORY_LIMIT=128MiB");
  w.Add(6, "- KELDRA_STACK_DIR=" + dir);
  w.Add(6, "- KELDRA_DATA_DIR=" + dir + "/data/docker");
  w.Add(6, "- KELDRA_APP_SERVICE=keldra");
  w.Add(6, "- KELDRA_PROJECT=${COMPOSE_PROJECT_NAME:-keldra}");
  w.Add(6, "- KELDRA_STACK_HOST_DIR=${KELDRA_STACK_HOST_DIR:-}");
  w.Add(4, "healthcheck:");
  w.Add(6, "disable: true");
  // As the server's: compose's stop reaches the controller even before its handler is in place.
  w.Add(4, "init: true");
  WriteLogging(w);
  w.Add(4, "restart: unless-stopped");
}

}  // namespace

std::string_view DefaultImage() { return KELDRA_DEFAULT_IMAGE; }

std::string QuoteYAML(std::string_view value) {
  // The escapes of a double-quoted YAML scalar are those strings::Quoted writes; YAML alone also
  // breaks lines at NEL, LS and PS (U+0085, U+2028, U+2029), which must not stay raw.
  std::string quoted = strings::Quoted(value);
  for (const auto& [raw, escape] :
       {std::pair<std::string_view, std::string_view>{"\xc2\x85", "\\u0085"},
        {"\xe2\x80\xa8", "\\u2028"},
        {"\xe2\x80\xa9", "\\u2029"}}) {
    for (std::size_t at = quoted.find(raw); at != std::string::npos;
         at = quoted.find(raw, at + escape.size())) {
      quoted.replace(at, raw.size(), escape);
    }
  }
  return quoted;
}

std::string EscapeDollars(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    out += c;
    if (c == '$') out += '$';
  }
  return out;
}

std::vector<std::string> TraefikEntrypointHardeningFlags(std::string_view entry_point,
                                                         const GatewayProvision& g,
                                                         const TraefikAccepts& accepts) {
  std::vector<std::string> flags;
  if (!g.alias_headers_strategy.empty() && accepts.alias_headers) {
    flags.push_back(fmt::format("--entrypoints.{}.http.aliasHeadersStrategy={}", entry_point,
                                g.alias_headers_strategy));
  }
  if (!g.encoded_path_policy.empty() && accepts.encoded_characters) {
    for (const auto& [option, allow] : EncodedCharacterSwitches(g.encoded_path_policy)) {
      flags.push_back(fmt::format("--entrypoints.{}.http.encodedCharacters.{}={}", entry_point,
                                  option, allow ? "true" : "false"));
    }
  }
  return flags;
}

std::string RenderTraefikService(const GatewayProvision& gateway, std::string_view traefik_image) {
  Lines w;
  WriteTraefik(w, gateway, traefik_image);
  return w.Take();
}

std::string BuildComposeContentWithDefault(const DesiredState& state,
                                           std::string_view default_image,
                                           std::string_view traefik_image) {
  const bool managed = state.db_mode == kDBModeManaged;
  Lines w;
  w.Add(0, "# Generated by keldra — do NOT edit by hand.");
  w.Add(0, "# The controller regenerates this file when the setup wizard changes the");
  w.Add(0, "# database/topology. Host capabilities (pid/ipc/network) live in");
  w.Add(0, "# docker-compose.override.yml, which Compose auto-merges and which this");
  w.Add(0, "# file never overwrites.");
  w.Add(0, "services:");
  WriteApplication(w, state, default_image);
  if (managed) WriteDatabase(w, state);
  if (state.GatewayEnabled()) WriteTraefik(w, *state.gateway, traefik_image);
  if (state.NetBirdEnabled()) WriteNetBird(w, *state.netbird);
  WriteController(w, state, default_image);
  if (managed || state.NetBirdEnabled()) {
    w.Add(0, "volumes:");
    if (managed) w.Add(2, "pgdata:");
    if (state.NetBirdEnabled()) {
      w.Add(2, "keldra-netbird-state:");
      w.Add(4, "external: true");
      w.Add(4, "name: keldra-netbird-state");
    }
  }
  if (state.GatewayEnabled() && !state.gateway->docker_networks.empty()) {
    w.Add(0, "networks:");
    for (const std::string& network : state.gateway->docker_networks) {
      w.Add(2, Value(network) + ":");
      w.Add(4, "external: true");
      w.Add(4, "name: " + Value(network));
    }
  }
  return w.Take();
}

std::string BuildComposeContent(const DesiredState& state, std::string_view traefik_image) {
  return BuildComposeContentWithDefault(state, DefaultImage(), traefik_image);
}

}  // namespace keldra::deploy

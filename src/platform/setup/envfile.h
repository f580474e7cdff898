#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/base/error.h"
#include "lib/base/result.h"
#include "lib/env/env.h"

// The running server's reader and writer of its own .env file: one record for the whole file,
// the file's fixed layout, and the connection text of a PostgreSQL database.
namespace keldra::platform::setup {

// A value that a line-based file cannot hold (a line break or NUL would start a new setting).
inline const Sentinel kErrInvalidValue{"invalid .env value"};

// Every setting of the .env file. Texts are kept as written; nothing is trimmed on reading. The
// six database parts and DBManaged only assemble DBDSN and never appear in the file themselves.
struct ConfigValues {
  std::string JWTSecret;
  std::string RefreshSecret;
  std::string Addr;
  std::string GinMode;
  std::string Debug;
  std::string DBType;
  std::string DBDSN;
  std::string DBHost;
  std::string DBPort;
  std::string DBName;
  std::string DBUser;
  std::string DBPassword;
  std::string DBSSLMode;
  bool DBManaged = false;
  std::string PrometheusEnabled;
  std::string PrometheusAuth;
  std::string PrometheusToken;
  std::string AutoUpdate;
  std::string ReleaseChannel;
  std::string DeployWebhookURL;
  bool DockerHostMetricsCompat = false;
  std::string KeldraHostname;
  std::string KeldraIPv4;
  std::string RaftEnabled;
  std::string RaftClusterID;
  std::string RaftNodeID;
  std::string RaftBindAddr;
  std::string RaftAdvertiseAddr;
  std::string RaftDataDir;
  std::string RaftBootstrap;
  std::string RaftAdvertisePublicURL;
  std::string RaftBridgeEnabled;
  std::string RaftBridgeMode;
  std::string RaftBridgeSharedSecret;
  std::string RaftBridgeRemoteSeeds;
};

// How the file spells one of the record's text members, and what a read gives when neither the
// file nor the environment sets it.
struct FileVariable {
  std::string ConfigValues::*member = nullptr;
  std::string_view name;
  std::string_view read_default;
};

// The variables of the file. The configuration's settings table declares them (app/config builds
// this record from it), so that the file keeps no names or defaults of its own.
struct FileLayout {
  // One per member the file holds, in any order.
  std::vector<FileVariable> variables;
  // The host trees that the Docker host-metrics block points at the host's root.
  std::string_view host_proc;
  std::string_view host_sys;
  std::string_view host_etc;
  std::string_view host_root;

  // The variable that holds `member`; a member the file does not hold has none.
  const FileVariable* Find(std::string ConfigValues::*member) const;
  // Its name and read default; empty for a member the file does not hold.
  std::string_view NameOf(std::string ConfigValues::*member) const;
  std::string_view DefaultOf(std::string ConfigValues::*member) const;
};

// The record's wire form (the `config` member of the setup endpoints), in field order.
nlohmann::ordered_json ToJson(const ConfigValues& values);
// Members missing from the object keep their empty value; a member of the wrong type fails.
Result<ConfigValues> ConfigValuesFromJson(const nlohmann::json& object);

// Sets the member that the file writes as `variable`; a name the file does not hold is an error.
Status SetVariable(const FileLayout& layout, ConfigValues& values, std::string_view variable,
                   std::string value);

// Where the variables come from that the file does not name: the process environment as the
// configuration loader sees it. Nothing when unset.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// Fills in what a record about to be written needs, only where a member is empty.
void ApplySetupDefaults(const FileLayout& layout, ConfigValues& values);

// What the cluster identity defaults are made from, when the cluster layer is switched on.
struct RaftDefaults {
  std::string cluster_id;  // used for an empty cluster id
  std::string node_id;     // used for an empty node id
  std::string bind_addr;   // used for an empty bind address
  std::string data_dir;    // used for an empty data directory
};
void ApplyRaftDefaults(ConfigValues& values, const RaftDefaults& defaults);

// The connection text to write as DB_DSN: for PostgreSQL with a host, a key=value string whose
// every value is quoted as libpq reads it, so that no value can end early or add parameters;
// otherwise DBDSN unchanged.
std::string AssembleDSN(const ConfigValues& values);

// "postgres-managed", "postgres-external" or "sqlite".
std::string DatabaseMode(const ConfigValues& values);

// For a managed PostgreSQL database: the stack's database service and the default parts, and a
// new random password when none is given.
Status finalizeManagedPostgres(ConfigValues& values);

// n random bytes as 2n lowercase hexadecimal digits.
Result<std::string> randomHex(std::size_t n);

// A value as the file holds it: bare when it is plain, else in single quotes with each quote
// inside written the shell's way.
std::string escapeValue(std::string_view value);

// The file as a first write makes it. Refuses a record without token secrets, and any value with a
// line break or NUL (kErrInvalidValue).
Result<std::string> FormatEnvFile(const FileLayout& layout, const ConfigValues& values);

// The one writer of the server's .env file. Read, change and write of one caller run under the
// writer's lock (Update), so that two callers never lose each other's change.
class ConfigWriter {
 public:
  ConfigWriter(std::string path, EnvLookup lookup, FileLayout layout);
  ConfigWriter(const ConfigWriter&) = delete;
  ConfigWriter& operator=(const ConfigWriter&) = delete;

  const std::string& GetConfigPath() const { return path_; }
  const FileLayout& Layout() const { return layout_; }

  // The file's own values, then the environment for variables the file does not name, then the
  // read defaults. A missing file is no error; a file that exists but cannot be read or parsed
  // is, since writing over it would lose its settings.
  Result<ConfigValues> ReadCurrentConfig() const;

  // Writes the record's variables into the file, owner-only, through a temporary file and a
  // rename. Each line of a variable the writer holds is replaced where it stands; every other
  // line (other settings, comments) is kept as it is. Refuses a file that cannot be parsed.
  Status WriteConfigFile(const ConfigValues& values);

  // Reads, lets `change` edit the record (its failure ends the update unwritten) and writes it
  // back, all under the lock. Returns the written record.
  Result<ConfigValues> Update(const std::function<Status(ConfigValues&)>& change);

 private:
  // The file's text and its entries; both empty for a missing file.
  struct FileText {
    std::string text;
    env::Entries entries;
  };
  Result<FileText> ReadFileLocked() const;
  Result<ConfigValues> ReadLocked() const;
  Status WriteLocked(const ConfigValues& values);

  std::string path_;
  EnvLookup lookup_;
  FileLayout layout_;
  mutable std::mutex mu_;
};

}  // namespace keldra::platform::setup

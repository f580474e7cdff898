#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "appbackup/restic.h"
#include "appbackup/server/repo.h"
#include "appbackup/server/service.h"
#include "connectors/registry/entities.h"
#include "lib/base/clock.h"
#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/db/database.h"
#include "lib/db/schema.h"
#include "lib/log/logger.h"
#include "lib/record/field.h"

namespace keldra::connectors::registry {
class Cipher;
class RaftReplicator;
class Repository;
}  // namespace keldra::connectors::registry

// Where the backup repository is kept: a filesystem repository is a setting of this node (its
// own table), an SFTP or S3 repository is shared by the cluster (a connector row, replicated
// with its secrets sealed). A node's own row hides the cluster's for as long as it exists.
namespace keldra::appbackup::server {

// Where the server reaches a filesystem repository inside its container.
inline constexpr std::string_view kContainerRepoPath = "/app/backups";
inline constexpr std::string_view kRepoFingerprint = "appbackup";

// The one row of app_backup_local_repo.
struct LocalRepoEntity {
  std::uint64_t id = 1;
  std::string config;      // the RepoConfig as JSON
  std::string secret_enc;  // the sealed RepoSecrets JSON (the password alone)

  static constexpr std::string_view TableName() { return "app_backup_local_repo"; }
};

constexpr auto Fields(record::Of<LocalRepoEntity>) {
  using record::F;
  return std::tuple{F("id", &LocalRepoEntity::id, record::kKey | record::kNotNull),
                    F("config", &LocalRepoEntity::config),
                    record::ColumnOnly<connectors::registry::SealedColumn>(
                        "secret_enc", &LocalRepoEntity::secret_enc)};
}

db::Table LocalRepoTable();

// The feature's readiness as the dashboard shows it.
struct BackupStatus {
  bool repo_configured = false;
  std::optional<RepoConfig> repo;
  bool controller_ready = false;
  std::string restic_version;
  std::string restic_path;     // the restic that runs
  std::string restic_source;   // why that one: "named", "pinned" or "path"
  std::string restic_reason;   // and in words: a release that could not be fetched, say
  std::string restic_problem;  // why none runs, and what to do about it
  std::string scope;
  std::string suggested_path;
  bool mount_pending = false;
  bool self_mount_required = false;
  std::string mount_hint;
  std::string reason;
};
record::OrderedJson StatusJson(const BackupStatus& s);

struct RepoStoreDeps {
  log::Logger logger;
  db::Database& db;
  connectors::registry::Repository& connectors;
  const connectors::registry::Cipher& cipher;
  // The cluster's replicated writes; the connector table is written here when it is null or off.
  connectors::registry::RaftReplicator* replicator = nullptr;
  std::string data_dir;
  ResticChoice restic;
  bool in_container = false;
  // Whether an outside orchestrator runs the stack (asked each time).
  std::function<bool()> managed_externally;
  std::string host_root;       // HOST_ROOT, for the hint of an unwritable path
  std::string stack_host_dir;  // KELDRA_STACK_HOST_DIR
  // Asks the deployment controller to mount the host directory at /app/backups (an empty path
  // withdraws the request); absent where there is no controller to ask.
  std::function<Status(const std::string& host_path)> request_mount;
  const Clock& clock = SystemClock();
};

class RepoStore final : public RepoSource {
 public:
  explicit RepoStore(RepoStoreDeps deps) : deps_(std::move(deps)) {}

  // The repository in force; kErrNoRepository when there is none.
  Result<RepoRequest> Load(const Context& ctx) override;

  Result<BackupStatus> Save(const Context& ctx, const RepoRequest& req);
  Status Test(const Context& ctx, const RepoRequest& req);
  Status Delete(const Context& ctx);
  BackupStatus Readiness(const Context& ctx);

  // Why jobs cannot run now and whether the missing controller is the cause, for planning.
  std::pair<std::string, bool> Blocker();

  // The repository as the server itself reaches it.
  std::string AppRepoPath(const RepoConfig& config) const;
  std::string ServerPath(const RepoConfig& config) const override { return AppRepoPath(config); }

 private:
  Result<BackupStatus> SaveLocal(const Context& ctx, const RepoRequest& req);
  // The restic a test or save runs, installed first when needed; refused when it could not
  // use the repository requested.
  Result<std::string> ResticFor(const Context& ctx, const RepoRequest& req);
  Result<std::string> Seal(const RepoSecrets& secrets) const;
  bool ManagedExternally() const { return deps_.managed_externally && deps_.managed_externally(); }

  RepoStoreDeps deps_;
};

// The stored configuration and sealed secrets, read back.
Result<RepoRequest> DecodeRepo(std::string_view config, std::string_view sealed,
                               const connectors::registry::Cipher& cipher);

}  // namespace keldra::appbackup::server

/*
 * Stores the settings of the backup repository and reports whether backups can run with them. A
 * filesystem repository lives in a single row of this node's database, any other backend in a
 * connector row found by a fixed fingerprint, and loading prefers the node's row. Saving validates
 * and probes the repository, seals the secrets, writes the row and answers with a fresh readiness
 * report; loading decrypts what saving sealed. The readiness report combines the age of the
 * controller's status file, the restic lookup and the loaded settings, and the first unmet
 * condition becomes its reason.
 */
#include "appbackup/server/store.h"

#include <sys/stat.h>

#include "connectors/registry/cipher.h"
#include "connectors/registry/repository.h"
#include "connectors/registry/service.h"
#include "lib/base/path.h"
#include "lib/base/strings.h"
#include "lib/record/json.h"
#include "lib/record/row.h"

namespace keldra::appbackup::server {

namespace {

using connectors::registry::Connector;

// Compared with the age of the controller's status file, not with anything written in it.
constexpr auto kControllerFresh = std::chrono::hours(24);
constexpr std::string_view kSelfMountHint =
    "this deployment is managed by an external orchestrator, so keldra cannot add the mount "
    "itself — bind-mount the directory into the keldra container at /app/backups";

}  // namespace

// The columns come from the entity itself, the same source the SELECT and the upsert below use, so
// a changed field reaches all three.
db::Table LocalRepoTable() {
  return {.name = std::string(LocalRepoEntity::TableName()),
          .columns = record::Columns<LocalRepoEntity>(),
          .primary_key = record::PrimaryKey<LocalRepoEntity>()};
}

// The repo_configured, controller_ready and restic_installed keys are present in each answer; the
// rest are left out when empty or false, so a reader must take a missing key as that. Whether
// restic is installed is derived from its version: a restic that failed the lookup has none and
// shows as false, with restic_problem saying why.
record::OrderedJson StatusJson(const BackupStatus& s) {
  record::OrderedJson j = record::OrderedJson::object();
  j["repo_configured"] = s.repo_configured;
  if (s.repo) j["repo"] = RepoView(*s.repo);
  j["controller_ready"] = s.controller_ready;
  j["restic_installed"] = !s.restic_version.empty();
  if (!s.restic_version.empty()) j["restic_version"] = s.restic_version;
  if (!s.restic_path.empty()) j["restic_path"] = s.restic_path;
  if (!s.restic_source.empty()) j["restic_source"] = s.restic_source;
  if (!s.restic_reason.empty()) j["restic_reason"] = s.restic_reason;
  if (!s.restic_problem.empty()) j["restic_problem"] = s.restic_problem;
  if (!s.scope.empty()) j["scope"] = s.scope;
  if (!s.suggested_path.empty()) j["suggested_path"] = s.suggested_path;
  if (s.mount_pending) j["mount_pending"] = true;
  if (s.self_mount_required) j["self_mount_required"] = true;
  if (!s.mount_hint.empty()) j["mount_hint"] = s.mount_hint;
  if (!s.reason.empty()) j["reason"] = s.reason;
  return j;
}

// The config is plain JSON and the secrets are JSON under encryption. Parsing and field conversion
// throw, so both are caught and turned into errors that say which half was unreadable.
Result<RepoRequest> DecodeRepo(std::string_view config, std::string_view sealed,
                               const connectors::registry::Cipher& cipher) {
  RepoRequest out;
  try {
    record::FromJson(nlohmann::json::parse(config), out.config);
  } catch (const std::exception& e) {
    return Fail(Wrap("repository config unreadable", Error(e.what())));
  }
  auto opened = cipher.Decrypt(sealed);
  if (!opened) return Fail(Wrap("repository secrets unreadable", opened.error()));
  try {
    record::FromJson(nlohmann::json::parse(*opened), out.secrets);
  } catch (const std::exception& e) {
    return Fail(Wrap("repository secrets unreadable", Error(e.what())));
  }
  return out;
}

Result<RepoRequest> RepoStore::Load(const Context& ctx) {
  // The table is used as a single slot: reading, counting and deleting all address id 1.
  static const std::string select = "SELECT " + record::SelectList<LocalRepoEntity>() +
                                    " FROM app_backup_local_repo WHERE id = 1";
  auto local =
      db::Bound(ctx, deps_.db, [&](db::Session& s) -> Result<std::optional<LocalRepoEntity>> {
        soci::rowset<soci::row> rows = s.Sql().prepare << select;
        // Returns on the first row; an empty result falls through to the empty optional.
        for (const soci::row& r : rows) return std::optional(record::ReadRow<LocalRepoEntity>(r));
        return std::optional<LocalRepoEntity>();
      });
  // A row that cannot be read counts as none.
  if (local && *local) return DecodeRepo((*local)->config, (*local)->secret_enc, deps_.cipher);
  // Reached when this node has no row or the query failed. A local row that was read but cannot be
  // decoded returns its error above and does not fall back to the cluster's repository.
  auto cluster = deps_.connectors.GetByFingerprint(ctx, kRepoFingerprint);
  if (cluster) return DecodeRepo(cluster->Config, cluster->SecretEnc, deps_.cipher);
  return Fail(kErrNoRepository);
}

// Where this process finds the repository, as opposed to what the settings name. With the path
// /srv/backups it gives kContainerRepoPath inside a container and /srv/backups outside; other
// backends give their URL. A blank path is returned as it is.
std::string RepoStore::AppRepoPath(const RepoConfig& config) const {
  if (config.backend != "local") return RepoURL(config);
  if (deps_.in_container && !strings::Trim(config.path).empty()) {
    return std::string(kContainerRepoPath);
  }
  return config.path;
}

// The counterpart of the decryption in DecodeRepo: both sides must agree on the JSON form of the
// secrets.
Result<std::string> RepoStore::Seal(const RepoSecrets& secrets) const {
  auto sealed = deps_.cipher.Encrypt(record::ToJson(secrets).dump());
  if (!sealed) return Fail(sealed.error());
  return *sealed;
}

// Gives the path of a usable restic, installing it if need be, and refuses a repository without
// password when that restic is older than kNoPasswordResticVersion.
Result<std::string> RepoStore::ResticFor(const Context& ctx, const RepoRequest& req) {
  auto restic = EnsureRestic(ctx, deps_.data_dir, deps_.restic);
  if (!restic) return Fail(Wrap("install restic", restic.error()));
  // Refused here rather than by every job: the restic in use could not open it.
  if (req.config.no_password && !VersionAtLeast(restic->version, kNoPasswordResticVersion)) {
    return Failf("{}", NoPasswordRefusal(restic->path, restic->version));
  }
  return restic->path;
}

// Stores no settings, but can install restic on the way.
Status RepoStore::Test(const Context& ctx, const RepoRequest& req) {
  if (auto st = ValidateRepo(req, deps_.host_root); !st) return st;
  // Needed for a filesystem repository too, though its probe does not run restic: this is where a
  // restic too old for a repository without password is refused.
  auto exe = ResticFor(ctx, req);
  if (!exe) return Fail(exe.error());
  if (req.config.backend == "local") {
    std::string dir = AppRepoPath(req.config);
    // In a container whose mount is not there yet there is nothing to probe: the controller
    // adds the directory once the repository is saved.
    if (path::IsDir(dir) || !deps_.in_container) return AssertRepoWritable(dir, deps_.host_root);
    return Ok();
  }
  auto tested = TestRemoteRepo(ctx, *exe, req);
  if (!tested) return Fail(tested.error());
  return Ok();
}

Result<BackupStatus> RepoStore::Save(const Context& ctx, const RepoRequest& req) {
  if (auto st = ValidateRepo(req, deps_.host_root); !st) return Fail(st.error());
  if (req.config.backend == "local") return SaveLocal(ctx, req);
  auto exe = ResticFor(ctx, req);
  if (!exe) return Fail(exe.error());
  // Opening the repository creates it when it is new; an SFTP server's host keys are taken here
  // and stored with the settings.
  auto config = TestRemoteRepo(ctx, *exe, req);
  if (!config) return Fail(config.error());
  auto sealed = Seal(req.secrets);
  if (!sealed) return Fail(sealed.error());
  // Endpoint and config come from what the probe returned, not from the request, so that the host
  // keys taken there are stored.
  Connector row{.Type = std::string(connectors::registry::kTypeAppBackup),
                .Endpoint = RepoURL(*config),
                .SecretEnc = *sealed,
                .Fingerprint = std::string(kRepoFingerprint),
                .Config = record::ToJson(*config).dump(),
                .Enabled = true,
                .Status = std::string(connectors::registry::kStatusOK)};
  // Takes over the id of the existing connector, so that saving again updates that row.
  if (auto existing = deps_.connectors.GetByFingerprint(ctx, kRepoFingerprint)) {
    row.ID = existing->ID;
  }
  // With replication enabled the write is submitted to the replicator; otherwise it goes straight
  // to this node's connectors. Delete makes the same choice.
  Status written = deps_.replicator != nullptr && deps_.replicator->Enabled()
                       ? deps_.replicator->SubmitConnectorUpsert(ctx, row)
                       : deps_.connectors.Upsert(ctx, row);
  if (!written) return Fail(written.error());
  return Readiness(ctx);
}

Result<BackupStatus> RepoStore::SaveLocal(const Context& ctx, const RepoRequest& req) {
  auto exe = ResticFor(ctx, req);
  if (!exe) return Fail(exe.error());
  // Here keldra cannot add the mount itself, so the directory must already be writable at the
  // container's path before anything is stored. The error names both the machine's path and the
  // container's, which is what the operator needs for the bind mount.
  if (deps_.in_container && ManagedExternally()) {
    if (auto st = AssertRepoWritable(std::string(kContainerRepoPath), deps_.host_root); !st) {
      return Fail(
          WrapAs(kErrRepoNotWritable,
                 fmt::format("{} — bind-mount {} into the keldra container at {}",
                             kErrRepoNotWritable.Message(), req.config.path, kContainerRepoPath),
                 st.error()));
    }
  }
  // Only the password belongs to a filesystem repository.
  auto sealed = Seal({.password = req.secrets.password});
  if (!sealed) return Fail(sealed.error());
  LocalRepoEntity row{.config = record::ToJson(req.config).dump(), .secret_enc = *sealed};
  static const std::string sql =
      record::UpsertSQL<LocalRepoEntity>(LocalRepoEntity::TableName(), {"id"}, true, 0);
  auto saved = db::Bound(ctx, deps_.db, [&](db::Session& s) -> Status {
    record::Write(s, sql, row, 0);
    return Ok();
  });
  if (!saved) return Fail(saved.error());
  // Asked for only once the row is stored, and with the machine's path, not the container's. If
  // the request fails the caller gets the error while the settings stay saved.
  if (deps_.request_mount) {
    if (auto st = deps_.request_mount(req.config.path); !st) return Fail(st.error());
  }
  deps_.logger.Info("appbackup: filesystem repository configured", {{"path", req.config.path}});
  return Readiness(ctx);
}

// Removes one layer at a time: if this node has its own row, only that goes, and a cluster
// connector beneath it is what Load finds next. Only without a local row is the connector itself
// deleted.
Status RepoStore::Delete(const Context& ctx) {
  auto removed = db::Bound(ctx, deps_.db, [&](db::Session& s) -> Result<bool> {
    // Counted first because the caller must know whether there was a row: that decides between
    // ending here and going on to the connector.
    long long n = 0;
    s.Sql() << "SELECT COUNT(*) FROM app_backup_local_repo WHERE id = 1", soci::into(n);
    if (n == 0) return false;
    s.Sql() << "DELETE FROM app_backup_local_repo WHERE id = 1";
    return true;
  });
  if (!removed) return Fail(removed.error());
  if (*removed) {
    if (!deps_.request_mount) return Ok();
    // The empty path replaces the directory that SaveLocal asked to have mounted.
    return deps_.request_mount("");
  }
  // The repository itself and its snapshots stay where they are; only the settings go.
  if (deps_.replicator != nullptr && deps_.replicator->Enabled()) {
    return deps_.replicator->SubmitConnectorDelete(ctx, connectors::registry::kTypeAppBackup,
                                                   kRepoFingerprint, false);
  }
  return deps_.connectors.DeleteByFingerprint(ctx, kRepoFingerprint);
}

// Does not fail: whatever is wrong ends up in the fields and, for the first obstacle, in the
// reason.
BackupStatus RepoStore::Readiness(const Context& ctx) {
  BackupStatus s;
  struct stat st {};
  std::string status_file = path::Join(deps_.data_dir, "controller-status.json");
  if (::stat(status_file.c_str(), &st) == 0) {
    auto modified = std::chrono::system_clock::from_time_t(st.st_mtime);
    // A file last written 23 hours ago counts as ready, one of 24 hours or more does not. Without
    // the file the controller is not ready.
    s.controller_ready = deps_.clock.Now() - modified < kControllerFresh;
  }
  bool restic_missing = false;
  if (auto restic = FindRestic(deps_.data_dir, deps_.restic)) {
    s.restic_version = restic->version;
    s.restic_path = restic->path;
    s.restic_source = restic->source;
    s.restic_reason = restic->reason;
  } else {
    s.restic_problem = restic.error().Message();
    // Kept apart from other failures because the reasons below differ: a missing restic is
    // installed on saving, one that cannot run is reported with its error.
    restic_missing = restic.error().Is(kErrResticNotInstalled);
  }
  s.suggested_path = SuggestedBackupPath(deps_.data_dir, deps_.in_container, deps_.stack_host_dir);
  if (deps_.in_container && ManagedExternally()) {
    s.self_mount_required = true;
    s.mount_hint = std::string(kSelfMountHint);
  }
  if (auto repo = Load(ctx)) {
    s.repo_configured = true;
    s.repo = repo->config;
    s.scope = "cluster";
    if (repo->config.backend == "local") {
      s.scope = "node";
      // Checked at the path this process sees, so in a container the mount stays pending until the
      // directory appears there.
      s.mount_pending = !path::IsDir(AppRepoPath(repo->config));
    }
  }
  // The order matters, as only the first match is reported: with a stale controller and no restic,
  // the reason names the controller. An empty reason means that backups can run.
  if (!s.repo_configured) {
    s.reason = "No backup repository configured yet.";
  } else if (s.mount_pending && s.self_mount_required) {
    s.reason = s.mount_hint;
  } else if (s.mount_pending) {
    s.reason =
        "keldra is being recreated with the backup directory mounted; backups can run once it is "
        "back.";
  } else if (!s.controller_ready) {
    s.reason = kErrNoController.Message();
  } else if (restic_missing) {
    s.reason = "restic is not installed yet; saving the repository installs it.";
  } else if (s.restic_version.empty()) {
    s.reason = "restic cannot run: " + s.restic_problem;
  }
  return s;
}

std::pair<std::string, bool> RepoStore::Blocker() {
  BackupStatus s = Readiness(Context::Background());
  // The flag is true only when repository and mount are in place and the controller is what is
  // lacking. A status file two days old gives the controller's message and true; a missing restic
  // with a fresh controller gives its reason and false.
  return {s.reason, s.repo_configured && !s.mount_pending && !s.controller_ready};
}

}  // namespace keldra::appbackup::server

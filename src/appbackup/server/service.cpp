/*
 * Turns requests into queued jobs and answers questions about the restic repository. Enqueue,
 * StopProject and RestoreTo each append a job to the file in the data directory and then store its
 * run; from there the job is followed through Runs, which synchronises the table before listing
 * it. The repository queries get a restic runner from ServerRunner and work under time limits of
 * their own. The mutex mu_ covers the queueing steps, so that jobs are appended one at a time.
 */
#include "appbackup/server/service.h"

#include <algorithm>

#include "appbackup/jobfiles.h"
#include "lib/base/strings.h"
#include "lib/httpclient/host_check.h"
#include "metrics/docker/imageref.h"

namespace keldra::appbackup::server {

namespace {

// Errors are told apart by their text, so the phrases passed in have to match the wording of the
// messages.
bool Contains(const Error& err, std::string_view text) {
  return err.Message().find(text) != std::string::npos;
}

// An empty repository, or one that restic has not created yet, has no snapshots.
bool NoRepositoryYet(const Error& err) {
  return Contains(err, "no snapshot") || Contains(err, "unable to open config");
}

// The password, the S3 secret key and the SSH key come before the config, in exactly this order.
Result<ResolvedRepo> ResolveRequest(const RepoRequest& r) {
  return Resolve(r.secrets.password, r.secrets.s3_secret_key, r.secrets.ssh_private_key, r.config);
}

void NewestFirst(std::vector<Snapshot>& list) {
  // Stable, so snapshots with the same time keep the order in which they were listed.
  std::stable_sort(list.begin(), list.end(),
                   [](const Snapshot& a, const Snapshot& b) { return a.time > b.time; });
}

// Empty lists become null, not []: a backup without paths gives
// {"paths":null,"snapshot_id":"","targets":null}. SyncRuns replaces this text once the job has log
// lines.
std::string QueuedDetail(const std::vector<BackupPath>& paths, const std::string& snapshot_id,
                         const std::vector<ServiceTarget>& targets) {
  record::OrderedJson d = record::OrderedJson::object();
  d["paths"] = paths.empty() ? record::OrderedJson(nullptr)
                             : record::Codec<std::vector<BackupPath>>::Json(paths);
  d["snapshot_id"] = snapshot_id;
  d["targets"] = targets.empty() ? record::OrderedJson(nullptr)
                                 : record::Codec<std::vector<ServiceTarget>>::Json(targets);
  return d.dump();
}

}  // namespace

// A failed lookup and a missing application are different outcomes: the first passes its error on,
// the second is refused as not found. A plan can come back with its block set, so a caller that
// wants to act on it must test that too.
Result<Plan> Service::MakePlanFor(const Context& ctx, std::uint64_t host_id,
                                  const std::string& project) {
  if (host_id == 0) host_id = kLocalHostID;
  auto app = deps_.applications(ctx, host_id, project);
  if (!app) return Fail(app.error());
  if (!*app) {
    return Fail(Refusal(kErrNotFound, fmt::format("application {} not found on host {}",
                                                  strings::Quoted(project), host_id)));
  }
  PlanInputs in{.host_id = host_id, .self_project = deps_.self_project};
  // Without a readiness callback both inputs keep their defaults.
  if (deps_.readiness) std::tie(in.readiness_reason, in.controller_missing) = deps_.readiness();
  return MakePlan(project, **app, in);
}

Result<RunEntity> Service::Enqueue(const Context& ctx, std::uint64_t host_id,
                                   const std::string& project, const std::string& kind,
                                   const std::vector<ServiceTarget>& targets,
                                   const std::string& snapshot_id) {
  // Held from the busy check to the stored run. Otherwise two requests could both find no active
  // run and queue two jobs for one application.
  std::lock_guard lock(mu_);
  // Planned again under the lock: an application that went away since the dialog showed its
  // plan is not queued.
  auto plan = MakePlanFor(ctx, host_id, project);
  if (!plan) return Fail(plan.error());
  if (!plan->block) return Fail(plan->block.error());
  // Uses the plan's host, not the argument: a host of 0 has become the local one there, and runs
  // are stored under that id.
  if (auto st = AssertNotBusy(ctx, deps_.runs, plan->host_id, project); !st) {
    return Fail(st.error());
  }
  auto repo = deps_.repos.Load(ctx);
  if (!repo) return Fail(repo.error());
  auto id = NewJobID();
  if (!id) return Fail(id.error());
  auto resolved = ResolveRequest(*repo);
  if (!resolved) return Fail(resolved.error());
  // One reading of the clock serves both the job's creation and the run's start, so the two agree.
  TimePoint now = deps_.clock.Now();
  Job job{.id = *id,
          .kind = kind,
          .project = project,
          .project_dir = plan->project_dir,
          .compose_files = plan->compose_files,
          .paths = plan->paths,
          .targets = targets,
          .snapshot_id = snapshot_id,
          .repo = *resolved,
          .created_at = now,
          .site = Identity().site,
          .host = Identity().host_name};
  // The job is written before its run. The other way round, a listing in between would find a
  // queued run without a job and fail it.
  if (auto st = AppendJob(deps_.data_dir, job); !st) return Fail(Wrap("queue job", st.error()));
  RunEntity run{.job_id = *id,
                .host_id = plan->host_id,
                .project = project,
                .kind = kind,
                .phase = "queued",
                .message = "queued",
                .detail = QueuedDetail(plan->paths, snapshot_id, targets),
                .started_at = now};
  if (auto st = deps_.runs.Upsert(ctx, run); !st) return Fail(st.error());
  deps_.logger.Info(
      "appbackup: job queued",
      {{"id", *id}, {"kind", kind}, {"project", project}, {"paths", plan->paths.size()}});
  // The row is read back for the id and times set on saving. The job is already queued by now, so
  // a failed read returns the run as built instead of an error.
  auto stored = deps_.runs.GetByJobID(ctx, *id);
  if (stored && *stored) return **stored;
  return run;
}

// Checks the reference and its registry before asking for tags, so that a registry that cannot be
// asked gives a reason and not just an empty list.
Result<std::vector<std::string>> Service::Versions(const Context& ctx, const std::string& image) {
  if (SplitImageRef(image).first.empty()) return Failf("image reference is empty");
  // The registry is whatever host the reference names; its client refuses the address it
  // connects to as well, this says why the list stays empty.
  const std::string registry = metrics::docker::parseImageRef(image).registry;
  // The default registry skips the address check; a host named by the reference itself has to pass
  // it.
  if (auto st = registry == metrics::docker::kDefaultHubRegistry
                    ? Ok()
                    : httpclient::CheckHostAddresses(registry);
      !st) {
    return Fail(
        Refusal(kErrBadRequest, fmt::format("the registry {} cannot be asked: {}",
                                            strings::Quoted(registry), st.error().Message())));
  }
  // Without a tag source the answer is an empty list, not an error.
  if (!deps_.tags) return std::vector<std::string>();
  return deps_.tags(ctx, image);
}

Result<RunEntity> Service::Backup(const Context& ctx, std::uint64_t host_id,
                                  const std::string& project) {
  return Enqueue(ctx, host_id, project, "backup", {}, "");
}

// An empty choice is refused before Enqueue, which takes any target list, since backup and restore
// pass an empty one.
Result<RunEntity> Service::Update(const Context& ctx, std::uint64_t host_id,
                                  const std::string& project,
                                  const std::vector<ServiceTarget>& targets) {
  if (targets.empty()) return Fail(Refusal(kErrBadRequest, "pick at least one service to update"));
  return Enqueue(ctx, host_id, project, "update", targets, "");
}

Result<RunEntity> Service::Restore(const Context& ctx, std::uint64_t host_id,
                                   const std::string& project, const std::string& snapshot_id) {
  // Trim serves only the test for a blank id. CheckSnapshotID and the job get the text as it was
  // given.
  if (strings::Trim(snapshot_id).empty()) {
    return Fail(Refusal(kErrBadRequest, "pick a snapshot to restore"));
  }
  // The job would refuse it anyway; refused here, nothing is queued for it.
  if (auto st = CheckSnapshotID(snapshot_id); !st) {
    return Fail(Refusal(kErrBadRequest, st.error().Message()));
  }
  return Enqueue(ctx, host_id, project, "restore", {}, snapshot_id);
}

// Queues its job without Enqueue, because a stop needs neither a plan nor a repository. It does
// not ask AssertNotBusy either, so it is accepted while another job of the project is active; its
// own run then counts as active for the next Enqueue.
Result<RunEntity> Service::StopProject(const Context& ctx, const std::string& project) {
  auto app = deps_.applications(ctx, kLocalHostID, project);
  if (!app) return Fail(app.error());
  if (!*app) {
    return Fail(Refusal(
        kErrNotFound, fmt::format("application {} is not on this node", strings::Quoted(project))));
  }
  // The project this service itself belongs to is refused, whatever its files look like.
  if (IsSelfProject(project, deps_.self_project)) return Fail(kErrOwnStack);
  auto [dir, files] = ResolveProject(**app);
  if (files.empty()) {
    return Fail(Refusal(kErrBlocked, "this application has no compose file on disk"));
  }
  // A stop needs no repository; the job carries one when there is one.
  ResolvedRepo resolved;
  // Failures to load or resolve are dropped on purpose: the job then carries an empty repository.
  if (auto repo = deps_.repos.Load(ctx)) {
    if (auto r = ResolveRequest(*repo)) {
      resolved = *r;
    }
  }
  // Taken only now, after the lookups, since it has to cover just the append and the saving of the
  // run.
  std::lock_guard lock(mu_);
  auto id = NewJobID();
  if (!id) return Fail(id.error());
  TimePoint now = deps_.clock.Now();
  Job job{.id = *id,
          .kind = "stop",
          .project = project,
          .project_dir = dir,
          .compose_files = files,
          .repo = resolved,
          .created_at = now};
  if (auto st = AppendJob(deps_.data_dir, job); !st) return Fail(st.error());
  RunEntity run{.job_id = *id,
                .host_id = kLocalHostID,
                .project = project,
                .kind = "stop",
                .phase = "queued",
                .message = "queued",
                .started_at = now};
  if (auto st = deps_.runs.Upsert(ctx, run); !st) return Fail(st.error());
  return run;
}

// Called once a restore_to run has been saved as succeeded. Later listings do not bring that run
// up again, so the record is made with a background context that does not end with the request.
void Service::RecordMove(const RunEntity& run) {
  Context ctx = Context::Background();
  std::optional<Snapshot> snapshot;
  // The snapshot only adds detail: when the catalog cannot be read or lacks the id, the move is
  // recorded without it.
  if (auto catalog = Catalog(ctx)) {
    if (auto found = FindInCatalog(*catalog, run.snapshot_id)) snapshot = *found;
  }
  ThisNode node = Identity();
  if (auto st = moves_.Record(ctx, MoveFromRun(run, snapshot, node)); !st) {
    deps_.logger.Warn("appbackup: recording the move failed",
                      {{"project", run.project}, {"error", st.error()}});
  }
}

// Each listing first synchronises the active runs of all hosts and projects, not just those asked
// for. A failure there is logged, and the rows are listed as last stored.
Result<std::vector<RunEntity>> Service::Runs(const Context& ctx, std::uint64_t host_id,
                                             const std::string& project, int limit) {
  auto synced = SyncRuns(ctx, deps_.runs, deps_.data_dir, [&](const RunEntity& run) {
    // RecordMove asks the repository for its catalog, so a listing that sees such a restore finish
    // takes that much longer.
    if (run.kind == "restore_to") RecordMove(run);
  });
  if (!synced) {
    deps_.logger.Warn("appbackup: syncing run status failed", {{"error", synced.error()}});
  } else {
    for (const auto& w : synced->warnings) {
      deps_.logger.Warn("appbackup: persisting run status failed", {{"error", w}});
    }
  }
  return deps_.runs.ListByProject(ctx, host_id == 0 ? kLocalHostID : host_id, project, limit);
}

// Prepares restic for use by the server itself: load the settings, find the binary, then resolve
// the secrets. Every repository query below starts here and passes its errors on.
Result<Runner> Service::ServerRunner(const Context& ctx) {
  auto repo = deps_.repos.Load(ctx);
  if (!repo) return Fail(repo.error());
  auto exe = EnsureBinary(ctx, deps_.data_dir, deps_.restic);
  // Without a restic to run there is nothing to ask the repository: the administrator installs
  // or names one first.
  if (!exe) {
    return Fail(WrapAs(kErrBlocked, "install restic: " + exe.error().Message(), exe.error()));
  }
  // A copy, because only the server's own calls use the translated path of a local repository;
  // queued jobs are given the path as stored.
  RepoRequest here = *repo;
  if (here.config.backend == "local") here.config.path = deps_.repos.ServerPath(here.config);
  auto resolved = ResolveRequest(here);
  if (!resolved) return Fail(resolved.error());
  return Runner(*exe, *resolved, repo->config.port);
}

Result<std::vector<Snapshot>> Service::Snapshots(const Context& ctx, const std::string& project) {
  auto runner = ServerRunner(ctx);
  if (!runner) return Fail(runner.error());
  // cancel is held to the end of the function, so the limit covers the call below.
  auto [bounded, cancel] = WithTimeout(ctx, kListLimit);
  // The tag filter limits the list to this project.
  auto list = runner->Snapshots(bounded, {"project=" + project});
  if (!list) {
    if (NoRepositoryYet(list.error())) return std::vector<Snapshot>{};
    return Fail(list.error());
  }
  NewestFirst(*list);
  return list;
}

Result<RepoStats> Service::Stats(const Context& ctx) {
  auto runner = ServerRunner(ctx);
  if (!runner) return Fail(runner.error());
  auto [bounded, cancel] = WithTimeout(ctx, kStatsLimit);
  auto stats = runner->Stats(bounded);
  // A repository that does not exist yet counts as zero usage. The phrases differ from those in
  // NoRepositoryYet, so "no snapshot" is still an error here.
  if (!stats && (Contains(stats.error(), "unable to open config") ||
                 Contains(stats.error(), "does not exist"))) {
    return RepoStats{};
  }
  return stats;
}

Status Service::DeleteSnapshot(const Context& ctx, const std::string& snapshot_id) {
  // Checked first, so a malformed id is refused as a bad request before the settings are loaded or
  // restic is looked up.
  if (auto st = CheckSnapshotID(snapshot_id); !st) {
    return Fail(Refusal(kErrBadRequest, st.error().Message()));
  }
  auto runner = ServerRunner(ctx);
  if (!runner) return Fail(runner.error());
  auto [bounded, cancel] = WithTimeout(ctx, kForgetLimit);
  return runner->Forget(bounded, snapshot_id);
}

// Works like Snapshots but without a tag filter, so it lists the snapshots of all projects in the
// repository. RecordMove and CheckRestoreTo look up their ids in it.
Result<std::vector<Snapshot>> Service::Catalog(const Context& ctx) {
  auto runner = ServerRunner(ctx);
  if (!runner) return Fail(runner.error());
  auto [bounded, cancel] = WithTimeout(ctx, kCatalogLimit);
  auto list = runner->Snapshots(bounded, {});
  if (!list) {
    if (NoRepositoryYet(list.error())) return std::vector<Snapshot>{};
    return Fail(list.error());
  }
  NewestFirst(*list);
  return list;
}

// Fills only the two names, each left empty when its callback is not set. Node adds the rest for
// the restore check.
ThisNode Service::Identity() const {
  return {.site = deps_.site ? deps_.site() : "",
          .host_name = deps_.host_name ? deps_.host_name() : ""};
}

ThisNode Service::Node(const Context& ctx, const std::string& project) {
  ThisNode node = Identity();
  node.self_project = deps_.self_project;
  node.host_root = deps_.host_root;
  if (deps_.readiness) node.readiness_reason = deps_.readiness().first;
  // A failed lookup leaves app_exists at its default, and an application without containers does
  // not count as existing.
  if (auto app = deps_.applications(ctx, kLocalHostID, project); app && *app) {
    node.app_exists = !(*app)->Containers.empty();
  }
  if (deps_.volume_root) {
    // Only a failure is copied. RestoreTo asks for the path again when it needs it.
    if (auto root = deps_.volume_root(ctx); !root) node.volume_root = Fail(root.error());
  } else {
    node.volume_root = Failf("no Docker daemon");
  }
  return node;
}

// Looks the trimmed id up in the whole catalog, since the snapshot may come from another node, and
// then judges it against this one. Nothing is queued, so it can be called for a preview.
Result<RestoreToCheck> Service::CheckRestoreTo(const Context& ctx, const std::string& snapshot_id) {
  std::string id(strings::Trim(snapshot_id));
  if (id.empty()) return Fail(Refusal(kErrBadRequest, "pick a snapshot to restore"));
  auto catalog = Catalog(ctx);
  if (!catalog) return Fail(catalog.error());
  auto snapshot = FindInCatalog(*catalog, id);
  if (!snapshot) return Fail(Refusal(kErrNotFound, snapshot.error().Message()));
  // The manifest's project is preferred to the snapshot's own field, which serves only when there
  // is no manifest.
  std::string project = snapshot->manifest ? snapshot->manifest->project : snapshot->project;
  return CheckSnapshotHere(*snapshot, Node(ctx, project));
}

Result<RunEntity> Service::RestoreTo(const Context& ctx, const std::string& snapshot_id) {
  // The check is run again here, because the node may have changed since the client last asked.
  // All its problems are joined into one refusal.
  auto check = CheckRestoreTo(ctx, snapshot_id);
  if (!check) return Fail(check.error());
  if (!check->ready) return Fail(Refusal(kErrBlocked, strings::Join(check->problems, "; ")));
  // Refers into check, which therefore has to live until the run is returned.
  const Snapshot& snapshot = *check->snapshot;
  auto volume_root = deps_.volume_root(ctx);
  if (!volume_root) return Fail(volume_root.error());
  auto repo = deps_.repos.Load(ctx);
  if (!repo) return Fail(repo.error());
  // Taken after the repository and volume lookups, so that slow calls do not hold up other
  // requests. The busy check must come after it, together with the append and the save.
  std::lock_guard lock(mu_);
  const std::string& project = snapshot.manifest->project;
  if (auto st = AssertNotBusy(ctx, deps_.runs, kLocalHostID, project); !st) {
    return Fail(st.error());
  }
  auto id = NewJobID();
  if (!id) return Fail(id.error());
  auto resolved = ResolveRequest(*repo);
  if (!resolved) return Fail(resolved.error());
  ThisNode node = Identity();
  // Job and run are built together from the same id and time. They are then stored in the same
  // order as in Enqueue, job first.
  auto built = BuildRestoreToJob(snapshot, *id, *resolved, deps_.clock.Now(), node, *volume_root);
  if (auto st = AppendJob(deps_.data_dir, built.job); !st) {
    return Fail(Wrap("queue job", st.error()));
  }
  if (auto st = deps_.runs.Upsert(ctx, built.run); !st) return Fail(st.error());
  deps_.logger.Info("appbackup: restore on this node queued",
                    {{"project", project},
                     {"snapshot", snapshot.id.substr(0, 8)},
                     {"from", snapshot.manifest->host}});
  return built.run;
}

}  // namespace keldra::appbackup::server

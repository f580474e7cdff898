/*
 * Takes a snapshot made on one node to a queued restore job on this one, and keeps the log of
 * restores that succeeded. The id is looked up in the catalog, the snapshot is checked against
 * this node's state, and the job builder then reads the manifest whose presence the check has
 * established. The log is one JSON array in a configuration value: it is read whole, changed in
 * memory and written back whole.
 */
#include "appbackup/server/moves.h"

#include <sys/stat.h>

#include <algorithm>

#include "appbackup/executor.h"
#include "appbackup/hostpaths.h"
#include "appbackup/server/plan.h"
#include "lib/base/path.h"
#include "lib/base/strings.h"

namespace keldra::appbackup::server {

namespace {

// Gives the whole array or nothing: blank text, malformed JSON, a value that is not an array, or
// an exception at one entry yields an empty list, even if earlier entries had converted.
std::vector<AppMove> ParseMoves(std::string_view text) {
  std::vector<AppMove> out;
  if (strings::Trim(text).empty()) return out;
  try {
    auto j = nlohmann::json::parse(text);
    if (!j.is_array()) return {};
    for (const auto& e : j) {
      AppMove m;
      record::FromJson(e, m);
      out.push_back(std::move(m));
    }
  } catch (const std::exception&) {
    return {};
  }
  return out;
}

// The sort is stable, so moves with equal times keep their stored order, in which Record puts the
// later recorded one first.
void NewestFirst(std::vector<AppMove>& moves) {
  std::stable_sort(moves.begin(), moves.end(),
                   [](const AppMove& a, const AppMove& b) { return a.at > b.at; });
}

}  // namespace

Result<std::vector<AppMove>> MoveLog::List(const Context& ctx) const {
  if (value_ == nullptr) return std::vector<AppMove>{};
  auto text = value_->Get(ctx);
  // A failed read must not look like an empty log, or Record would overwrite the stored moves with
  // a single entry.
  if (!text) return Fail(text.error());
  auto moves = ParseMoves(*text);
  NewestFirst(moves);
  return moves;
}

Status MoveLog::Record(const Context& ctx, const AppMove& move) {
  if (value_ == nullptr) return Ok();
  // Held from read to write; otherwise two callers could start from the same list and the second
  // Set would drop the first one's move. List takes no lock, so calling it here cannot deadlock.
  std::lock_guard lock(mu_);
  auto moves = List(ctx);
  if (!moves) return Fail(moves.error());
  moves->insert(moves->begin(), move);
  if (moves->size() > kMaxMoves) moves->resize(kMaxMoves);
  record::OrderedJson list = record::OrderedJson::array();
  for (const AppMove& m : *moves) list.push_back(record::ToJson(m));
  return value_->Set(ctx, list.dump());
}

Result<Snapshot> FindInCatalog(const std::vector<Snapshot>& catalog, const std::string& id) {
  for (const Snapshot& s : catalog) {
    // Each string starts with the empty one, so without the guard an empty id would match the
    // first snapshot.
    if (s.id == id || s.short_id == id || (!id.empty() && s.id.starts_with(id))) return s;
  }
  return Failf("snapshot {} not found in the repository", id);
}

RestoreToCheck CheckSnapshotHere(const Snapshot& snapshot, const ThisNode& node) {
  RestoreToCheck check;
  check.snapshot = snapshot;
  if (!snapshot.manifest) {
    check.problems.push_back(
        "this snapshot predates restoring on another node (it records no manifest) — restore it "
        "on the node it came from");
    return check;
  }
  const Manifest& m = *snapshot.manifest;
  if (IsSelfProject(m.project, node.self_project)) {
    check.problems.push_back("keldra's own stack cannot be restored this way");
  }
  // Informational, adds no problem. A manifest without a site matches on host name alone; one
  // without a host never matches.
  check.same =
      !m.host.empty() && m.host == node.host_name && (m.site.empty() || m.site == node.site);
  if (!node.readiness_reason.empty()) check.problems.push_back(node.readiness_reason);
  if (node.app_exists) {
    check.problems.push_back(
        fmt::format("an application named {} already exists on this node", m.project));
  }
  for (std::string& problem :
       RestoreDestinationProblems(m.project_dir, m.compose_files, m.paths, node.host_root)) {
    check.problems.push_back(std::move(problem));
  }
  if (!node.volume_root) {
    check.problems.push_back("cannot reach this node's Docker daemon: " +
                             node.volume_root.error().Message());
  }
  check.ready = check.problems.empty();
  return check;
}

std::vector<BackupPath> ConvertLocations(const std::vector<BackupPath>& paths) {
  std::vector<BackupPath> out;
  for (const BackupPath& p : paths) {
    if (p.kind != "volume") {
      out.push_back(p);
      continue;
    }
    // For photos_db, the old data directory moves from source to restore_from and source becomes
    // empty.
    out.push_back({.kind = "volume",
                   .name = p.name,
                   .source = "",
                   .restore_from = p.source,
                   .services = p.services,
                   .size = 0});
  }
  return out;
}

RestoreToJob BuildRestoreToJob(const Snapshot& snapshot, const std::string& job_id,
                               const ResolvedRepo& repo, TimePoint now, const ThisNode& node,
                               const std::string& volume_root) {
  // Precondition: the manifest is set, since this dereference is unchecked.
  const Manifest& m = *snapshot.manifest;
  RestoreToJob out;
  out.job = {.id = job_id,
             .kind = "restore_to",
             .project = m.project,
             .project_dir = m.project_dir,
             .compose_files = m.compose_files,
             .paths = ConvertLocations(m.paths),
             .snapshot_id = snapshot.id,
             .repo = repo,
             .created_at = now,
             .site = node.site,
             .host = node.host_name,
             .extra_mounts = {volume_root}};
  record::OrderedJson detail = record::OrderedJson::object();
  detail["from_host"] = m.host;
  detail["from_site"] = m.site;
  // Takes the converted paths, so out.job must be filled first.
  detail["paths"] = record::Codec<std::vector<BackupPath>>::Json(out.job.paths);
  detail["snapshot_id"] = snapshot.id;
  out.run = {.job_id = job_id,
             .host_id = kLocalHostID,
             .project = m.project,
             .kind = "restore_to",
             .phase = "queued",
             .snapshot_id = snapshot.id,
             .message = "queued",
             .detail = detail.dump(),
             .started_at = now};
  return out;
}

AppMove MoveFromRun(const RunEntity& run, const std::optional<Snapshot>& snapshot,
                    const ThisNode& node) {
  // The time is the run's finish, so the run must have ended; without a manifest the origin stays
  // empty.
  AppMove move{.project = run.project,
               .to_site = node.site,
               .to_host = node.host_name,
               .snapshot_id = run.snapshot_id,
               .at = run.finished_at};
  if (snapshot && snapshot->manifest) {
    move.from_site = snapshot->manifest->site;
    move.from_host = snapshot->manifest->host;
  }
  return move;
}

}  // namespace keldra::appbackup::server

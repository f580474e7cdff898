/*
 * Stores the runs of backup jobs in SQL and brings them up to date from the job files. A run
 * enters through Upsert as "queued"; SyncRuns later loads the active rows, merges each with its
 * job's status and saves it through the same Upsert. The job id ties the row, the queue entry and
 * the status together. AssertNotBusy looks only at the table, so its answer is as fresh as the
 * last SyncRuns.
 */
#include "appbackup/server/runs.h"

#include <set>

#include "appbackup/jobfiles.h"
#include "lib/base/strings.h"
#include "lib/record/row.h"

namespace keldra::appbackup::server {

namespace {

using db::Session;

constexpr int kDefaultLimit = 50;
constexpr int kMaxLimit = 200;

// The fold chains the binds onto the statement from the left: with two of them it is ((prepare <<
// sql), use1), use2, and with none just the prepared statement. soci::use refers to the caller's
// variable, which must therefore outlive the call.
template <typename... Uses>
std::vector<RunEntity> Query(Session& s, const std::string& sql, Uses... uses) {
  soci::rowset<soci::row> rows = ((s.Sql().prepare << sql), ..., uses);
  std::vector<RunEntity> out;
  for (const soci::row& r : rows) out.push_back(record::ReadRow<RunEntity>(r));
  return out;
}

class SqlRunRepository final : public RunRepository {
 public:
  SqlRunRepository(db::Database& db, const Clock& clock) : db_(db), clock_(clock) {}

  Status Upsert(const Context& ctx, const RunEntity& run) override {
    RunEntity row = run;
    // The row is found by job_id, not by id, so the id a loaded run brings along is dropped and
    // the table numbers new rows itself.
    row.id = 0;
    TimePoint now = clock_.Now();
    // Only a run without a birth time gets one. The column is insert-only, so saving over an
    // existing row leaves its first value alone.
    if (row.created_at == TimePoint{}) row.created_at = now;
    row.updated_at = now;
    static const std::string sql = record::UpsertSQL<RunEntity>(RunEntity::TableName(), {"job_id"});
    return db::Bound(ctx, db_, [&](Session& s) -> Status {
      record::Write(s, sql, row, record::kAutoIncrement);
      return Ok();
    });
  }

  Result<std::vector<RunEntity>> ListByProject(const Context& ctx, std::uint64_t host_id,
                                               const std::string& project, int limit) override {
    // An out-of-range limit falls back to the default and is not clamped: 200 gives 200, but 500,
    // 0 and -1 all give 50.
    long long n = limit >= 1 && limit <= kMaxLimit ? limit : kDefaultLimit;
    long long host = static_cast<long long>(host_id);
    static const std::string select = "SELECT " + record::SelectList<RunEntity>() +
                                      " FROM app_backup_runs WHERE project = :project";
    // The id settles the order of runs that started at the same time, so the cut made by LIMIT
    // falls in a definite place.
    static const std::string order = " ORDER BY started_at DESC, id DESC LIMIT :n";
    static const std::string any_host = select + order;
    static const std::string one_host = select + " AND host_id = :host" + order;
    return db::Bound(ctx, db_, [&](Session& s) -> Result<std::vector<RunEntity>> {
      if (host_id == 0) return Query(s, any_host, soci::use(project, "project"), soci::use(n, "n"));
      return Query(s, one_host, soci::use(project, "project"), soci::use(host, "host"),
                   soci::use(n, "n"));
    });
  }

  Result<std::vector<RunEntity>> ListActive(const Context& ctx) override {
    // The two phases must stay the same as those in RunEntity::Active(). A run in some other phase
    // is neither synchronised nor counted as busy.
    static const std::string sql = "SELECT " + record::SelectList<RunEntity>() +
                                   " FROM app_backup_runs WHERE phase IN ('queued', 'running')"
                                   " ORDER BY started_at ASC, id ASC";
    return db::Bound(ctx, db_,
                     [&](Session& s) -> Result<std::vector<RunEntity>> { return Query(s, sql); });
  }

  Result<std::optional<RunEntity>> GetByJobID(const Context& ctx,
                                              const std::string& job_id) override {
    static const std::string sql =
        "SELECT " + record::SelectList<RunEntity>() + " FROM app_backup_runs WHERE job_id = :id";
    return db::Bound(ctx, db_, [&](Session& s) -> Result<std::optional<RunEntity>> {
      auto rows = Query(s, sql, soci::use(job_id, "id"));
      // The unique index on job_id allows one row at most, so the front row is the whole answer.
      if (rows.empty()) return std::optional<RunEntity>();
      return std::optional<RunEntity>(std::move(rows.front()));
    });
  }

 private:
  db::Database& db_;
  const Clock& clock_;
};

}  // namespace

// The unique index on job_id is what Upsert's conflict on that column rests on; without it a
// second save of a job could not be matched to its first row.
db::Table RunsTable() {
  return {
      .name = std::string(RunEntity::TableName()),
      .columns = record::Columns<RunEntity>(),
      .primary_key = record::PrimaryKey<RunEntity>(),
      .indexes = {{.name = "idx_app_backup_runs_job_id", .columns = {"job_id"}, .unique = true},
                  {.name = "idx_app_backup_runs_host_id", .columns = {"host_id"}},
                  {.name = "idx_app_backup_runs_project", .columns = {"project"}}},
  };
}

std::unique_ptr<RunRepository> NewRunRepository(db::Database& db, const Clock& clock) {
  return std::make_unique<SqlRunRepository>(db, clock);
}

Status AssertNotBusy(const Context& ctx, RunRepository& runs, std::uint64_t host_id,
                     const std::string& project) {
  // The check and the later insert of a run are separate steps, so a caller has to hold its own
  // lock across both, or two requests could each find the project free.
  auto active = runs.ListActive(ctx);
  if (!active) return Fail(active.error());
  for (const RunEntity& r : *active) {
    if (r.project == project && r.host_id == host_id) return Fail(kErrJobBusy);
  }
  return Ok();
}

Result<SyncOutcome> SyncRuns(const Context& ctx, RunRepository& runs, const std::string& data_dir,
                             const std::function<void(const RunEntity&)>& on_succeeded) {
  SyncOutcome outcome;
  auto status = ReadStatus(data_dir);
  // An unreadable status file ends the synchronisation before a row is touched, whereas an
  // unreadable queue is tolerated below.
  if (!status) return Fail(status.error());
  auto queue = ReadJobs(data_dir);
  auto active = runs.ListActive(ctx);
  if (!active) return Fail(active.error());
  // The jobs still in the queue; unknown when the queue cannot be read, and then no run is
  // failed for lack of its job.
  std::optional<std::set<std::string>> queued;
  if (queue) {
    queued.emplace();
    // A queue that was read but holds no file leaves the set empty yet known, so each queued run
    // without a status is then failed.
    if (*queue) {
      for (const Job& j : (*queue)->jobs) queued->insert(j.id);
    }
  }
  for (RunEntity run : *active) {
    const std::string before = run.phase;
    const JobStatus* st = nullptr;
    if (*status) {
      auto it = (*status)->statuses.find(run.job_id);
      if (it != (*status)->statuses.end()) st = &it->second;
    }
    if (st != nullptr) {
      run.phase = st->phase;
      // Step "backup" and message "snapshotting 3 locations" become "backup snapshotting 3
      // locations"; Trim removes the joining space when either part is empty.
      run.message = std::string(strings::Trim(st->step + " " + st->message));
      run.error = st->error;
      // Snapshot, finish time and log replace the row's values only once the status has them, so
      // an early status does not wipe what the run was saved with.
      if (!st->snapshot_id.empty()) run.snapshot_id = st->snapshot_id;
      if (st->finished_at != TimePoint{}) run.finished_at = st->finished_at;
      // From the first log line on, the details stored at queueing give way to a JSON array of the
      // lines.
      if (!st->log.empty()) run.detail = nlohmann::json(st->log).dump();
    } else if (run.phase == "queued" && queued && !queued->contains(run.job_id)) {
      run.phase = "failed";
      run.error = "the job left the queue without being run";
      run.message = "failed";
      run.finished_at = std::chrono::system_clock::now();
    } else {
      // Reached by a running run without a status, and by a queued one that still has its job or
      // whose queue is unknown. The row stays as it is.
      continue;
    }
    if (auto saved = runs.Upsert(ctx, run); !saved) {
      // One failed save does not stop the others. The row keeps its active phase, so the next call
      // tries it again.
      outcome.warnings.push_back(run.job_id + ": " + saved.error().Message());
      continue;
    }
    // Told only after the save: a run that could not be stored is not announced, and a stored one
    // is no longer active, so later calls do not load it again.
    if (run.phase == "succeeded" && before != "succeeded" && on_succeeded) on_succeeded(run);
  }
  return outcome;
}

}  // namespace keldra::appbackup::server

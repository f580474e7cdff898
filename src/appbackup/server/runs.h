#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "appbackup/records.h"
#include "lib/base/clock.h"
#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/db/database.h"
#include "lib/db/schema.h"
#include "lib/record/codec.h"
#include "lib/record/field.h"

// The runs through which clients follow a queued job: one row per job, written "queued" when
// the job is appended to the queue and brought up to date from the controller's status file
// whenever runs are listed (the server has no task of its own that watches the jobs).
namespace keldra::appbackup::server {

inline constexpr Sentinel kErrJobBusy("another job is already running for this application");

// A job's finish time: a column like any time, and in JSON the files' zero time while unset.
struct RunTime : record::Codec<TimePoint> {
  static record::OrderedJson Json(TimePoint t) { return FileTime::Json(t); }
  static void Append(std::string& out, TimePoint t) { FileTime::Append(out, t); }
  template <typename J>
  static void Get(const J& j, TimePoint& out, std::string_view key) {
    FileTime::Get(j, out, key);
  }
  static bool Empty(TimePoint) { return false; }
};

struct RunEntity {
  std::uint64_t id = 0;
  std::string job_id;
  std::uint64_t host_id = 0;
  std::string project;
  std::string kind;   // "backup", "update", "restore", "stop", "restore_to"
  std::string phase;  // "queued", "running", "succeeded", "failed"
  std::string snapshot_id;
  std::string message;
  std::string error;
  // The job's details as JSON (its paths, snapshot and targets), then the controller's log
  // lines once there are any; never shown in the run's JSON.
  std::string detail;
  TimePoint started_at{};
  TimePoint finished_at{};
  TimePoint created_at{};
  TimePoint updated_at{};

  static constexpr std::string_view TableName() { return "app_backup_runs"; }
  bool Active() const { return phase == "queued" || phase == "running"; }
};

constexpr auto Fields(record::Of<RunEntity>) {
  using record::F;
  using record::kOmitEmpty;
  return std::tuple{
      F("id", &RunEntity::id, record::kKey | record::kNotNull | record::kAutoIncrement),
      F("job_id", &RunEntity::job_id, record::kNotNull),
      F("host_id", &RunEntity::host_id),
      F("project", &RunEntity::project),
      F("kind", &RunEntity::kind),
      F("phase", &RunEntity::phase),
      F("snapshot_id", &RunEntity::snapshot_id, kOmitEmpty),
      F("message", &RunEntity::message, kOmitEmpty),
      F("error", &RunEntity::error, kOmitEmpty),
      record::ColumnOnly("detail", &RunEntity::detail),
      F("started_at", &RunEntity::started_at),
      F<RunTime>("finished_at", &RunEntity::finished_at),
      F("created_at", &RunEntity::created_at, record::kInsertOnly),
      F("updated_at", &RunEntity::updated_at)};
}

db::Table RunsTable();

class RunRepository {
 public:
  virtual ~RunRepository() = default;
  // Inserts the run, or saves it over the row of its job (keeping that row's id and birth).
  virtual Status Upsert(const Context& ctx, const RunEntity& run) = 0;
  // The project's runs (of that host unless it is 0), newest first; at most `limit` when it
  // lies between 1 and 200, else 50.
  virtual Result<std::vector<RunEntity>> ListByProject(const Context& ctx, std::uint64_t host_id,
                                                       const std::string& project, int limit) = 0;
  // Queued and running runs, oldest first.
  virtual Result<std::vector<RunEntity>> ListActive(const Context& ctx) = 0;
  // None (and no error) when there is no run of that job.
  virtual Result<std::optional<RunEntity>> GetByJobID(const Context& ctx,
                                                      const std::string& job_id) = 0;
};

std::unique_ptr<RunRepository> NewRunRepository(db::Database& db, const Clock& clock);

// Fails with kErrJobBusy while a run of that host and project is queued or running (a job that
// has ended counts until its status has been synchronised).
Status AssertNotBusy(const Context& ctx, RunRepository& runs, std::uint64_t host_id,
                     const std::string& project);

// Brings the active runs up to date from the controller's status file in the data directory.
// A queued run whose job has left the queue without a status (dropped after the queue's keep
// time, or the queue file gone) can never run: it is failed. `on_succeeded` is told of each
// run that turns succeeded here.
struct SyncOutcome {
  std::vector<std::string> warnings;  // runs whose row could not be saved
};
Result<SyncOutcome> SyncRuns(const Context& ctx, RunRepository& runs, const std::string& data_dir,
                             const std::function<void(const RunEntity&)>& on_succeeded = {});

}  // namespace keldra::appbackup::server

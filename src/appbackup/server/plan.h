#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "appbackup/records.h"
#include "lib/base/result.h"
#include "lib/record/field.h"
#include "metrics/docker/applications.h"

// Planning a backup: what an application of the Docker view would hand a job (its compose
// project and files, the host directories and volumes that hold its data, its services and
// images, the size of its data) and whether the system may act on it at all. The same plan is
// shown to the administrator before anything is queued.
namespace keldra::appbackup::server {

// The host id of this node's own host.
inline constexpr std::uint64_t kLocalHostID = 1;

// Why a plan is blocked, where callers tell the reasons apart (the endpoints answer these as
// conflicts).
inline constexpr Sentinel kErrOtherNode(
    "this application runs on another node; open that node's dashboard to act on it");
inline constexpr Sentinel kErrOwnStack(
    "keldra cannot back up its own stack: the job would have to stop the containers running it");
inline constexpr Sentinel kErrNoController(
    "this deployment has no controller sidecar, so it cannot stop containers or write files on "
    "the host");
// Refusals that are no conflict: what the request asks for does not exist (answered 404), or
// the request itself cannot be acted on (400). Their messages are the reasons shown.
inline constexpr Sentinel kErrNotFound("not found");
inline constexpr Sentinel kErrBadRequest("bad request");
// Any other reason why nothing can be done for the application now (it groups several projects,
// has no compose file, the repository or its mount is not there yet): a conflict to resolve.
inline constexpr Sentinel kErrBlocked("the application cannot be acted on now");

// A refusal of the given kind whose message is the reason alone.
Error Refusal(const Sentinel& kind, std::string reason);

struct ServiceState {
  std::string service;
  std::string image;
  std::string repo;
  std::string tag;
  std::vector<std::string> containers;  // names without the leading "/", sorted
  bool update_available = false;
};

constexpr auto Fields(record::Of<ServiceState>) {
  using record::F;
  return std::tuple{F("service", &ServiceState::service),
                    F("image", &ServiceState::image),
                    F("repo", &ServiceState::repo),
                    F("tag", &ServiceState::tag),
                    F("containers", &ServiceState::containers),
                    F("update_available", &ServiceState::update_available)};
}

struct Plan {
  std::string project;
  std::uint64_t host_id = 0;
  bool local = false;
  std::vector<std::string> compose_files;  // sorted
  std::string project_dir;
  std::vector<BackupPath> paths;
  std::vector<ServiceState> services;
  std::int64_t total_size = 0;
  std::string blocked;  // why the system will not act on the application now
  // The error that blocks it (one of the sentinels above, or one whose text is `blocked`);
  // never serialised.
  Status block = Ok();
};

constexpr auto Fields(record::Of<Plan>) {
  using record::F;
  using Strings = NullableList<record::Codec<std::string>>;
  return std::tuple{F("project", &Plan::project),
                    F("host_id", &Plan::host_id),
                    F("local", &Plan::local),
                    F<Strings>("compose_files", &Plan::compose_files),
                    F("project_dir", &Plan::project_dir),
                    F<NullableList<record::Codec<BackupPath>>>("paths", &Plan::paths),
                    F<NullableList<record::Codec<ServiceState>>>("services", &Plan::services),
                    F("total_size", &Plan::total_size),
                    F("blocked", &Plan::blocked, record::kOmitEmpty)};
}

using Application = metrics::docker::DockerApplication;

// The project's working directory and its compose files (sorted, without duplicates).
std::pair<std::string, std::vector<std::string>> ResolveProject(const Application& app);
// The data locations: mounts worth backing up, one per host path, nested paths folded into the
// outer one.
std::vector<BackupPath> ResolvePaths(const Application& app);
std::vector<ServiceState> ResolveServices(const Application& app);
// An image reference's repository and tag ("latest" when it names none, empty after a digest).
std::pair<std::string, std::string> SplitImageRef(std::string_view ref);
// False for tmpfs, relative or empty sources and the host's system files and directories.
bool KeepMount(const metrics::docker::DockerMount& mount);
// The program's own stack (`self_project`, compared without regard to case) is never planned:
// stopping it would stop the server running the job.
bool IsSelfProject(std::string_view project, std::string_view self_project);

// What planning needs besides the application.
struct PlanInputs {
  std::uint64_t host_id = 0;  // 0: this node's host
  std::string self_project;   // the own stack's compose project
  // Why jobs cannot run now (the repository, the controller, restic), empty when they can;
  // `controller_missing` tells that the reason is the controller's.
  std::string readiness_reason;
  bool controller_missing = false;
};

// The plan of an application of the Docker view; a blocked plan is a result, not a failure.
Plan MakePlan(const std::string& project, const Application& app, const PlanInputs& in);

}  // namespace keldra::appbackup::server

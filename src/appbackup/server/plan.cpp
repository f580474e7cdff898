/*
 * Turns the containers of one application into a backup plan and decides whether the system may
 * act on it. MakePlan drives the work: it resolves the compose project, the data paths and the
 * services, adds up the sizes, and last picks at most one reason to block. Containers are merged
 * through ordered maps and sets, so the result does not depend on hash order. Where two containers
 * disagree, the first one listed usually decides, as with the kind of a mount or the image of a
 * service.
 */
#include "appbackup/server/plan.h"

#include <algorithm>
#include <array>
#include <map>
#include <set>

#include "lib/base/path.h"
#include "lib/base/strings.h"

namespace keldra::appbackup::server {

namespace {

constexpr std::array<std::string_view, 5> kSystemFiles = {
    "/etc/localtime", "/etc/timezone", "/etc/hostname", "/etc/resolv.conf", "/etc/hosts"};
constexpr std::array<std::string_view, 5> kSystemDirs = {"/proc", "/sys", "/dev", "/run",
                                                         "/var/run"};

// A container without a service still needs a key to be grouped under, so its own name stands in:
// "/lonely" becomes "lonely".
std::string ServiceName(const metrics::docker::DockerContainer& c) {
  if (!c.Service.empty()) return c.Service;
  std::string_view name = c.Name;
  if (name.starts_with('/')) name.remove_prefix(1);
  return std::string(name);
}

std::string ContainerName(const metrics::docker::DockerContainer& c) {
  std::string_view name = c.Name;
  if (name.starts_with('/')) name.remove_prefix(1);
  return std::string(name);
}

// Keeps the order of first insertion. The scan is linear, so it suits short lists.
void AddOnce(std::vector<std::string>& list, const std::string& v) {
  if (std::find(list.begin(), list.end(), v) == list.end()) list.push_back(v);
}

}  // namespace

std::pair<std::string, std::vector<std::string>> ResolveProject(const Application& app) {
  std::string dir;
  for (const auto& c : app.Containers) {
    // A working directory of blanks counts as none, and the first container with a real one
    // decides for the whole application.
    std::string_view wd = strings::Trim(c.ComposeWorkingDir);
    if (!wd.empty()) {
      dir = std::string(wd);
      break;
    }
  }
  // Containers of one project tend to repeat the same list, so a set removes the duplicates and
  // sorts in one go.
  std::set<std::string> files;
  for (const auto& c : app.Containers) {
    for (std::string_view f : strings::Split(c.ComposeConfigFiles, ",")) {
      f = strings::Trim(f);
      if (!f.empty()) files.emplace(f);
    }
  }
  std::vector<std::string> sorted(files.begin(), files.end());
  // Without a working directory, the parent of the first file in sorted order is used:
  // "/srv/p/a.yml" gives "/srv/p/a.yml/..", which cleans to "/srv/p".
  if (dir.empty() && !sorted.empty()) dir = path::Clean(sorted.front() + "/..");
  return {dir, sorted};
}

bool KeepMount(const metrics::docker::DockerMount& m) {
  if (m.Type == "tmpfs") return false;
  if (m.Source.empty() || !path::IsAbs(m.Source)) return false;
  // The comparisons below work on text, so the path is cleaned first; a trailing slash would
  // otherwise defeat the exact match.
  std::string clean = path::Clean(m.Source);
  for (std::string_view f : kSystemFiles) {
    if (clean == f) return false;
  }
  for (std::string_view d : kSystemDirs) {
    // The added "/" keeps the match to whole path components: "/proc/1/net" is dropped, while
    // "/runner/cache" is kept although it starts with "/run".
    if (clean == d || clean.starts_with(std::string(d) + "/")) return false;
  }
  return true;
}

// Works in two passes: mounts of the same host path are merged first, then paths inside another
// kept path are folded into it. The second pass relies on the key order left by the first.
std::vector<BackupPath> ResolvePaths(const Application& app) {
  std::map<std::string, BackupPath> by_source;  // byte order of the keys
  for (const auto& c : app.Containers) {
    std::string service = ServiceName(c);
    for (const auto& m : c.Mounts) {
      if (!KeepMount(m)) continue;
      std::string key = path::Clean(m.Source);
      auto [it, fresh] = by_source.try_emplace(key);
      BackupPath& p = it->second;
      if (fresh) {
        p.kind = m.Type.empty() ? "bind" : m.Type;
        p.name = m.Name;
        p.source = key;
        p.size = m.Size;
      }
      // Mounts of one source hold the same data, so sizes are not added: 100 from one container
      // and 300 from another give 300.
      p.size = std::max(p.size, m.Size);
      AddOnce(p.services, service);
    }
  }
  std::vector<BackupPath> accepted;
  // A path sorts before everything below it, so an outer path is already accepted when its nested
  // ones arrive.
  for (auto& [key, p] : by_source) {
    // The whole list is searched, not just its last entry, because a sibling can sort in between:
    // "/srv/app", "/srv/app-data", "/srv/app/data" is byte order, since "-" comes before "/".
    auto outer = std::find_if(accepted.begin(), accepted.end(),
                              [&](const BackupPath& a) { return key.starts_with(a.source + "/"); });
    if (outer != accepted.end()) {
      // Only the services move to the outer path; whoever uses the nested data must be known there
      // too.
      for (const auto& s : p.services) AddOnce(outer->services, s);
      continue;
    }
    accepted.push_back(std::move(p));
  }
  for (auto& p : accepted) std::sort(p.services.begin(), p.services.end());
  return accepted;
}

std::vector<ServiceState> ResolveServices(const Application& app) {
  std::map<std::string, ServiceState> by_name;
  for (const auto& c : app.Containers) {
    std::string name = ServiceName(c);
    auto [it, fresh] = by_name.try_emplace(name);
    ServiceState& s = it->second;
    // Image, repository and tag come from the first container of the service. Later ones add their
    // name and can raise the update flag, which nothing lowers again.
    if (fresh) {
      s.service = name;
      s.image = c.Image;
      std::tie(s.repo, s.tag) = SplitImageRef(c.Image);
    }
    s.containers.push_back(ContainerName(c));
    if (c.UpdateAvailable) s.update_available = true;
  }
  std::vector<ServiceState> out;
  for (auto& [name, s] : by_name) {
    std::sort(s.containers.begin(), s.containers.end());
    out.push_back(std::move(s));
  }
  return out;
}

std::pair<std::string, std::string> SplitImageRef(std::string_view ref) {
  auto at = ref.rfind('@');
  // The digest is looked for first because it holds a colon itself: "app@sha256:abcd" would
  // otherwise split into "app@sha256" and "abcd".
  if (at != std::string_view::npos && at > 0) return {std::string(ref.substr(0, at)), ""};
  auto colon = ref.rfind(':');
  auto slash = ref.rfind('/');
  // A colon before the last slash belongs to a registry port: in "registry.lan:5000/app" the colon
  // is at 12 and the slash at 17, so the tag is "latest".
  if (colon == std::string_view::npos || (slash != std::string_view::npos && colon < slash)) {
    return {std::string(ref), "latest"};
  }
  return {std::string(ref.substr(0, colon)), std::string(ref.substr(colon + 1))};
}

Error Refusal(const Sentinel& kind, std::string reason) {
  // The cause copies the text before the next line moves it away.
  Error cause(reason);
  return WrapAs(kind, std::move(reason), std::move(cause));
}

bool IsSelfProject(std::string_view project, std::string_view self_project) {
  return strings::ToLower(project) == strings::ToLower(self_project);
}

Plan MakePlan(const std::string& project, const Application& app, const PlanInputs& in) {
  Plan plan;
  plan.project = project;
  // Everything after this works with the resolved id, so 0 and kLocalHostID both count as local.
  plan.host_id = in.host_id == 0 ? kLocalHostID : in.host_id;
  plan.local = plan.host_id == kLocalHostID;
  std::tie(plan.project_dir, plan.compose_files) = ResolveProject(app);
  plan.paths = ResolvePaths(app);
  plan.services = ResolveServices(app);
  for (const auto& p : plan.paths) plan.total_size += p.size;

  // Containers without a project are left out, so they cannot make a single project look like two.
  std::set<std::string> projects;
  for (const auto& c : app.Containers) {
    if (!c.Project.empty()) projects.insert(c.Project);
  }
  // The named reasons keep their sentinels; every other one is a conflict all the same.
  auto block = [&](Error err) {
    // The message has to be read before the error is moved into the status.
    plan.blocked = err.Message();
    plan.block = Fail(std::move(err));
  };
  // The first reason that applies wins, so the order is a ranking: problems of the application
  // itself come before a readiness reason that may pass. The plan keeps all it resolved either
  // way.
  if (!plan.local) {
    block(kErrOtherNode);
  } else if (IsSelfProject(project, in.self_project)) {
    block(kErrOwnStack);
  } else if (projects.size() >= 2) {
    block(Refusal(kErrBlocked,
                  fmt::format("this card groups {} separate compose projects; back up and update "
                              "each project from its own card",
                              projects.size())));
  } else if (plan.compose_files.empty()) {
    block(Refusal(kErrBlocked,
                  "this application has no compose file on disk (it was not deployed with docker "
                  "compose), so there is nothing to snapshot or rewrite"));
  } else if (!in.readiness_reason.empty()) {
    // With the controller missing, the sentinel's own message is shown and the text in
    // readiness_reason is not used.
    block(in.controller_missing ? kErrNoController : Refusal(kErrBlocked, in.readiness_reason));
  }
  return plan;
}

}  // namespace keldra::appbackup::server

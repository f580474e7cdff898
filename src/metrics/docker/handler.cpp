/*
 * Turns stored Docker inventories into JSON answers. A request first settles on a host, then asks
 * the service about that host, and encodes what comes back. Service results carry two separate
 * outcomes, a failure and a missing value, which become a 500 and a 404 or null. Where a handler
 * sees that a fetch was canceled, it returns without writing an answer. Failures to read logs are
 * the exception: they are a normal 200 answer with a reason.
 */
#include "metrics/docker/handler.h"

#include <algorithm>
#include <charconv>

#include <nlohmann/json.hpp>

#include "api/httputil/query.h"
#include "api/httputil/respond.h"
#include "cluster/hosts/entities.h"
#include "lib/base/strings.h"
#include "metrics/history/host_scope.h"

namespace keldra::metrics::docker {

namespace {

using ojson = nlohmann::ordered_json;

using api::httputil::WriteError;
using api::httputil::WriteJSON;

void WriteDockerError(http::Response& resp, const Error& err) {
  api::httputil::WriteErrorWith(resp, 500, err.Message(), {{"docker_available", false}});
}

bool Canceled(const Error& err) { return err.Is(kErrCanceled); }

constexpr int kDefaultTail = 200;
constexpr int kMaxTail = 5000;

// The real compose files of this machine can hold credentials: only administrators see them.
bool IsAdministrator(const http::Request& req) {
  const auto* role = req.Get<std::string>("userRole");
  return role != nullptr && *role == "ADMIN";
}

// The text must be a whole number from end to end: 50 and +50 give 50, while abc, 5x and empty
// text give the default. Numbers outside the range are pulled to its edges, so -5 gives 1 and
// 100000 gives 5000.
int TailQuery(const std::optional<std::string>& text) {
  if (!text) return kDefaultTail;
  std::string_view t = *text;
  // from_chars accepts a minus but no plus sign.
  if (t.starts_with("+")) t.remove_prefix(1);
  // Parsing wider than int lets 3000000000 clamp to 5000. A number too long even for this type is
  // an error and gives 200.
  long long v = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (t.empty() || ec != std::errc() || end != t.data() + t.size()) return kDefaultTail;
  return static_cast<int>(std::clamp<long long>(v, 1, kMaxTail));
}

// The member container the query names (by id or a prefix of it, either way round), or the
// first running one, or the first.
const DockerContainer* ChooseContainer(const DockerApplication& app, std::string_view wanted) {
  // A wanted id that matches nothing yields null, never a fallback to another container. Among
  // several matches the first in list order wins. The result points into app, so app has to
  // outlive it.
  if (!wanted.empty()) {
    for (const auto& c : app.Containers) {
      if (c.ID == wanted || c.ID.starts_with(wanted) || wanted.starts_with(c.ID)) return &c;
    }
    return nullptr;
  }
  for (const auto& c : app.Containers) {
    if (c.State == "running") return &c;
  }
  return app.Containers.empty() ? nullptr : &app.Containers.front();
}

}  // namespace

void Handler::HandleDockerStats(http::Request& req, http::Response& resp) const {
  const Context ctx = Context::Background();
  double hours = api::httputil::ParseHoursQuery(req.Query("hours"));
  std::uint64_t requested = api::httputil::ParseHostIdQuery(req.Query("host_id"));
  auto host = metrics::history::EffectiveHostID(ctx, hosts_, requested);
  if (!host) {
    // An unknown host is an empty 200 here, unlike the 404 that ResolveHost writes.
    if (host.error().Is(metrics::history::kErrHostNotFound)) {
      return WriteJSON(resp, 200, metrics::history::EmptyDockerPayload());
    }
    logger_.Error("Failed to resolve host for Docker metrics", {{"error", host.error()}});
    return WriteDockerError(resp, host.error());
  }
  auto latest = service_.GetLatestByHost(ctx, *host);
  if (!latest) {
    if (Canceled(latest.error())) {
      logger_.Info("Client canceled request while fetching latest Docker metrics");
      return;
    }
    logger_.Error("Failed to fetch latest Docker metrics", {{"error", latest.error()}});
    return WriteDockerError(resp, latest.error());
  }
  auto history = service_.GetHistoricalByHost(ctx, *host, hours);
  if (!history) {
    if (Canceled(history.error())) {
      logger_.Info("Client canceled request while fetching historical Docker metrics");
      return;
    }
    logger_.Error("Failed to fetch historical Docker metrics",
                  {{"error", history.error()}, {"hours", hours}, {"host_id", *host}});
    return WriteDockerError(resp, history.error());
  }
  ojson body;
  // A host without a stored snapshot gives latest null and docker_available false; the second
  // dereference is reached just when a snapshot exists.
  body["latest"] = *latest ? ojson(**latest) : ojson(nullptr);
  ojson rows = ojson::array();
  for (const auto& row : *history) rows.push_back(row);
  body["history"] = std::move(rows);
  body["docker_available"] = *latest && (*latest)->DockerAvailable;
  WriteJSON(resp, 200, body);
}

std::optional<std::uint64_t> Handler::ResolveHost(http::Request& req, http::Response& resp) const {
  std::uint64_t requested = api::httputil::ParseHostIdQuery(req.Query("host_id"));
  auto host = metrics::history::EffectiveHostID(Context::Background(), hosts_, requested);
  if (host) return *host;
  if (host.error().Is(metrics::history::kErrHostNotFound)) {
    WriteError(resp, 404, "host not found");
    return std::nullopt;
  }
  logger_.Error("Failed to resolve host", {{"error", host.error()}});
  WriteError(resp, 500, host.error().Message());
  return std::nullopt;
}

// A failed lookup counts as unavailable, as does a host with no snapshot, so this flag alone can't
// fail a request.
bool Handler::DockerAvailableOn(const Context& ctx, std::uint64_t host_id) const {
  auto latest = service_.GetLatestByHost(ctx, host_id);
  return latest && *latest && (*latest)->DockerAvailable;
}

void Handler::HandleApplications(http::Request& req, http::Response& resp) const {
  const Context ctx = Context::Background();
  std::vector<DockerApplication> all;
  // What /docker says of the same hosts: whether their latest snapshot reached a daemon (any
  // of them, for the fleet-wide list).
  bool available = false;
  // Presence decides, not content: ?host_id= still takes this branch and is resolved to a single
  // host, while leaving the parameter out asks for the whole fleet.
  if (req.Query("host_id").has_value()) {
    auto host = ResolveHost(req, resp);
    if (!host) return;
    available = DockerAvailableOn(ctx, *host);
    auto apps = service_.GetApplicationsByHost(ctx, *host);
    if (!apps) {
      if (Canceled(apps.error())) return;
      return WriteError(resp, 500, apps.error().Message());
    }
    // Projects of the same name can exist on several hosts, so each entry is stamped with the host
    // it was asked for.
    for (auto& a : *apps) {
      a.HostID = *host;
      all.push_back(std::move(a));
    }
  } else {
    auto hosts = hosts_.GetAllHosts(ctx);
    if (!hosts) {
      if (Canceled(hosts.error())) return;
      logger_.Error("Failed to list hosts for applications", {{"error", hosts.error()}});
      return WriteError(resp, 500, hosts.error().Message());
    }
    for (const auto& h : *hosts) {
      available = available || DockerAvailableOn(ctx, h.ID);
      auto apps = service_.GetApplicationsByHost(ctx, h.ID);
      if (!apps) {
        if (Canceled(apps.error())) return;
        // One host's failure leaves its applications out and the loop goes on, so the rest of the
        // fleet is still listed.
        logger_.Warn("Failed to fetch applications for host",
                     {{"error", apps.error()}, {"host_id", h.ID}});
        continue;
      }
      for (auto& a : *apps) {
        a.HostID = h.ID;
        all.push_back(std::move(a));
      }
    }
  }
  PrewarmIcons(all);
  ojson body;
  ojson list = ojson::array();
  for (const auto& a : all) list.push_back(a);
  body["applications"] = std::move(list);
  body["docker_available"] = available;
  WriteJSON(resp, 200, body);
}

void Handler::HandleApplicationDetail(http::Request& req, http::Response& resp) const {
  auto host = ResolveHost(req, resp);
  if (!host) return;
  auto app =
      service_.GetApplication(Context::Background(), *host, std::string(req.Param("project")));
  if (!app) {
    if (Canceled(app.error())) return;
    return WriteError(resp, 500, app.error().Message());
  }
  // The outer result tells failure from success, the inner one whether the project exists on that
  // host.
  if (!*app) return WriteError(resp, 404, "application not found");
  ojson body;
  body["application"] = **app;
  WriteJSON(resp, 200, body);
}

void Handler::HandleApplicationCompose(http::Request& req, http::Response& resp) const {
  auto host = ResolveHost(req, resp);
  if (!host) return;
  // Both conditions are needed: the files lie on this machine, so a project stored for another
  // host may name a path that means something else here. The service is told the outcome, not the
  // role.
  bool real_files = *host == cluster::hosts::kLocalHostID && IsAdministrator(req);
  auto view = service_.GetComposeView(Context::Background(), *host,
                                      std::string(req.Param("project")), real_files);
  if (!view) {
    if (Canceled(view.error())) return;
    return WriteError(resp, 500, view.error().Message());
  }
  if (!*view) return WriteError(resp, 404, "application not found");
  WriteJSON(resp, 200, ojson(**view));
}

void Handler::HandleApplicationLogs(http::Request& req, http::Response& resp) const {
  const Context ctx = Context::Background();
  auto host = ResolveHost(req, resp);
  if (!host) return;
  auto app = service_.GetApplication(ctx, *host, std::string(req.Param("project")));
  if (!app) {
    if (Canceled(app.error())) return;
    return WriteError(resp, 500, app.error().Message());
  }
  if (!*app) return WriteError(resp, 404, "application not found");
  // A blank or missing container parameter trims to empty text and so picks the default container.
  // The chosen pointer leads into app, which lives to the end of this method.
  std::string wanted(strings::Trim(req.QueryOr("container")));
  const DockerContainer* chosen = ChooseContainer(**app, wanted);
  if (chosen == nullptr) return WriteError(resp, 404, "container not found in application");
  ContainerLogRef ref{.ID = chosen->ID,
                      .Name = chosen->Name,
                      .Project = chosen->Project,
                      .Service = chosen->Service};
  if (auto it = chosen->Labels.find("com.docker.swarm.service.name"); it != chosen->Labels.end()) {
    ref.SwarmService = it->second;
  }
  std::string logs;
  auto st = service_.GetContainerLogs(ctx, ref, TailQuery(req.Query("tail")), logs);
  ojson body;
  if (!st) {
    if (Canceled(st.error())) return;
    body["available"] = false;
    body["logs"] = "";
    // The log call carries no host, so it is this node's daemon that answers. For another host its
    // message would mislead, hence the general text.
    body["reason"] = *host == cluster::hosts::kLocalHostID
                         ? st.error().Message()
                         : "Logs are not available from this node for that container.";
    body["container"] = chosen->ID;
    return WriteJSON(resp, 200, body);
  }
  body["available"] = true;
  body["logs"] = logs;
  body["container"] = chosen->ID;
  WriteJSON(resp, 200, body);
}

void Handler::HandleTraefikDiscovery(http::Request&, http::Response& resp) const {
  WriteJSON(resp, 200, ojson(service_.TraefikDiscovery(Context::Background())));
}

// An application gives its slug and, if it differs by more than letter case, its project name:
// nginx with slug nginx gives one key, shop with slug storefront gives two. Keys repeated across
// applications are passed on as they are. Without a prewarmer this does nothing.
void Handler::PrewarmIcons(const std::vector<DockerApplication>& apps) const {
  if (prewarms_ == nullptr || apps.empty()) return;
  std::vector<std::string> keys;
  for (const auto& a : apps) {
    if (!a.IconSlug.empty()) keys.push_back(a.IconSlug);
    if (!a.Project.empty() && strings::ToLower(a.Project) != strings::ToLower(a.IconSlug)) {
      keys.push_back(a.Project);
    }
  }
  prewarms_->Prewarm(keys);
}

}  // namespace keldra::metrics::docker

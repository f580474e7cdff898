#include "metrics/docker/handler.h"

#include <nlohmann/json.hpp>

#include "api/httputil/query.h"
#include "api/httputil/respond.h"
#include "lib/base/strings.h"
#include "metrics/host/metricshost.h"

namespace keldra::metrics::docker {

namespace {

using ojson = nlohmann::ordered_json;

using api::httputil::WriteError;

void WriteDockerError(http::Response& resp, const Error& err) {
  api::httputil::WriteErrorWith(resp, 500, err.Message(), {{"docker_available", false}});
}

bool Canceled(const Error& err) { return err.Is(kErrCanceled); }

}  // namespace

void Handler::HandleDockerStats(http::Request& req, http::Response& resp) const {
  const Context ctx = Context::Background();
  double hours = api::httputil::ParseHoursQuery(req.Query("hours"));
  std::uint64_t requested = api::httputil::ParseHostIdQuery(req.Query("host_id"));
  auto host = metrics::host::EffectiveHostID(ctx, hosts_, requested);
  if (!host) {
    if (host.error().Is(metrics::host::kErrHostNotFound)) {
      return resp.SetJSON(200, metrics::host::EmptyDockerPayload().dump());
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
  body["latest"] = *latest ? ojson(**latest) : ojson(nullptr);
  ojson rows = ojson::array();
  for (const auto& row : *history) rows.push_back(row);
  body["history"] = std::move(rows);
  body["docker_available"] = *latest && (*latest)->DockerAvailable;
  resp.SetJSON(200, body.dump());
}

std::optional<std::uint64_t> Handler::ResolveHost(http::Request& req, http::Response& resp) const {
  std::uint64_t requested = api::httputil::ParseHostIdQuery(req.Query("host_id"));
  auto host = metrics::host::EffectiveHostID(Context::Background(), hosts_, requested);
  if (host) return *host;
  if (host.error().Is(metrics::host::kErrHostNotFound)) {
    WriteError(resp, 404, "host not found");
    return std::nullopt;
  }
  logger_.Error("Failed to resolve host", {{"error", host.error()}});
  WriteError(resp, 500, host.error().Message());
  return std::nullopt;
}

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
  if (req.Query("host_id").has_value()) {
    auto host = ResolveHost(req, resp);
    if (!host) return;
    available = DockerAvailableOn(ctx, *host);
    auto apps = service_.GetApplicationsByHost(ctx, *host);
    if (!apps) {
      if (Canceled(apps.error())) return;
      return WriteError(resp, 500, apps.error().Message());
    }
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
  resp.SetJSON(200, body.dump());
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
  if (!*app) return WriteError(resp, 404, "application not found");
  ojson body;
  body["application"] = **app;
  resp.SetJSON(200, body.dump());
}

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

#pragma once

#include <string>
#include <vector>

#include "cluster/hosts/service.h"
#include "lib/http/request.h"
#include "lib/log/logger.h"
#include "metrics/docker/service.h"

namespace keldra::metrics::docker {

// Starts fetching icons in the background; returns at once.
class IconPrewarmer {
 public:
  virtual ~IconPrewarmer() = default;
  virtual void Prewarm(const std::vector<std::string>& keys) = 0;
};

// The container snapshot and the applications endpoints. Any signed-in user may call them; the
// router mounts them behind authentication.
class Handler {
 public:
  // The service and the host registry must outlive the handler.
  Handler(log::Logger logger, Service& service, cluster::hosts::Service& hosts)
      : logger_(std::move(logger)), service_(service), hosts_(hosts) {}

  // Optional; the icon service, once it exists. Must outlive the handler.
  void SetPrewarmer(IconPrewarmer* prewarmer) { prewarms_ = prewarmer; }

  // GET /docker?host_id=&hours=: the host's latest stored inventory and its history.
  void HandleDockerStats(http::Request& req, http::Response& resp) const;
  // GET /applications[?host_id=]: one host's applications, or every host's without host_id.
  void HandleApplications(http::Request& req, http::Response& resp) const;
  // GET /applications/:project?host_id=
  void HandleApplicationDetail(http::Request& req, http::Response& resp) const;
  // GET /applications/:project/compose?host_id=: the rebuilt compose document, and for this
  // machine and an administrator the real compose files.
  void HandleApplicationCompose(http::Request& req, http::Response& resp) const;
  // GET /applications/:project/logs?host_id=&container=&tail=
  void HandleApplicationLogs(http::Request& req, http::Response& resp) const;
  // GET /docker/traefik-discovery: this node's proxy discovery, run afresh.
  void HandleTraefikDiscovery(http::Request& req, http::Response& resp) const;

 private:
  // The host a request names; on failure the answer is written and none returned.
  std::optional<std::uint64_t> ResolveHost(http::Request& req, http::Response& resp) const;
  // Whether the host's latest stored snapshot reached a Docker daemon.
  bool DockerAvailableOn(const Context& ctx, std::uint64_t host_id) const;
  void PrewarmIcons(const std::vector<DockerApplication>& apps) const;

  log::Logger logger_;
  Service& service_;
  cluster::hosts::Service& hosts_;
  IconPrewarmer* prewarms_ = nullptr;
};

}  // namespace keldra::metrics::docker

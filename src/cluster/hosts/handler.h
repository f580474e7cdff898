#pragma once

#include <memory>
#include <string>

#include "cluster/hosts/entities.h"
#include "cluster/hosts/hearing.h"
#include "cluster/hosts/service.h"
#include "lib/base/context.h"
#include "lib/http/request.h"
#include "lib/log/logger.h"

namespace keldra::cluster::hosts {

// Where a listing finds the browser URL of the cluster node that reports a host.
class DashboardURLSource {
 public:
  virtual ~DashboardURLSource() = default;
  // Empty when no node is known for the host.
  virtual std::string DashboardURL(const Context& ctx, const Host& host) = 0;
};

// The registry over HTTP. Stateless; the service (and the URL source, once set) must outlive it.
class Handler {
 public:
  Handler(log::Logger logger, Service& service) : logger_(std::move(logger)), service_(service) {}

  // Fills in the dashboard URL of listed hosts that have none stored; null turns that off.
  void SetDashboardURLSource(DashboardURLSource* source) { dashboard_urls_ = source; }
  // Since when this node hears the other machines; null: it is never asked.
  void SetHearing(const Hearing* hearing) { hearing_ = hearing; }

  // GET /hosts: {"hosts": [...]}, row 1 first. For the offline window after this node began to
  // hear the other machines (see Hearing), one it has not heard of since is marked
  // "unheard": whether it is offline cannot be told yet, and its old time alone would say so.
  void HandleGetAllHosts(http::Request& req, http::Response& resp);
  // GET /hosts/current: {"host": row 1}.
  void HandleGetCurrentHost(http::Request& req, http::Response& resp);
  // POST /hosts/register: collects this machine now and answers {"host": the stored row 1}.
  void HandleRegisterCurrentHost(http::Request& req, http::Response& resp);

  // DELETE /hosts/:id: {"removed": id}.
  void HandleDeleteHost(http::Request& req, http::Response& resp);
  // GET /hosts/pending-changes: {"changes": [...]}, oldest first.
  void HandleListPendingChanges(http::Request& req, http::Response& resp);
  // POST /hosts/pending-changes/:change_id/approve: {"applied": change id}; 409 when the new MAC
  // belongs to another host.
  void HandleApprovePendingChange(http::Request& req, http::Response& resp);
  // POST /hosts/pending-changes/:change_id/reject: {"rejected": change id}.
  void HandleRejectPendingChange(http::Request& req, http::Response& resp);

 private:
  log::Logger logger_;
  Service& service_;
  DashboardURLSource* dashboard_urls_ = nullptr;
  const Hearing* hearing_ = nullptr;
};

std::unique_ptr<Handler> NewHandler(log::Logger logger, Service& service);

}  // namespace keldra::cluster::hosts

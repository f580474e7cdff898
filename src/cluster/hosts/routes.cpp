/*
 * Maps the paths of the host registry to methods of one shared Handler, each route with its own
 * list of guards.
 */
#include "cluster/hosts/routes.h"

namespace keldra::cluster::hosts {

void Register(const http::RouteGroup& api, std::shared_ptr<Handler> hosts,
              const api::middleware::Guards& g) {
  api.GET("/hosts", http::Bind(hosts, &Handler::HandleGetAllHosts), {g.user_or_node});
  api.GET("/hosts/current", http::Bind(hosts, &Handler::HandleGetCurrentHost), {g.user_or_node});
  api.POST("/hosts/register", http::Bind(hosts, &Handler::HandleRegisterCurrentHost),
           {g.user_or_node});
  // Removal and the pending-change routes below carry the admin guard beside user_or_node. The
  // three routes above carry user_or_node alone, so a node can list hosts and register itself
  // without an administrator.
  api.DELETE("/hosts/:id", http::Bind(hosts, &Handler::HandleDeleteHost),
             {g.user_or_node, g.admin});
  api.GET("/hosts/pending-changes", http::Bind(hosts, &Handler::HandleListPendingChanges),
          {g.user_or_node, g.admin});
  api.POST("/hosts/pending-changes/:change_id/approve",
           http::Bind(hosts, &Handler::HandleApprovePendingChange), {g.user_or_node, g.admin});
  api.POST("/hosts/pending-changes/:change_id/reject",
           http::Bind(hosts, &Handler::HandleRejectPendingChange), {g.user_or_node, g.admin});
}

}  // namespace keldra::cluster::hosts

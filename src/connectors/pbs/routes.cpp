#include "connectors/pbs/routes.h"

namespace keldra::connectors::pbs {

void Register(const http::RouteGroup& api, std::shared_ptr<Handler> pbs,
              const api::middleware::Guards& g) {
  api.GET("/pbs", http::Bind(pbs, &Handler::HandleGet), {g.user_or_node});
}

}  // namespace keldra::connectors::pbs

/*
 * Puts the wallpaper handler on its GET path behind the user_or_node guard; the path is relative
 * to the given group.
 */
#include "connectors/wallpaper/routes.h"

namespace keldra::connectors::wallpaper {

void Register(const http::RouteGroup& api, std::shared_ptr<Handler> wallpaper,
              const api::middleware::Guards& g) {
  api.GET("/wallpaper", http::Bind(wallpaper, &Handler::HandleCurrent), {g.user_or_node});
}

}  // namespace keldra::connectors::wallpaper

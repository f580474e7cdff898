/*
 * Turns the service's result into a photo as JSON or an empty 204, and gives each outcome its own
 * browser cache time.
 */
#include "connectors/wallpaper/handler.h"

#include "api/httputil/respond.h"

namespace keldra::connectors::wallpaper {

void Handler::HandleCurrent(http::Request& req, http::Response& resp) const {
  std::string mode = req.Query("mode").value_or("dark");
  auto current = service_.Current(api::httputil::RequestContext(req), mode);
  if (!current) {
    // A cached failure repeats one that was logged when the back-off began, so it is not logged
    // again.
    if (!current.error().Is(kErrCachedFailure)) {
      logger_.Warn("wallpaper: request failed, serving fallback", {{"error", current.error()}});
    }
    resp.headers.Set("Cache-Control", "private, max-age=600");
    resp.status = 204;
    resp.body.clear();
    return;
  }
  if (!current->has_value()) {
    resp.headers.Set("Cache-Control", "private, max-age=60");
    resp.status = 204;
    resp.body.clear();
    return;
  }
  // Until the next five-minute boundary, when the photo changes.
  std::int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(clock_.Now().time_since_epoch()).count();
  api::httputil::WriteJSON(resp, 200, {{"data", ToJson(**current)}});
  // The age runs from 300 on a boundary down to 1 in the last second and is never 0.
  resp.headers.Set("Cache-Control", "private, max-age=" + std::to_string(300 - now % 300));
}

}  // namespace keldra::connectors::wallpaper

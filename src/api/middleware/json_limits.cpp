#include "api/httputil/respond.h"
#include "api/middleware/middleware.h"
#include "lib/http/json_shape.h"

namespace keldra::api::middleware {

http::Middleware JSONBodyLimits(http::JSONShapeLimits limits) {
  return [limits](http::Request& req, http::Response& resp, const http::Next& next) {
    // Handlers read their bodies as JSON whatever the Content-Type says, so every body that
    // opens an array or an object is measured.
    if (http::LooksLikeJSONContainer(req.body)) {
      http::JSONShape shape = http::CheckJSONShape(req.body, limits);
      if (shape != http::JSONShape::kFits) {
        return httputil::WriteError(resp, 400, "validation_error", http::JSONShapeMessage(shape));
      }
    }
    next();
  };
}

}  // namespace keldra::api::middleware

#include <charconv>

#include "api/httputil/respond.h"
#include "gateway/engine/handler.h"

namespace keldra::gateway::engine {

// Answers 200 also when the log cannot be read, with the reason beside the (empty) text, so
// that the dashboard shows both.
void Handler::Logs(http::Request& req, http::Response& resp) {
  int tail = 300;
  if (auto text = req.Query("tail")) {
    const char* end = text->data() + text->size();
    auto [at, ec] = std::from_chars(text->data(), end, tail);
    // Anything but a whole decimal number is the default.
    if (ec != std::errc() || at != end) tail = 0;
  }
  auto logs = service_.Logs(api::httputil::RequestContext(req), tail);
  nlohmann::ordered_json out;
  out["logs"] = logs ? *logs : std::string();
  if (!logs) out["error"] = logs.error().Message();
  api::httputil::WriteJSON(resp, 200, out);
}

}  // namespace keldra::gateway::engine

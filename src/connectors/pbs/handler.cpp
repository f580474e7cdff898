/*
 * Reads a host id from the query, asks the poller for that host's detail and writes it as JSON.
 */
#include "connectors/pbs/handler.h"

#include <charconv>

#include "api/httputil/respond.h"

namespace keldra::connectors::pbs {

void Handler::HandleGet(http::Request& req, http::Response& resp) const {
  std::string text = req.QueryOr("host_id");
  std::uint64_t id = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  // Parsing must use up the whole text: "12x" stops early, while "-1" and values beyond 64 bits
  // set ec.
  if (text.empty() || ec != std::errc() || p != text.data() + text.size() || id == 0) {
    return api::httputil::WriteError(resp, 400, "host_id is required");
  }
  auto detail = poller_.Snapshot(api::httputil::RequestContext(req), id);
  Status empty{.HostID = id};
  api::httputil::WriteJSON(resp, 200, ToJson(detail ? *detail : empty));
}

}  // namespace keldra::connectors::pbs

/*
 * Answers the endpoints that look at upstreams and at public reachability without changing routes.
 * Each reads its JSON body leniently or strictly as needed, asks the service, and leaves errors to
 * Handler::Fail.
 */
#include <chrono>

#include "api/httputil/query.h"
#include "api/httputil/respond.h"
#include "gateway/engine/handler.h"

// The endpoints of the read-only checks: upstream candidates, one upstream, public reachability.
namespace keldra::gateway::engine {

using api::httputil::RequestContext;
using api::httputil::WriteError;
using api::httputil::WriteJSON;

namespace {

// The echo consensus and two port probes may take well over the ordinary write time-out.
constexpr auto kPublicCheckWrite = std::chrono::minutes(2);

}  // namespace

void Handler::Targets(http::Request& req, http::Response& resp) {
  auto targets = service_.Targets(RequestContext(req));
  if (!targets) return Fail(resp, targets.error());
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const Target& t : *targets) list.push_back(ToJson(t));
  WriteJSON(resp, 200, nlohmann::ordered_json{{"targets", list}});
}

void Handler::CheckTarget(http::Request& req, http::Response& resp) {
  // Malformed text gives a discarded value instead of an exception; that is no object, so it ends
  // in the 400 below.
  auto body = nlohmann::json::parse(req.body, nullptr, false);
  std::string host;
  std::string mac;
  std::int64_t port = 0;
  bool bound = body.is_object();
  if (bound) {
    // A missing or null member leaves the target empty for the service to judge, while any other
    // type spoils the whole body.
    auto text = [&](const char* name, std::string& into) {
      auto it = body.find(name);
      if (it == body.end() || it->is_null()) return;
      if (!it->is_string()) {
        bound = false;
        return;
      }
      into = it->get<std::string>();
    };
    text("host", host);
    text("host_mac", mac);
    if (auto it = body.find("port"); it != body.end() && !it->is_null()) {
      // Takes 80 but neither "80" nor 80.0. The 64-bit value reaches the service unnarrowed, so
      // 70000 arrives as 70000 and not wrapped into the valid range.
      if (it->is_number_integer()) {
        port = it->get<std::int64_t>();
      } else {
        bound = false;
      }
    }
  }
  if (!bound) return WriteError(resp, 400, "validation_error", "host and port are required");
  auto checked = service_.CheckTarget(RequestContext(req), host, mac, port);
  if (!checked) return Fail(resp, checked.error());
  WriteJSON(resp, 200, ToJson(*checked));
}

void Handler::CheckPublic(http::Request& req, http::Response& resp) {
  std::string target;
  auto body = nlohmann::json::parse(req.body, nullptr, false);
  // No body, a malformed one or a target that is not a string all mean an empty target; nothing is
  // refused here.
  if (body.is_object()) {
    if (auto it = body.find("target"); it != body.end() && it->is_string()) {
      target = it->get<std::string>();
    }
  }
  // Must come before the check, which uses up the time; extended afterwards, the deadline could
  // already have passed.
  req.ExtendWriteDeadline(kPublicCheckWrite);
  auto result = service_.CheckPublic(RequestContext(req), target);
  if (!result) return Fail(resp, result.error());
  WriteJSON(resp, 200, ToJson(*result));
}

}  // namespace keldra::gateway::engine

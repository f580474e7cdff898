/*
 * Translates HTTP requests into calls on the view service and the peer checker, and their Results
 * into JSON responses. In the read handlers a failed Result becomes a 500 with the error's
 * message, while a missing view is still a 200. The check handler validates its body before it
 * calls the checker, then maps the checker's errors to 429, 404 or 500.
 */
#include "netbird/view/handler.h"

#include <charconv>

#include "api/httputil/respond.h"

namespace keldra::netbird::view {

namespace {

using api::httputil::RequestContext;
using api::httputil::WriteError;
using api::httputil::WriteErrorWith;
using api::httputil::WriteJSON;

// Unwraps two layers: a failed Result is a 500, an empty optional inside a good one is a 200 with
// "configured": false, and otherwise the view itself is sent.
void WriteView(http::Response& resp, const Result<std::optional<ordered_json>>& view) {
  if (!view) return WriteError(resp, 500, view.error().Message());
  if (!*view) return WriteJSON(resp, 200, {{"configured", false}});
  WriteJSON(resp, 200, **view);
}

}  // namespace

void Handler::HandleAccount(http::Request& req, http::Response& resp) {
  WriteView(resp, service_.Account(RequestContext(req)));
}

void Handler::HandleHealth(http::Request& req, http::Response& resp) {
  WriteView(resp, service_.Health(RequestContext(req)));
}

void Handler::HandleHosts(http::Request& req, http::Response& resp) {
  auto badges = service_.Badges(RequestContext(req));
  if (!badges) return WriteError(resp, 500, badges.error().Message());
  // Starting from an explicit object makes an empty badge map come out as {} and not null. Ids
  // become strings because JSON keys must be.
  ordered_json hosts = ordered_json::object();
  for (auto& [id, badge] : *badges) hosts[std::to_string(id)] = std::move(badge);
  WriteJSON(resp, 200, {{"hosts", std::move(hosts)}});
}

void Handler::HandlePeer(http::Request& req, http::Response& resp) {
  std::string text = req.QueryOr("host_id");
  std::uint64_t id = 0;
  if (!text.empty()) {
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
    // Comparing p with the end rejects trailing text: "12x" parses 12 but stops at x. A minus sign
    // or a value beyond 64 bits sets ec.
    if (ec != std::errc() || p != text.data() + text.size()) {
      return WriteError(resp, 400, "invalid host_id");
    }
  }
  auto state = service_.PeerState(RequestContext(req), id);
  if (!state) return WriteError(resp, 500, state.error().Message());
  if (!*state) return WriteJSON(resp, 200, {{"peer", nullptr}});
  WriteJSON(resp, 200, **state);
}

void Handler::HandleMesh(http::Request& req, http::Response& resp) {
  auto mesh = service_.Mesh(RequestContext(req));
  if (!mesh) return WriteError(resp, 500, mesh.error().Message());
  WriteJSON(resp, 200, *mesh);
}

void Handler::HandleCheck(http::Request& req, http::Response& resp) {
  if (checker_ == nullptr) return WriteError(resp, 501, "not_available");
  // With exceptions off, malformed text yields a discarded value, which fails the is_object test
  // below and ends as a 400.
  auto body = nlohmann::json::parse(req.body, nullptr, false);
  std::uint64_t host = 0;
  std::string peer;
  std::string bad;
  if (req.body.empty()) {
    bad = "request body is empty";
  } else if (!body.is_object()) {
    bad = "request body is not a JSON object";
  } else {
    auto h = body.find("host_id");
    if (h != body.end() && !h->is_null()) {
      // Accepts 3 but not -3 or 3.0; a null counts as absent.
      if (!h->is_number_unsigned()) {
        bad = "host_id must be an unsigned integer";
      } else {
        host = h->get<std::uint64_t>();
      }
    }
    auto p = body.find("peer_id");
    if (p != body.end() && !p->is_null()) {
      if (!p->is_string()) {
        bad = "peer_id must be a string";
      } else {
        peer = p->get<std::string>();
      }
    }
    // The check dials the machine it names: a request has to say which one (host id 0 still
    // names this machine).
    if (bad.empty() && (h == body.end() || h->is_null()) && (p == body.end() || p->is_null())) {
      bad = "host_id or peer_id is required";
    }
  }
  if (!bad.empty()) {
    return WriteErrorWith(resp, 400, "invalid_request", {{"message", bad}});
  }
  auto result = checker_->CheckPeer(RequestContext(req), host, peer);
  if (result) return WriteJSON(resp, 200, *result);
  const Error& err = result.error();
  if (const auto* limited = err.Detail<RateLimited>()) {
    // Rounded up, so 5.2s becomes 6 and a client that obeys the header doesn't come back too
    // early.
    auto secs = std::chrono::ceil<std::chrono::seconds>(limited->RetryAfter).count();
    resp.headers.Set("Retry-After", std::to_string(secs));
    return WriteErrorWith(resp, 429, "rate_limited", {{"retry_after_s", secs}});
  }
  if (err.Is(kErrUnknownHost)) return WriteError(resp, 404, "unknown_host");
  if (err.Is(kErrUnknownPeer)) return WriteError(resp, 404, "unknown_peer");
  WriteError(resp, 500, err.Message());
}

}  // namespace keldra::netbird::view

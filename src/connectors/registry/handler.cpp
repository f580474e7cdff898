/*
 * Turns the connector HTTP requests into service calls and their results into JSON. A body is
 * parsed and checked first, so malformed input is answered with 400 before the service is called.
 * The service's result then goes out under a fixed key, or its error goes to one of two
 * translators: ProbeError where a remote system had to be contacted, RepositoryError where a
 * stored row is changed or removed. The handlers keep no state between requests; they share only
 * the service and the logger.
 */
#include "connectors/registry/handler.h"

#include <charconv>
#include <optional>

#include <nlohmann/json.hpp>

#include "api/httputil/respond.h"
#include "lib/db/database.h"
#include "lib/httpclient/httpclient.h"

namespace keldra::connectors::registry {

namespace {

using api::httputil::RequestContext;
using api::httputil::WriteError;
using api::httputil::WriteJSON;

// Accepts a whole decimal number from 1 up to the 64-bit limit. The end pointer must reach the end
// of the text, so "12x" is refused although 12 was read; an overflowing number fails through ec,
// and 0 is refused as an id.
std::optional<std::uint64_t> ParseID(std::string_view text) {
  std::uint64_t id = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  if (text.empty() || ec != std::errc() || p != text.data() + text.size() || id == 0) {
    return std::nullopt;
  }
  return id;
}

// The body of the hypervisor form; absent when malformed or incomplete.
std::optional<ConnectRequest> ReadConnectRequest(const http::Request& req) {
  auto j = nlohmann::json::parse(req.body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  ConnectRequest out;
  // Succeeds only for a string that is present and not empty, so a missing key, a number and ""
  // all end in the same refusal. The text is not trimmed here.
  auto text = [&](const char* key, std::string& into) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_string()) return false;
    into = it->get<std::string>();
    return !into.empty();
  };
  if (!text("endpoint", out.Endpoint) || !text("token_id", out.TokenID) ||
      !text("secret", out.Secret)) {
    return std::nullopt;
  }
  // The flag is optional: absent or null leaves the default of ConnectRequest, but another type
  // such as "true" in quotes refuses the whole body instead of being ignored.
  if (auto it = j.find("skip_tls_verify"); it != j.end() && !it->is_null()) {
    if (!it->is_boolean()) return std::nullopt;
    out.SkipTLSVerify = it->get<bool>();
  }
  return out;
}

}  // namespace

// The order matters: a refused credential and a refused address are answered with 400 and leave no
// log entry, as the administrator can correct the input. What remains is logged and answered with
// 502.
void Handler::ProbeError(http::Response& resp, const Error& err) const {
  if (err.Is(kErrAuthFailed)) return WriteError(resp, 400, "auth_failed", err.Message());
  if (err.Is(httpclient::kErrAddressRefused)) {
    return WriteError(resp, 400, "address_not_allowed", kAddressNotAllowed);
  }
  logger_.Warn("connectors: probe failed", {{"error", err}});
  // How a connection failed (refused, timed out, no TLS, a stray reply) would map the network
  // behind this server port by port; the log keeps it, the answer does not.
  if (err.Is(kErrUnreachable)) {
    return WriteError(resp, 502, "unreachable",
                      "could not reach an API at that endpoint: check the address and port, and "
                      "for a self-signed certificate allow it with skip TLS verify");
  }
  WriteError(resp, 502, "unreachable", err.Message());
}

// Known kinds map to 404, 409 and 400 without logging. Only an error of no known kind is logged
// and becomes a 500, so a new sentinel from the service needs its own branch here to be answered
// otherwise.
void Handler::RepositoryError(http::Response& resp, const Error& err) const {
  if (err.Is(db::kErrRecordNotFound)) return WriteError(resp, 404, "connector not found");
  if (err.Is(kErrMixedVersions)) return WriteError(resp, 409, "mixed_versions", err.Message());
  if (err.Is(kErrInvalidPollerNode)) {
    return WriteError(resp, 400, "validation_error", err.Message());
  }
  logger_.Error("connectors: request failed", {{"error", err}});
  WriteError(resp, 500, err.Message());
}

void Handler::List(http::Request& req, http::Response& resp) const {
  auto list = service_.List(RequestContext(req));
  if (!list) {
    logger_.Error("connectors: list failed", {{"error", list.error()}});
    return WriteError(resp, 500, list.error().Message());
  }
  // Both lists start as explicit arrays so that an empty one is sent as [] and not as null.
  nlohmann::ordered_json discovered = nlohmann::ordered_json::array();
  for (const auto& h : list->Discovered) discovered.push_back(ToJson(h));
  nlohmann::ordered_json configured = nlohmann::ordered_json::array();
  for (const auto& c : list->Configured) configured.push_back(ToJson(c));
  WriteJSON(resp, 200, {{"discovered", discovered}, {"configured", configured}});
}

// Runs op on the body of the hypervisor form and answers its result under `key`.
template <typename Op>
void Handler::WithConnectRequest(http::Request& req, http::Response& resp, const char* key,
                                 Op op) const {
  auto body = ReadConnectRequest(req);
  if (!body) {
    return WriteError(resp, 400, "validation_error", "endpoint, token_id and secret are required");
  }
  // The result type of op picks the ToJson overload, so one template serves both the calls that
  // answer a connector and those that answer a preview. Its definition stands in this source file,
  // so only code here can instantiate it.
  auto result = op(RequestContext(req), *body);
  if (!result) return ProbeError(resp, result.error());
  WriteJSON(resp, 200, {{key, ToJson(*result)}});
}

void Handler::CreateProxmox(http::Request& req, http::Response& resp) const {
  WithConnectRequest(req, resp, "connector", [this](const Context& ctx, const ConnectRequest& r) {
    return service_.CreateProxmox(ctx, r);
  });
}

void Handler::TestProxmox(http::Request& req, http::Response& resp) const {
  WithConnectRequest(req, resp, "preview", [this](const Context& ctx, const ConnectRequest& r) {
    return service_.TestProxmox(ctx, r);
  });
}

void Handler::CreatePBS(http::Request& req, http::Response& resp) const {
  WithConnectRequest(req, resp, "connector", [this](const Context& ctx, const ConnectRequest& r) {
    return service_.CreatePBS(ctx, r);
  });
}

void Handler::TestPBS(http::Request& req, http::Response& resp) const {
  WithConnectRequest(req, resp, "preview", [this](const Context& ctx, const ConnectRequest& r) {
    return service_.TestPBS(ctx, r);
  });
}

void Handler::SavePexels(http::Request& req, http::Response& resp) const {
  auto j = nlohmann::json::parse(req.body, nullptr, false);
  PexelsRequest body;
  bool ok = !j.is_discarded() && j.is_object();
  for (auto [key, into] : {std::pair{"api_key", &body.APIKey}, std::pair{"query", &body.Query}}) {
    // Stops at the first failure. Without this, a valid "query" after an "api_key" of the wrong
    // type would set ok back to true and the bad body would pass.
    if (!ok) break;
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) continue;
    ok = it->is_string();
    if (ok) *into = it->get<std::string>();
  }
  if (!ok) return WriteError(resp, 400, "validation_error", "invalid request body");
  auto row = service_.SavePexels(RequestContext(req), body);
  // A missing key is the caller's mistake and is picked out before ProbeError, which knows no such
  // kind and would answer 502.
  if (!row && row.error().Is(kErrKeyRequired)) {
    return WriteError(resp, 400, "validation_error", "api_key: " + row.error().Message());
  }
  if (!row) return ProbeError(resp, row.error());
  WriteJSON(resp, 200, {{"connector", ToJson(*row)}});
}

void Handler::Update(http::Request& req, http::Response& resp) const {
  auto id = ParseID(req.Param("id"));
  if (!id) return WriteError(resp, 400, "invalid connector id");
  auto j = nlohmann::json::parse(req.body, nullptr, false);
  std::optional<bool> enabled;
  std::optional<std::string> node;
  bool ok = !j.is_discarded() && j.is_object();
  if (ok) {
    if (auto it = j.find("enabled"); it != j.end() && !it->is_null()) {
      ok = it->is_boolean();
      if (ok) enabled = it->get<bool>();
    }
    // Testing ok first keeps a wrongly typed "enabled" from being overruled by a valid
    // "poller_node". An empty string counts as given, so {"poller_node": ""} passes the check
    // below and reaches the service.
    if (auto it = j.find("poller_node"); ok && it != j.end() && !it->is_null()) {
      ok = it->is_string();
      if (ok) node = it->get<std::string>();
    }
  }
  if (!ok || (!enabled && !node)) {
    return WriteError(resp, 400, "validation_error", "enabled or poller_node is required");
  }
  Context ctx = RequestContext(req);
  // A placeholder only: the check above ensures that at least one of the two branches runs and
  // replaces it, so the row is valid when it is answered. With both fields given, the answer is
  // the row from SetEnabled, which runs only if SetPollerNode succeeded.
  Result<Connector> row = Fail(db::kErrRecordNotFound);
  if (node) {
    row = service_.SetPollerNode(ctx, *id, *node);
    if (!row) return RepositoryError(resp, row.error());
  }
  if (enabled) {
    row = service_.SetEnabled(ctx, *id, *enabled);
    if (!row) return RepositoryError(resp, row.error());
  }
  WriteJSON(resp, 200, {{"connector", ToJson(*row)}});
}

void Handler::Delete(http::Request& req, http::Response& resp) const {
  auto id = ParseID(req.Param("id"));
  if (!id) return WriteError(resp, 400, "invalid connector id");
  // Only the exact text "true" asks for the hosts to be removed; "1", "TRUE" or no parameter keeps
  // this false.
  bool remove_hosts = req.QueryOr("remove_hosts") == "true";
  if (auto st = service_.Delete(RequestContext(req), *id, remove_hosts); !st) {
    return RepositoryError(resp, st.error());
  }
  WriteJSON(resp, 200, {{"removed", *id}});
}

void Handler::Sync(http::Request&, http::Response& resp) const {
  // The trigger returns nothing to check, so 202 says only that the sync was requested, not that
  // it succeeded.
  service_.TriggerSync();
  WriteJSON(resp, 202, {{"status", "sync_requested"}});
}

}  // namespace keldra::connectors::registry

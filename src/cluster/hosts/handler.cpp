/*
 * Turns HTTP requests into calls on the host service and the results into JSON. A handler parses
 * its path parameter if it has one, calls the service with the request's context, answers the
 * errors it recognises in their own way, logs the rest and answers 500, and wraps a success in an
 * object with one key. Only the full listing adds to what the service returned: looked-up
 * dashboard URLs and the "unheard" mark. Both go into the answer alone and are not written back.
 */
#include "cluster/hosts/handler.h"

#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "api/httputil/respond.h"
#include "lib/db/database.h"

namespace keldra::cluster::hosts {
namespace {

using api::httputil::RequestContext;
using api::httputil::WriteError;
using api::httputil::WriteJSON;
using nlohmann::ordered_json;

// Accepts a whole decimal number from 1 up that fits HostID. from_chars takes no leading blank or
// plus sign and reports overflow in ec; for "2x" it parses 2 and stops early, which the comparison
// of end with the end of the text catches.
std::optional<HostID> ParseHostID(std::string_view text) {
  HostID id = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || id == 0) {
    return std::nullopt;
  }
  return id;
}

// A machine unheard of for this long is offline (the health rule's window).
constexpr auto kUnheardWindow = std::chrono::seconds(45);

// A nullptr value becomes JSON null, which is how the current-host answer says {"host": null}.
ordered_json One(const char* key, ordered_json value) {
  ordered_json body = ordered_json::object();
  body[key] = std::move(value);
  return body;
}

template <typename T>
ordered_json List(const std::vector<T>& items) {
  // Starting from an array makes an empty vector come out as [] and not as null.
  ordered_json out = ordered_json::array();
  for (const T& item : items) out.push_back(ToJson(item));
  return out;
}

}  // namespace

// The order of the steps matters: URLs go into the Host values before these become JSON, the
// "unheard" marks into the finished JSON afterwards.
void Handler::HandleGetAllHosts(http::Request& req, http::Response& resp) {
  logger_.Debug("Handling get all hosts request",
                {{"client_ip", req.client_ip}, {"user_agent", req.headers.Get("User-Agent")}});
  Context ctx = RequestContext(req);
  auto hosts = service_.GetAllHosts(ctx);
  if (!hosts) {
    logger_.Error("Failed to get all hosts", {{"error", hosts.error()}});
    return WriteError(resp, 500, hosts.error().Message());
  }
  if (dashboard_urls_ != nullptr) {
    // Only the answer gets the URL: a node's address can change, so it is looked up each time.
    for (Host& host : *hosts) {
      // A stored URL wins, and the source is not asked for that host.
      if (!host.DashboardURL.empty()) continue;
      if (std::string url = dashboard_urls_->DashboardURL(ctx, host); !url.empty()) {
        host.DashboardURL = std::move(url);
      }
    }
  }
  logger_.Debug("All hosts information retrieved successfully", {{"count", hosts->size()}});
  ordered_json list = List(*hosts);
  // Read once, so that all rows are judged against the same moment. Empty without a Hearing and
  // also while nothing has been marked.
  const std::optional<TimePoint> since = hearing_ ? hearing_->Since() : std::nullopt;
  // With the mark 10 s old the rows are checked (10 < 45); at 46 s the block is skipped and old
  // times speak for themselves.
  if (since && std::chrono::system_clock::now() - *since < kUnheardWindow) {
    // List keeps the order of the hosts, so index i names the same machine in both.
    for (std::size_t i = 0; i < hosts->size(); ++i) {
      const Host& host = (*hosts)[i];
      // A host last seen exactly at the mark counts as heard. The key is left out, not set to
      // false, for the others.
      if (host.ID != kLocalHostID && host.LastSeen < *since) list[i]["unheard"] = true;
    }
  }
  WriteJSON(resp, 200, One("hosts", std::move(list)));
}

void Handler::HandleGetCurrentHost(http::Request& req, http::Response& resp) {
  logger_.Debug("Handling get current host request",
                {{"client_ip", req.client_ip}, {"user_agent", req.headers.Get("User-Agent")}});
  auto host = service_.GetCurrentHost(RequestContext(req));
  // A machine whose identity could never be read (only a loopback interface) has no row yet:
  // there is no host to show, which is no failure.
  if (!host && host.error().Is(db::kErrRecordNotFound)) {
    return WriteJSON(resp, 200, One("host", nullptr));
  }
  if (!host) {
    logger_.Error("Failed to get current host", {{"error", host.error()}});
    return WriteError(resp, 500, host.error().Message());
  }
  logger_.Debug("Current host information retrieved successfully", {{"host_id", host->ID}});
  WriteJSON(resp, 200, One("host", ToJson(*host)));
}

// Answers with the value the registration returned, not with a read through GetCurrentHost, so
// what that read adds, such as a node alert, is absent.
void Handler::HandleRegisterCurrentHost(http::Request& req, http::Response& resp) {
  logger_.Debug("Handling register current host request",
                {{"client_ip", req.client_ip}, {"user_agent", req.headers.Get("User-Agent")}});
  auto host = service_.RegisterOrUpdateCurrentHost(RequestContext(req));
  if (!host) {
    logger_.Error("Failed to register/update current host", {{"error", host.error()}});
    return WriteError(resp, 500, host.error().Message());
  }
  logger_.Debug("Current host registered/updated successfully", {{"host_id", host->ID}});
  WriteJSON(resp, 200, One("host", ToJson(*host)));
}

void Handler::HandleDeleteHost(http::Request& req, http::Response& resp) {
  auto host_id = ParseHostID(req.Param("id"));
  // Refused before the service is called, so a malformed id is a 400 whatever state the store is
  // in.
  if (!host_id) return WriteError(resp, 400, "invalid host id");
  if (auto st = service_.RemoveHost(RequestContext(req), *host_id); !st) {
    // The two refusals a caller can cause are answered without an error log; what remains is a
    // failure of the store.
    if (st.error().Is(kErrCannotRemoveSelf)) {
      return WriteError(resp, 400, "cannot remove this node's own host; use leave cluster");
    }
    if (st.error().Is(db::kErrRecordNotFound)) return WriteError(resp, 404, "host not found");
    logger_.Error("Failed to remove host", {{"error", st.error()}, {"host_id", *host_id}});
    return WriteError(resp, 500, st.error().Message());
  }
  logger_.Info("Host removed", {{"host_id", *host_id}});
  WriteJSON(resp, 200, One("removed", *host_id));
}

void Handler::HandleListPendingChanges(http::Request& req, http::Response& resp) {
  auto changes = service_.ListPendingChanges(RequestContext(req));
  if (!changes) {
    logger_.Error("Failed to list pending host changes", {{"error", changes.error()}});
    return WriteError(resp, 500, changes.error().Message());
  }
  WriteJSON(resp, 200, One("changes", List(*changes)));
}

void Handler::HandleApprovePendingChange(http::Request& req, http::Response& resp) {
  // Used as it came for the call, the log and the answer: other letter case or a stray blank makes
  // it another id.
  const std::string change_id(req.Param("change_id"));
  auto st = service_.ApprovePendingChange(RequestContext(req), change_id);
  if (st) {
    logger_.Info("Pending host change approved", {{"change_id", change_id}});
    return WriteJSON(resp, 200, One("applied", change_id));
  }
  if (st.error().Is(db::kErrRecordNotFound)) {
    return WriteError(resp, 404, "pending change not found");
  }
  // Detail gives null unless the error carries a MACConflictError, so this has to come before the
  // general 500.
  if (const auto* conflict = st.error().Detail<MACConflictError>()) {
    return api::httputil::WriteErrorWith(
        resp, 409, "mac_conflict",
        {{"message", conflict->Message()}, {"holder_host_id", conflict->HolderID}});
  }
  logger_.Error("Failed to approve pending host change",
                {{"error", st.error()}, {"change_id", change_id}});
  WriteError(resp, 500, st.error().Message());
}

// Rejecting the same id again still answers 200, while a second approval answers 404.
void Handler::HandleRejectPendingChange(http::Request& req, http::Response& resp) {
  const std::string change_id(req.Param("change_id"));
  auto st = service_.RejectPendingChange(RequestContext(req), change_id);
  if (st) {
    logger_.Info("Pending host change rejected", {{"change_id", change_id}});
    return WriteJSON(resp, 200, One("rejected", change_id));
  }
  if (st.error().Is(db::kErrRecordNotFound)) {
    return WriteError(resp, 404, "pending change not found");
  }
  logger_.Error("Failed to reject pending host change",
                {{"error", st.error()}, {"change_id", change_id}});
  WriteError(resp, 500, st.error().Message());
}

std::unique_ptr<Handler> NewHandler(log::Logger logger, Service& service) {
  return std::make_unique<Handler>(std::move(logger), service);
}

}  // namespace keldra::cluster::hosts

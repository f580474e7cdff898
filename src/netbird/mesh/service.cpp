/*
 * Serves the mesh endpoints of one node. A request passes from Handler, which checks the query or
 * JSON body, to Service, and the result goes back as JSON through WriteState or WriteJSON. Service
 * hands joins, leaves, cleanups and updates to the engine. For the node view it merges the peer
 * from the view service, the reported agents from the agent store and, for this node alone, the
 * engine's state. Errors from Service reach the client through WriteMeshError, while malformed
 * input is answered before Service is called.
 */
#include "netbird/mesh/service.h"

#include <charconv>

#include "api/httputil/respond.h"
#include "netbird/monitor/agent_feed.h"
#include "netbird/monitor/version.h"
#include "netbird/view/service.h"

namespace keldra::netbird::mesh {

namespace {

using api::httputil::RequestContext;
using api::httputil::WriteJSON;
using nlohmann::ordered_json;

constexpr std::string_view kOtherMachine = "joining the mesh is done on that node itself";

// No state becomes JSON null, so a client can tell it from a join that has ended.
ordered_json StateJson(const OptState& st) {
  if (!st) return nullptr;
  return record::ToJson(*st);
}

}  // namespace

// This call and the three below pass engine errors on unchanged, because WriteMeshError picks the
// answer by matching the error itself.
Result<OptState> Service::Join(const Context& ctx, JoinRequest req) {
  return d_.Engine->Join(ctx, std::move(req));
}
Result<OptState> Service::JoinState(const Context& ctx) { return d_.Engine->State(ctx); }
Result<OptState> Service::Leave(const Context& ctx, bool drop_identity) {
  return d_.Engine->Leave(ctx, drop_identity);
}
Result<OptState> Service::Cleanup(const Context& ctx) { return d_.Engine->Cleanup(ctx); }

// The engine goes first, so the node view read afterwards already includes the update it recorded.
Result<ordered_json> Service::UpdateAgent(const Context& ctx, const std::string& version) {
  if (auto u = d_.Engine->UpdateAgent(ctx, version); !u) return Fail(u.error());
  auto node = Node(ctx, 0);
  if (!node) return Fail(node.error());
  return (*node)["agent"];
}

// A failed peer or state lookup ends the call, whereas a missing or failed agent report only
// leaves the agent list empty. With LocalHostID 1, hosts 0 and 1 both give this node's view and
// host 7 gives another machine's.
Result<ordered_json> Service::Node(const Context& ctx, std::uint64_t host) {
  const bool local = host == 0 || host == d_.LocalHostID;
  // The lookups below need the real id, since 0 is only shorthand for this node.
  if (host == 0) host = d_.LocalHostID;
  ordered_json peer = nullptr;
  ordered_json roles = ordered_json::array();
  if (d_.View != nullptr) {
    auto state = d_.View->PeerState(ctx, host);
    if (!state) return Fail(state.error());
    // Roles are copied only together with a peer; without one the answer keeps null and an empty
    // array.
    if (*state && (**state).contains("peer") && !(**state)["peer"].is_null()) {
      peer = (**state)["peer"];
      if ((**state).contains("roles") && (**state)["roles"].is_array()) roles = (**state)["roles"];
    }
  }
  std::vector<Agent> agents;
  if (d_.Agents != nullptr) {
    TimePoint now = d_.Now ? d_.Now() : std::chrono::system_clock::now();
    if (auto report = d_.Agents->Get(ctx, host, now); report && *report) {
      agents = (*report)->Agents;
    }
  }
  // Points into agents, so that vector must not change while shown is in use. The first managed
  // agent wins over earlier unmanaged ones, and with none managed the first in the list is shown.
  const Agent* shown = nullptr;
  for (const auto& a : agents) {
    if (a.Managed) {
      shown = &a;
      break;
    }
  }
  if (shown == nullptr && !agents.empty()) shown = &agents.front();

  // Each key gets a default here, so the agent object has the same shape for local, remote and
  // unreported nodes.
  ordered_json agent{{"runtime", nullptr},     {"supported", false}, {"reason", ""},
                     {"version", nullptr},     {"status", nullptr},  {"netstack", false},
                     {"update_available", ""}, {"update", nullptr}};
  ordered_json join = nullptr;
  ordered_json names = nullptr;
  bool managed = false;
  OptState st;
  if (local) {
    auto loaded = d_.Engine->State(ctx);
    if (!loaded) return Fail(loaded.error());
    st = std::move(*loaded);
    join = StateJson(st);
    // The same rule as JoinState::Managed, so the two have to change together: a finished leave
    // ends management, otherwise the agent or a recorded peer proves it.
    managed = st && !(st->Op == kOpLeave && st->Step == kStepDone) &&
              (st->Agent || st->find(kKindPeer) != nullptr);
    names = record::ToJson(d_.Engine->Names(ctx));
    if (d_.Runtime != nullptr) {
      agent["runtime"] = d_.Runtime->Kind();
      RoleSupport support = d_.Runtime->Support(kRoleClient);
      agent["supported"] = support.Supported;
      agent["reason"] = support.Supported ? "" : support.Reason;
    }
    agent["netstack"] = d_.Netstack;
  } else {
    agent["reason"] = kOtherMachine;
    // Another machine's join state is not available here, so its reported agents decide.
    for (const auto& a : agents) managed = managed || a.Managed;
  }
  if (shown != nullptr) {
    // For this node the runtime was already set from d_.Runtime, which takes precedence over the
    // report.
    if (!local) agent["runtime"] = shown->Runtime;
    if (!shown->Version.empty()) agent["version"] = shown->Version;
    if (shown->Status) agent["status"] = record::ToJson(*shown->Status);
  }
  // st is loaded only for this node, so another machine's update stays null.
  if (st && st->Update) agent["update"] = record::ToJson(*st->Update);
  // An update is offered only for a managed agent. The view service names the target version;
  // without it the engine does, but only for this node.
  if (shown != nullptr && shown->Managed) {
    std::string target;
    if (d_.View != nullptr) {
      target = d_.View->AgentUpdateTarget(ctx);
    } else if (local) {
      target = d_.Engine->TargetAgentVersion(ctx);
    }
    if (!target.empty() && VersionOlder(shown->Version, target)) agent["update_available"] = target;
  }
  ordered_json agents_json = ordered_json::array();
  for (const auto& a : agents) agents_json.push_back(record::ToJson(a));
  return ordered_json{{"peer", std::move(peer)},
                      {"managed", managed},
                      {"agent", std::move(agent)},
                      {"roles", std::move(roles)},
                      {"join", std::move(join)},
                      {"agents", std::move(agents_json)},
                      {"local", local},
                      {"names", std::move(names)}};
}

// The checks run from specific to general: invalid input gives 400, an unsupported runtime or a
// known refusal gives 409, and whatever is left gives 500.
void WriteMeshError(http::Response& resp, const Error& err) {
  auto answer = [&](int status, std::string_view code, const std::string& message) {
    WriteJSON(resp, status, ordered_json{{"error", code}, {"message", message}});
  };
  if (IsInvalid(err)) return answer(400, "invalid_request", err.Message());
  if (IsUnsupported(err)) {
    std::string reason = err.Message();
    constexpr std::string_view kPrefix = "unsupported: ";
    // The prefix only marks the kind of error, which the code field already tells: "unsupported:
    // no controller" is answered as "no controller".
    if (reason.starts_with(kPrefix)) reason.erase(0, kPrefix.size());
    return WriteJSON(
        resp, 409, ordered_json{{"error", "unsupported"}, {"message", reason}, {"reason", reason}});
  }
  // A new sentinel needs a row here, or it is answered as an internal error with status 500.
  const std::pair<const Sentinel*, std::string_view> codes[] = {
      {&kErrBusy, "busy"},
      {&kErrNotConfigured, "not_configured"},
      {&kErrNotManaged, "not_managed"},
      {&kErrJoinPending, "join_pending"},
      {&kErrLeavePending, "leave_pending"},
      {&kErrNothingToClean, "nothing_to_clean"}};
  for (const auto& [sentinel, code] : codes) {
    if (err.Is(*sentinel)) return answer(409, code, err.Message());
  }
  answer(500, "internal", err.Message());
}

namespace {

void WriteBadBody(http::Response& resp, const std::string& message) {
  WriteJSON(resp, 400, ordered_json{{"error", "invalid_request"}, {"message", message}});
}

// A body is read only when the request declares one.
bool HasBody(const http::Request& req) {
  std::string_view length = req.headers.Get("Content-Length");
  // A length of "12" with no bytes still counts as a body, so ParseBody refuses it instead of the
  // handler falling back to defaults.
  return !(length.empty() || length == "0") || !req.body.empty();
}

Result<nlohmann::json> ParseBody(const http::Request& req) {
  // With exceptions turned off, bad JSON comes back as a discarded value that has to be tested
  // before use.
  auto j = nlohmann::json::parse(req.body, nullptr, false);
  if (j.is_discarded()) {
    return Fail(
        Error(req.body.empty() ? "unexpected end of JSON input" : "the body is not valid JSON"));
  }
  // The handlers look up members by key, which needs an object; valid JSON such as [] or 5 is
  // refused.
  if (!j.is_object()) return Fail(Error("the body must be a JSON object"));
  return j;
}

// The status applies to success only. Join and leave pass 202 because their work goes on after the
// answer.
void WriteState(http::Response& resp, int status, const Result<OptState>& st) {
  if (!st) return WriteMeshError(resp, st.error());
  WriteJSON(resp, status, StateJson(*st));
}

}  // namespace

void Handler::HandleNode(http::Request& req, http::Response& resp) {
  std::string text = req.QueryOr("host_id");
  std::uint64_t id = 0;
  if (!text.empty()) {
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
    // The whole text must be a number that fits 64 bits: "-1" fails at the sign, "7x" stops before
    // the x, and a value too large sets ec. An empty host_id skips this and means this node.
    if (ec != std::errc() || p != text.data() + text.size()) {
      return WriteBadBody(resp, "invalid host_id");
    }
  }
  auto view = service_.Node(RequestContext(req), id);
  if (!view) return WriteMeshError(resp, view.error());
  WriteJSON(resp, 200, *view);
}

void Handler::HandleJoinState(http::Request& req, http::Response& resp) {
  WriteState(resp, 200, service_.JoinState(RequestContext(req)));
}

void Handler::HandleJoin(http::Request& req, http::Response& resp) {
  // A join needs a role, so unlike leave and update it parses the body without asking HasBody, and
  // a missing one gives 400.
  auto body = ParseBody(req);
  if (!body) return WriteBadBody(resp, body.error().Message());
  // DecodeRequest takes text, hence the dump; it also reports members of the wrong type.
  auto join = DecodeRequest(body->dump());
  if (!join) return WriteBadBody(resp, join.error().Message());
  WriteState(resp, 202, service_.Join(RequestContext(req), std::move(*join)));
}

void Handler::HandleLeave(http::Request& req, http::Response& resp) {
  bool drop = false;
  if (HasBody(req)) {
    auto body = ParseBody(req);
    if (!body) return WriteBadBody(resp, body.error().Message());
    if (body->contains("drop_identity")) {
      // Tested first because get<bool> throws on another type; null is refused as well.
      if (!(*body)["drop_identity"].is_boolean()) {
        return WriteBadBody(resp, "drop_identity must be true or false");
      }
      drop = (*body)["drop_identity"].get<bool>();
    }
  }
  WriteState(resp, 202, service_.Leave(RequestContext(req), drop));
}

void Handler::HandleCleanup(http::Request& req, http::Response& resp) {
  WriteState(resp, 200, service_.Cleanup(RequestContext(req)));
}

void Handler::HandleUpdate(http::Request& req, http::Response& resp) {
  // Stays empty when the client names no version, and the engine receives it like that.
  std::string version;
  if (HasBody(req)) {
    auto body = ParseBody(req);
    if (!body) return WriteBadBody(resp, body.error().Message());
    if (body->contains("version")) {
      if (!(*body)["version"].is_string()) return WriteBadBody(resp, "version must be a string");
      version = (*body)["version"].get<std::string>();
    }
  }
  auto agent = service_.UpdateAgent(RequestContext(req), version);
  if (!agent) return WriteMeshError(resp, agent.error());
  WriteJSON(resp, 202, ordered_json{{"agent", std::move(*agent)}});
}

}  // namespace keldra::netbird::mesh

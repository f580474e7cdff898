/*
 * Answers the administrator's settings requests: server values, ports, Prometheus, database,
 * redeploys and updates. Handlers that take a body read it through Body and check it before they
 * change anything. Depending on the setting and on where the server runs, the change is then saved
 * through the shared ConfigWriter, filed as a request for the deployment controller, or both; a
 * saved value also goes into the process environment where a setter is given. restart_pending,
 * restart_required and apply_mode tell the client what is left to do. The hooks at the end let the
 * update service save its own settings through the same writer.
 */
#include "app/settings/handler.h"

#include <charconv>
#include <filesystem>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api/apperror/apperror.h"
#include "api/httputil/respond.h"
#include "deploy/state/files.h"
#include "deploy/state/validate.h"
#include "lib/base/strings.h"
#include "lib/crypto/variety.h"
#include "lib/http/binding.h"
#include "platform/envvars/names.h"
#include "platform/update/settings.h"

namespace keldra::app::settings {

namespace envvars = platform::envvars;

namespace {

using Json = nlohmann::ordered_json;

// The 200 answers share the shape {"data": ...}; UpdateNow builds the same shape itself for its
// 202.
void Answer(http::Response& resp, Json data) {
  api::httputil::WriteJSON(resp, 200, {{"data", std::move(data)}});
}

// Returns void, so a handler can refuse and leave in one statement: return Refuse(...).
void Refuse(http::Response& resp, int status, std::string_view code, std::string_view error) {
  api::httputil::WriteError(resp, status, code, error);
}

// A value the file cannot hold is the caller's mistake; any other failure is the server's.
void RefuseWriteFailure(http::Response& resp, const Error& err) {
  if (err.Is(ps::kErrInvalidValue)) return Refuse(resp, 400, "validation_error", err.Message());
  Refuse(resp, 500, "internal_error", err.Message());
}

// A value the controller's stack file cannot take is the caller's mistake, as is a desired
// state that must be repaired by hand; any other failure is the server's.
void RefuseRequestFailure(http::Response& resp, const Error& err) {
  if (err.Is(deploy::kErrInvalidValue)) return Refuse(resp, 400, "validation_error", err.Message());
  Refuse(resp, 500, "internal_error", err.Message());
}

// A failure of the self-update path: its text is what the administrator acts on (a refused
// signature, a checksum mismatch, a source that is down, a webhook that cannot be reached), so
// the answer carries it in every mode, and the log keeps it beside the request line.
void RefuseUpdate(http::Request& req, http::Response& resp, const log::Logger& logger,
                  std::string_view what, int status, std::string_view code, const Error& err) {
  // `what` goes to the log alone; the client gets the error's own message.
  logger.Error(what, {{"error", err}});
  api::apperror::WriteReason(req, resp, status, code, err.Message());
}

// Serves both a body that does not decode and a member of the wrong type, so the answer does not
// say which member was at fault.
void Invalid(http::Response& resp) {
  Refuse(resp, 400, "validation_error", "Invalid request data");
}

// How long "Update now" and turning automatic updates on wait for their installation before
// they answer that it goes on: well inside the server's write deadline, long enough for a
// refusal or a container's request to be answered as it stands.
constexpr std::chrono::seconds kUpdateAnswerWithin{30};

// A request body's members by type: a member of the wrong JSON type makes the whole body
// invalid; an absent or null one is empty (or, through the optional readers, absent).
class Body {
 public:
  // The rules are empty, so a missing member is not refused here; each handler decides what its
  // absence means.
  static std::optional<Body> Decode(const http::Request& req) {
    auto object = http::BindJSON(req, http::Rules());
    if (!object) return std::nullopt;
    return Body(std::move(*object));
  }
  // Members matched without regard to case, for the connection test's Go-style names.
  static std::optional<Body> DecodeAnyCase(const http::Request& req) {
    auto body = Decode(req);
    if (!body) return std::nullopt;
    nlohmann::json lowered = nlohmann::json::object();
    // From here on members are found by their lower-case names only. Should a body hold both
    // "Host" and "host", the later one in key order, "host", overwrites the other.
    for (auto& [key, value] : body->json_.items()) lowered[strings::ToLower(key)] = value;
    body->json_ = std::move(lowered);
    return body;
  }

  // A wrong type returns the same as an absent member and differs just in clearing ok_, which
  // nothing sets back. Handlers therefore read their members first and call Ok() before acting:
  // with {"hostname": 5} the reader gives nothing, and without that check the request would pass
  // as one that leaves the host name alone.
  std::optional<std::string> OptText(const char* key) {
    auto it = json_.find(key);
    if (it == json_.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) {
      ok_ = false;
      return std::nullopt;
    }
    return it->get<std::string>();
  }
  // Absent, null and "" become the same here. Where leaving a setting alone must differ from
  // clearing it, OptText is the reader to use.
  std::string Text(const char* key) { return OptText(key).value_or(""); }
  // Nothing is converted: "true" as a string or 1 as a number is a wrong type.
  std::optional<bool> OptFlag(const char* key) {
    auto it = json_.find(key);
    if (it == json_.end() || it->is_null()) return std::nullopt;
    if (!it->is_boolean()) {
      ok_ = false;
      return std::nullopt;
    }
    return it->get<bool>();
  }
  bool Flag(const char* key) { return OptFlag(key).value_or(false); }
  // False once any member had the wrong type.
  bool Ok() const { return ok_; }

 private:
  // Private, so a Body comes from one of the two decoders and json_ holds an object.
  explicit Body(nlohmann::json json) : json_(std::move(json)) {}
  nlohmann::json json_;
  bool ok_ = true;
};

std::string Trimmed(std::string_view s) { return std::string(strings::Trim(s)); }
std::string Lower(std::string_view s) { return strings::ToLower(strings::Trim(s)); }
const char* BoolText(bool b) { return b ? "true" : "false"; }

// Zero stands for text that is not a whole number: empty, "80a" or a number too large for an int.
// The range is not checked, so "70000" gives 70000; callers that need a real port check it
// themselves.
int PortNumber(std::string_view port) {
  port = strings::Trim(port);
  int n = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
  return ec == std::errc() && end == port.data() + port.size() ? n : 0;
}

// The port of a listen address (":8080", "0.0.0.0:8080", "[::]:8080"); empty when it names none.
std::string PortOf(std::string_view addr) {
  // The last colon is the one before the port, also in "[::]:8080". A bare "[::]" leaves "]"
  // behind it, which is no number and gives an empty result. Going through a number also turns
  // ":08080" into "8080".
  addr = strings::Trim(addr);
  const auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) return "";
  const int n = PortNumber(addr.substr(colon + 1));
  return n >= 1 && n <= 65535 ? std::to_string(n) : "";
}

}  // namespace

// Blanks around the number are accepted, so " 8080 " passes and has to be trimmed before it is
// stored. Empty text is refused; a caller for whom empty means "unchanged" must test for that
// first.
bool validPort(std::string_view port) {
  port = strings::Trim(port);
  int n = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
  return !port.empty() && ec == std::errc() && end == port.data() + port.size() && n >= 1 &&
         n <= 65535;
}

Handler::Handler(std::shared_ptr<ps::ConfigWriter> writer, platform::update::Service& updates,
                 HandlerOptions options)
    : writer_(std::move(writer)), updates_(updates), opts_(std::move(options)) {}

// The values are taken by reference because finalizeManagedPostgres may change them. The mode, the
// DSN and the credentials are therefore read after it, and a caller that saves the values must do
// so after this call.
Result<Handler::DBSwitch> Handler::PrepareDBSwitch(ps::ConfigValues& values) const {
  if (auto st = ps::finalizeManagedPostgres(values); !st) return Fail(st.error());
  DBSwitch result{.mode = ps::DatabaseMode(values)};
  // Without a controller nothing is filed, and saving the values is left to the caller.
  if (!Where().ControllerApplies()) return result;
  // From here the controller has its target: mode, DSN and credentials go into the desired state
  // together. SwitchDB does not write the settings file in this case.
  if (auto st = deploy::WriteDesiredDatabase(
          opts_.data_dir, result.mode, ps::AssembleDSN(values),
          {.name = values.DBName, .user = values.DBUser, .password = values.DBPassword});
      !st) {
    return Fail(st.error());
  }
  result.controller_applies = true;
  return result;
}

// Asks again at each call. A handler that takes several decisions from the answer keeps it in a
// local, so that they agree with each other.
deploy::Deployment Handler::Where() const {
  return opts_.deployment ? opts_.deployment() : deploy::Deployment{};
}

// The controller comes first. A webhook counts just when the server is managed externally and a
// URL is saved; a managed server without a URL ends up as "manual", like a plain installation.
std::string Handler::applyMode() const {
  const deploy::Deployment where = Where();
  if (where.ControllerApplies()) return "controller";
  if (where.managed_externally && !updates_.DeployWebhookURL().empty()) {
    return "webhook";
  }
  return "manual";
}

// Called after the settings were saved, which is why a request that cannot be filed is not turned
// into an error status: the change stands, and the answer carries the reason and asks for a
// restart by hand.
Json Handler::requestRestart() const {
  auto filed = deploy::RequestRecreate(opts_.data_dir, opts_.db_type, opts_.db_dsn, Where());
  if (!filed) {
    return {{"restart_pending", false},
            {"restart_required", true},
            {"apply_mode", "manual"},
            {"error", filed.error().Message()}};
  }
  // The two flags are opposites: either the request was filed and a restart is coming, or somebody
  // has to restart the server.
  return {{"restart_pending", *filed}, {"restart_required", !*filed}, {"apply_mode", applyMode()}};
}

// Gives the HTTP port first and the cluster port second, as text; either may be empty when it is
// not known.
std::pair<std::string, std::string> Handler::currentPorts(const ps::ConfigValues& v) const {
  if (!Where().in_container) return {PortOf(v.Addr), PortOf(v.RaftBindAddr)};
  // The container's own listen address is the stack file's, the same in every stack: the
  // machine reaches the server on the port it publishes.
  std::string http = Trimmed(opts_.published_port);
  if (http.empty()) http = PortOf(v.Addr);
  // Unlike the HTTP port, the cluster port has no fallback to the bind address, so in a container
  // it is empty when no published one is given.
  return {http, Trimmed(opts_.published_raft_port)};
}

// Returns the reason for refusing, or empty text. Empty also covers the case where the ports could
// not be listed: that is logged and does not block the change. The given ports must have passed
// validPort, except that an empty cluster port means it stays as it is.
std::string Handler::portConflict(const std::pair<std::string, std::string>& now,
                                  const std::string& http_port,
                                  const std::string& raft_port) const {
  const int http = PortNumber(http_port);
  const int raft = PortNumber(raft_port);
  // Only a port that changes can be taken by someone else: the current ones are this server's.
  std::vector<int> wanted;
  // With 8080 and 7000 in use by this server, a request for 9090 and 7000 checks 9090 alone.
  // Checking 7000 too would find this server's own listener and refuse the change.
  if (http != PortNumber(now.first)) wanted.push_back(http);
  // An unknown current cluster port reads as 0, so a requested one then counts as changed and is
  // checked.
  if (!raft_port.empty() && raft != PortNumber(now.second)) wanted.push_back(raft);
  if (wanted.empty() || !opts_.listening_ports) return "";
  auto listening = opts_.listening_ports();
  if (!listening) {
    opts_.logger.Warn("settings: the machine's ports cannot be checked",
                      {{"error", listening.error()}});
    return "";
  }
  // The HTTP port, if it changes, comes first and is the one named when both are taken.
  for (int port : wanted) {
    if (listening->contains(port)) {
      return fmt::format(
          "Port {} is already in use on this machine; choose a free port (nothing was changed)",
          port);
    }
  }
  return "";
}

// Returns the values as written. Handlers copy these into the environment, not the request's own
// text, so that the file and the process agree.
Result<ps::ConfigValues> Handler::Change(const std::function<Status(ps::ConfigValues&)>& change) {
  return writer_->Update(change);
}

void Handler::GetConfig(http::Request& /*req*/, http::Response& resp) {
  // Read anew for each request, so the answer shows what is saved, which a running server may not
  // have taken up before its restart.
  auto v = writer_->ReadCurrentConfig();
  if (!v) return Refuse(resp, 500, "internal_error", v.error().Message());
  const auto [http_port, raft_port] = currentPorts(*v);
  // The Prometheus token itself is left out; the client learns just whether one is set.
  Answer(resp, {{"addr", v->Addr},
                // The ports the Ports form shows: the machine's, in a stack.
                {"http_port", http_port},
                {"raft_port", raft_port},
                // A stack's file sets the listen address, not the settings file.
                {"addr_set_by_stack", Where().in_container},
                {"gin_mode", v->GinMode},
                {"debug", v->Debug},
                {"keldra_hostname", v->KeldraHostname},
                {"keldra_ipv4", v->KeldraIPv4},
                {"raft_enabled", v->RaftEnabled},
                {"raft_bind_addr", v->RaftBindAddr},
                {"raft_advertise_addr", v->RaftAdvertiseAddr},
                {"db_type", v->DBType},
                {"prometheus_enabled", v->PrometheusEnabled},
                {"prometheus_auth", v->PrometheusAuth},
                {"prometheus_token_set", !strings::Trim(v->PrometheusToken).empty()},
                {"managed_externally", Where().managed_externally}});
}

// An absent member leaves its setting as it is, while an empty string is a value: {"hostname": ""}
// clears the host name. In a container the settings file's listen address is not changed.
void Handler::UpdateServer(http::Request& req, http::Response& resp) {
  auto body = Body::Decode(req);
  if (!body) return Invalid(resp);
  auto gin_mode = body->OptText("gin_mode");
  auto debug = body->OptFlag("debug");
  auto hostname = body->OptText("hostname");
  auto ipv4 = body->OptText("ipv4");
  auto addr = body->OptText("addr");
  // Asked after the last of the five reads, since each of them can find a wrong type.
  if (!body->Ok()) return Invalid(resp);
  if (gin_mode) {
    *gin_mode = Lower(*gin_mode);
    if (*gin_mode != "debug" && *gin_mode != "release") {
      return Refuse(resp, 400, "validation_error", "gin_mode must be debug or release");
    }
  }
  // Taken once, so the refusal below and the decision whether to write the address rest on the
  // same answer.
  const bool in_container = Where().in_container;
  if (addr && in_container) {
    // The stack file gives the container its listen address; a saved one would be ignored.
    auto current = writer_->ReadCurrentConfig();
    if (!current) return Refuse(resp, 500, "internal_error", current.error().Message());
    // A form that sends the address back unchanged is let through: with ":8080" saved, ":8080"
    // passes and is not written, while ":9090" is refused.
    if (Trimmed(*addr) != Trimmed(current->Addr)) {
      return Refuse(resp, 400, "validation_error",
                    "In a compose stack the stack file sets the listen address; change the "
                    "machine's HTTP port under Ports instead");
    }
  }
  const bool write_addr = addr.has_value() && !in_container;
  // The change is made on the values the writer hands in and touches just the members that were
  // sent, so the other settings keep what they hold at that moment.
  auto written = Change([&](ps::ConfigValues& v) {
    if (gin_mode) v.GinMode = *gin_mode;
    if (debug) v.Debug = BoolText(*debug);
    if (hostname) v.KeldraHostname = Trimmed(*hostname);
    if (ipv4) v.KeldraIPv4 = Trimmed(*ipv4);
    if (write_addr) v.Addr = Trimmed(*addr);
    return Ok();
  });
  if (!written) return RefuseWriteFailure(resp, written.error());
  // The environment follows the file, so a failed write leaves the process as it was. The address
  // is set just when it was written; otherwise the file's value would replace the one the stack
  // gave the container.
  if (opts_.set_env) {
    opts_.set_env(envvars::kGinMode, written->GinMode);
    opts_.set_env(envvars::kDebug, written->Debug);
    opts_.set_env(envvars::kHostname, written->KeldraHostname);
    opts_.set_env(envvars::kIPv4, written->KeldraIPv4);
    if (write_addr) opts_.set_env(envvars::kAddr, written->Addr);
  }
  Answer(resp, requestRestart());
}

// http_port is required; an empty or absent raft_port keeps the current cluster port.
void Handler::UpdatePorts(http::Request& req, http::Response& resp) {
  auto body = Body::Decode(req);
  if (!body) return Invalid(resp);
  const std::string http_port = body->Text("http_port");
  const std::string raft_port = body->Text("raft_port");
  if (!body->Ok()) return Invalid(resp);
  if (!validPort(http_port) || (!raft_port.empty() && !validPort(raft_port))) {
    return Refuse(resp, 400, "validation_error", "ports must be 1-65535");
  }
  auto current = writer_->ReadCurrentConfig();
  if (!current) return Refuse(resp, 500, "internal_error", current.error().Message());
  const auto now = currentPorts(*current);
  // Compared as numbers, so "08080" and "8080" count as equal. Without a new cluster port the
  // current one is compared; if that is unknown it reads as 0, which no valid HTTP port equals.
  if (PortNumber(http_port) == PortNumber(raft_port.empty() ? now.second : raft_port)) {
    return Refuse(resp, 400, "validation_error",
                  "The HTTP port and the cluster port must differ (both are " +
                      std::to_string(PortNumber(http_port)) + ")");
  }
  // Nothing has been saved or filed up to here, as the refusal's text promises.
  if (std::string why = portConflict(now, http_port, raft_port); !why.empty()) {
    return Refuse(resp, 409, "port_in_use", why);
  }
  const deploy::Deployment where = Where();
  // In a container the ports in question are those the machine publishes, which the settings file
  // does not control. The change is filed as a request and the file stays untouched.
  if (where.in_container) {
    auto filed = deploy::RequestPortChange(opts_.data_dir, opts_.db_type, opts_.db_dsn, http_port,
                                           raft_port, where);
    if (!filed) return RefuseRequestFailure(resp, filed.error());
    return Answer(
        resp,
        {{"restart_pending", *filed}, {"restart_required", !*filed}, {"apply_mode", applyMode()}});
  }
  auto written = Change([&](ps::ConfigValues& v) {
    v.Addr = ":" + Trimmed(http_port);
    if (!raft_port.empty()) v.RaftBindAddr = ":" + Trimmed(raft_port);
    return Ok();
  });
  if (!written) return RefuseWriteFailure(resp, written.error());
  if (opts_.set_env) {
    opts_.set_env(envvars::kAddr, written->Addr);
    // An empty bind address is not put into the environment; the file may hold none when the
    // cluster port was left alone.
    if (!written->RaftBindAddr.empty())
      opts_.set_env(envvars::kRaftBindAddr, written->RaftBindAddr);
  }
  // Nothing was filed on this path, so the restart is the administrator's to make.
  Answer(resp,
         {{"restart_pending", false}, {"restart_required", true}, {"apply_mode", applyMode()}});
}

void Handler::UpdatePrometheus(http::Request& req, http::Response& resp) {
  auto body = Body::Decode(req);
  if (!body) return Invalid(resp);
  const bool enabled = body->Flag("enabled");
  // Authentication counts just while the endpoint is enabled. Turning the endpoint off therefore
  // turns authentication off too, and the saved token is cleared below.
  const bool auth = enabled && body->Flag("auth");
  const auto token = body->OptText("token");
  if (!body->Ok()) return Invalid(resp);
  // Checks a newly sent token before the file is touched. A blank one means "keep the saved token"
  // and is not examined.
  if (auth && token && !strings::Trim(*token).empty()) {
    if (auto st = crypto::CheckSecretVariety(envvars::kPrometheusToken, strings::Trim(*token));
        !st) {
      return Refuse(resp, 400, "validation_error", st.error().Message());
    }
  }
  bool missing_token = false;
  // Whether a token is missing can be told only against the saved values, so the check runs inside
  // the change. With auth on, a request without a token passes if one is saved and fails if none
  // is; with auth off the saved token is removed.
  auto written = Change([&](ps::ConfigValues& v) -> Status {
    v.PrometheusEnabled = BoolText(enabled);
    v.PrometheusAuth = BoolText(auth);
    if (auth) {
      if (token && !strings::Trim(*token).empty()) v.PrometheusToken = Trimmed(*token);
    } else {
      v.PrometheusToken.clear();
    }
    if (auth && strings::Trim(v.PrometheusToken).empty()) {
      missing_token = true;
      return Fail(Error("a bearer token is required when auth is enabled"));
    }
    return Ok();
  });
  // Must come before the test of `written`: the failed change would otherwise be answered as a
  // failed write, with 500 in place of 400.
  if (missing_token) {
    return Refuse(resp, 400, "validation_error", "a bearer token is required when auth is enabled");
  }
  if (!written) return RefuseWriteFailure(resp, written.error());
  if (opts_.set_env) {
    opts_.set_env(envvars::kPrometheusEnabled, written->PrometheusEnabled);
    opts_.set_env(envvars::kPrometheusAuth, written->PrometheusAuth);
    opts_.set_env(envvars::kPrometheusToken, written->PrometheusToken);
  }
  Answer(resp, requestRestart());
}

void Handler::Redeploy(http::Request& req, http::Response& resp) {
  // Asked once, so the branches below cannot work from different answers.
  const std::string mode = applyMode();
  if (mode == "webhook") {
    // Runs under a background context, not the request's, so the call does not depend on the
    // request still being open.
    auto message = updates_.RedeployViaWebhook(Context::Background());
    if (!message) {
      return RefuseUpdate(req, resp, opts_.logger, "redeploy: the deploy webhook failed", 400,
                          "redeploy_failed", message.error());
    }
    return Answer(resp, {{"apply_mode", "webhook"}, {"message", *message}});
  }
  if (mode == "controller") {
    auto filed = deploy::RequestRecreate(opts_.data_dir, opts_.db_type, opts_.db_dsn, Where());
    if (!filed) {
      return RefuseUpdate(req, resp, opts_.logger, "redeploy: the request to the controller failed",
                          500, "internal_error", filed.error());
    }
    // restart_pending repeats what the filing reported, so it is false when no request was filed.
    return Answer(resp, {{"apply_mode", "controller"}, {"restart_pending", *filed}});
  }
  Answer(resp, {{"apply_mode", "manual"}, {"message", "Restart the app (or redeploy) to apply."}});
}

// Puts the desired state beside the controller's report so that a client can follow a change. A
// state or report that cannot be read does not fail the request: its reason goes into
// desired_error or controller_error, next to whatever could be read.
void Handler::GetDeployment(http::Request& /*req*/, http::Response& resp) {
  const deploy::Deployment where = Where();
  Json out = {{"in_container", where.in_container},
              {"managed_externally", where.managed_externally},
              {"apply_mode", applyMode()}};
  // Without a controller there is neither state nor report to read, and the answer ends with these
  // three members.
  if (!where.ControllerApplies()) return Answer(resp, std::move(out));

  // Stays 0 when there is no desired state or it cannot be read.
  long long desired_generation = 0;
  if (auto desired = deploy::ReadDesiredState(opts_.data_dir); !desired) {
    out["desired_error"] = desired.error().Message();
  } else if (*desired) {
    desired_generation = (*desired)->generation;
  }
  out["desired_generation"] = desired_generation;
  // Remains empty both without a report and with an unreadable one. "controller" is null in either
  // case, and controller_error tells them apart.
  std::optional<deploy::ControllerStatus> status;
  if (auto read = deploy::ReadControllerStatus(opts_.data_dir); !read) {
    out["controller_error"] = read.error().Message();
  } else {
    status = std::move(*read);
  }
  Json units = Json::array();
  if (status) {
    out["controller"] = {{"generation", status->generation},
                         {"phase", status->phase},
                         {"message", status->message},
                         {"error", status->error},
                         {"updated_at", status->updated_at}};
    // Units are listed in the order of kUnits, and those the report does not mention are left out.
    for (std::string_view unit : deploy::kUnits) {
      auto it = status->services.find(std::string(unit));
      if (it == status->services.end()) continue;
      const deploy::ControllerStatus view = status->UnitView(unit);
      units.push_back({{"unit", unit},
                       {"phase", view.phase},
                       {"message", view.message},
                       {"error", view.error},
                       {"updated_at", view.updated_at},
                       {"applied_generation", it->second.applied_generation}});
    }
  } else {
    out["controller"] = nullptr;
  }
  out["units"] = std::move(units);
  // A request waits until the controller has reported the generation it produced.
  const long long reported = status ? status->generation : 0;
  // With generation 5 desired and 4 reported this is true; with 5 reported it stays true while the
  // phase is still applying, and turns false after that. Without a state or a report both numbers
  // are 0 and nothing is waited for.
  out["waiting"] =
      desired_generation > reported || (status && status->phase == deploy::kPhaseApplying);
  Answer(resp, std::move(out));
}

// Tries a connection and saves nothing. A failed connection is a result, not an error of the
// request, so it is answered 200 with "ok" false and the reason.
void Handler::TestDB(http::Request& req, http::Response& resp) {
  auto body = Body::DecodeAnyCase(req);
  if (!body) return Invalid(resp);
  std::string dsn = Trimmed(body->Text("dsn"));
  // A given DSN wins, and the separate members are then not even read, so a wrong type among them
  // goes unnoticed.
  if (dsn.empty()) {
    dsn = ps::AssembleDSN({.DBType = "postgres",
                           .DBHost = body->Text("host"),
                           .DBPort = body->Text("port"),
                           .DBName = body->Text("name"),
                           .DBUser = body->Text("user"),
                           .DBPassword = body->Text("password"),
                           .DBSSLMode = body->Text("sslmode")});
  }
  // Comes after the DSN is put together because the members are read there. A DSN built from
  // members of the wrong type is dropped here, before the test could use it.
  if (!body->Ok()) return Invalid(resp);
  Status st = opts_.test_postgres ? opts_.test_postgres(dsn) : Failf("no database test available");
  if (!st) return Answer(resp, {{"ok", false}, {"error", st.error().Message()}});
  Answer(resp, {{"ok", true}});
}

// Prepares the move to another database in steps ordered so that a refusal comes before anything
// lasting: the request is checked, the values are tried against the file's format, the accounts
// are exported, and just then is the switch filed or saved. A failure after the export removes the
// dump again. The running server keeps its database until it restarts.
void Handler::SwitchDB(http::Request& req, http::Response& resp) {
  auto body = Body::Decode(req);
  if (!body) return Invalid(resp);
  const bool ack = body->Flag("acknowledge_data_loss");
  const std::string db_type = Lower(body->Text("db_type"));
  const bool managed = body->Flag("db_managed");
  const std::string host = body->Text("db_host"), port = body->Text("db_port"),
                    name = body->Text("db_name"), user = body->Text("db_user"),
                    password = body->Text("db_password"), sslmode = body->Text("db_sslmode"),
                    sqlite_path = body->Text("db_sqlite_path");
  if (!body->Ok()) return Invalid(resp);
  if (!ack) {
    return Refuse(resp, 400, "ack_required",
                  "acknowledge_data_loss must be true — metric history is not migrated");
  }
  if (db_type != "sqlite" && db_type != "postgres") {
    return Refuse(resp, 400, "validation_error", "db_type must be sqlite or postgres");
  }
  auto current = writer_->ReadCurrentConfig();
  if (!current) return Refuse(resp, 500, "internal_error", current.error().Message());
  // Starts from the saved settings so that the format check below covers the file as a whole, not
  // just the database members.
  ps::ConfigValues v = *current;
  v.DBType = db_type;
  v.DBManaged = managed;
  v.DBHost = host;
  v.DBPort = port;
  v.DBName = name;
  v.DBUser = user;
  v.DBPassword = password;
  v.DBSSLMode = sslmode;
  if (db_type == "sqlite") {
    // For SQLite the DSN is the file's path, "stats.db" when none is given.
    v.DBDSN = Trimmed(sqlite_path).empty() ? "stats.db" : Trimmed(sqlite_path);
    v.DBHost.clear();
  }
  // Refuse a value the file cannot hold before the dump is written.
  if (auto text = ps::FormatEnvFile(writer_->Layout(), v); !text) {
    const int status = text.error().Is(ps::kErrInvalidValue) ? 400 : 500;
    return Refuse(resp, status, status == 400 ? "validation_error" : "internal_error",
                  text.error().Message());
  }

  // The accounts leave the live database before anything is switched; the old database itself
  // stays where it is, so a switch can always be taken back.
  if (!opts_.export_dump)
    return Refuse(resp, 500, "internal_error", "failed to export users/config: no database");
  // Has to succeed before PrepareDBSwitch, because a controller may act on the desired state as
  // soon as it is written and the new database would then start without the accounts.
  if (auto st = opts_.export_dump(opts_.dump_path); !st) {
    return Refuse(resp, 500, "internal_error",
                  "failed to export users/config: " + st.error().Message());
  }
  auto remove_dump = [this] {
    // With an error code the removal does not throw when the file cannot be removed, and the
    // client still gets the reason that led here.
    std::error_code ec;
    std::filesystem::remove(opts_.dump_path, ec);
  };
  auto sw = PrepareDBSwitch(v);
  if (!sw) {
    remove_dump();
    const bool invalid = sw.error().Is(deploy::kErrInvalidValue);
    return Refuse(resp, invalid ? 400 : 500, invalid ? "validation_error" : "internal_error",
                  sw.error().Message());
  }
  // With a controller the desired state already carries the switch; without one the settings file
  // is what the next start reads.
  if (!sw->controller_applies) {
    // Copies the database members one by one instead of the whole of `v`, so that another setting
    // saved since the read above is not put back to its old value. A new database member has to be
    // added here as well.
    auto written = Change([&v](ps::ConfigValues& file) {
      file.DBType = v.DBType;
      file.DBManaged = v.DBManaged;
      file.DBHost = v.DBHost;
      file.DBPort = v.DBPort;
      file.DBName = v.DBName;
      file.DBUser = v.DBUser;
      file.DBPassword = v.DBPassword;
      file.DBSSLMode = v.DBSSLMode;
      file.DBDSN = v.DBDSN;
      return Ok();
    });
    if (!written) {
      remove_dump();
      return RefuseWriteFailure(resp, written.error());
    }
  }
  // Logs the mode alone, since the DSN and the values hold the password.
  opts_.logger.Info("Database switch prepared",
                    {{"db_mode", sw->mode}, {"controller_applies", sw->controller_applies}});
  Answer(resp, {{"db_mode", sw->mode},
                {"restart_pending", sw->controller_applies},
                {"restart_required", !sw->controller_applies},
                {"apply_mode", applyMode()}});
}

// An absent "enabled" reads as false and so turns automatic updates off.
void Handler::SetAutoUpdate(http::Request& req, http::Response& resp) {
  auto body = Body::Decode(req);
  if (!body) return Invalid(resp);
  const bool enabled = body->Flag("enabled");
  if (!body->Ok()) return Invalid(resp);
  // Turning them on may start an installation. The wait for it is limited, and the background
  // context keeps it from being tied to this request.
  if (auto st = updates_.SetAutoUpdate(Context::Background(), enabled, kUpdateAnswerWithin); !st) {
    return RefuseUpdate(req, resp, opts_.logger, "update: saving automatic updates failed", 500,
                        "internal_error", st.error());
  }
  Answer(resp, platform::update::ToJson(updates_.Status()));
}

// StartUpdateNow has three outcomes: an error, success without a value while the installation
// still runs, and success with a message when it ended in time. They are told apart in that sense
// below, and each known error gets its own status and code for the client to act on.
void Handler::UpdateNow(http::Request& req, http::Response& resp) {
  auto started = updates_.StartUpdateNow(kUpdateAnswerWithin);
  // Still downloading: the installation goes on, and the status's update_running follows it up
  // to the server's restart.
  if (started && !*started) {
    return api::httputil::WriteJSON(
        resp, 202,
        {{"data",
          {{"message",
            "Installing the release — this can take a few minutes; the server restarts on it "
            "once it is installed."},
           {"running", true}}}});
  }
  // A second request does not start a second installation; it is told to wait for the first.
  if (!started && started.error().Is(platform::update::kErrUpdateRunning)) {
    return Refuse(resp, 409, "update_running",
                  "An update is being installed already; wait for it to finish.");
  }
  // The case without a value has returned above, so the inner value can be read here. Folding both
  // layers into one Result lets the checks below look at a single error.
  Result<std::string> message =
      started ? Result<std::string>(**started) : Result<std::string>(Fail(started.error()));
  // This refusal and the two after it are conflicts with how the server is set up, not failures of
  // an attempt, so they are answered 409 and not logged here as errors.
  if (!message && message.error().Is(platform::update::kErrUpgradeThroughPackage)) {
    return Refuse(resp, 409, "upgrade_through_package", message.error().Message());
  }
  if (!message && message.error().Is(platform::update::kErrInstallStepRefuses)) {
    return Refuse(resp, 409, "install_step_refuses", message.error().Message());
  }
  if (!message && message.error().Is(platform::update::kErrNoReleaseKey)) {
    return Refuse(resp, 409, "no_release_key", message.error().Message());
  }
  // The release sources' failure, not this server's: a gateway's answer, with their reasons.
  if (!message && message.error().Is(platform::update::kErrNoSourceAnswered)) {
    return RefuseUpdate(req, resp, opts_.logger, "update: update now failed", 502,
                        "release_source_unavailable", message.error());
  }
  // No source is configured at all, so there is nothing a gateway could have failed to reach: 503,
  // not the 502 above.
  if (!message && message.error().Is(platform::update::kErrNoSourceConfigured)) {
    return RefuseUpdate(req, resp, opts_.logger, "update: update now failed", 503,
                        "no_release_source", message.error());
  }
  // Takes whatever error the checks above did not name, so a new specific case has to go before
  // it.
  if (!message) {
    return RefuseUpdate(req, resp, opts_.logger, "update: update now failed", 500, "update_failed",
                        message.error());
  }
  Answer(resp, {{"message", *message}});
}

void Handler::GetDeployWebhook(http::Request& /*req*/, http::Response& resp) {
  // The URL carries the orchestrator's token: only its host is shown.
  Answer(resp, {{"url", platform::update::RedactWebhookURL(updates_.DeployWebhookURL())}});
}

void Handler::SetDeployWebhook(http::Request& req, http::Response& resp) {
  auto body = Body::Decode(req);
  if (!body) return Invalid(resp);
  const std::string url = body->Text("url");
  if (!body->Ok()) return Invalid(resp);
  // Any failure here is answered as the caller's mistake, with the service's own reason.
  if (auto st = updates_.SetDeployWebhook(url); !st) {
    return Refuse(resp, 400, "validation_error", st.error().Message());
  }
  // The whole update status goes back, so the client can refresh its view without a second
  // request.
  Answer(resp, platform::update::ToJson(updates_.Status()));
}

void Handler::SetReleaseChannel(http::Request& req, http::Response& resp) {
  auto body = Body::Decode(req);
  if (!body) return Invalid(resp);
  // Trimmed and lowered before it is compared and saved, so " Beta " is accepted as "beta".
  const std::string channel = Lower(body->Text("channel"));
  if (!body->Ok()) return Invalid(resp);
  if (channel != "stable" && channel != "beta") {
    return Refuse(resp, 400, "validation_error", "channel must be stable or beta");
  }
  if (auto st = updates_.SetReleaseChannel(Context::Background(), channel); !st) {
    return RefuseUpdate(req, resp, opts_.logger, "update: saving the release channel failed", 500,
                        "internal_error", st.error());
  }
  Answer(resp, platform::update::ToJson(updates_.Status()));
}

// One key of the file changed under the writer's lock, then in the process environment.
Status PersistKey(ps::ConfigWriter& writer, const SetEnvFn& set_env, std::string_view key,
                  std::string ps::ConfigValues::*member, std::string_view value) {
  // `key` and `member` must name the same setting, as the compiler cannot check the pair: the
  // member decides what the file gets, the key which variable the process sees.
  auto written = writer.Update([&](ps::ConfigValues& v) {
    v.*member = std::string(value);
    return Ok();
  });
  // Leaves before the environment is touched, so a failed write does not give the process a value
  // the file lacks.
  if (!written) return Fail(written.error());
  if (set_env) set_env(key, value);
  return Ok();
}

// Makes the function through which the update service saves its automatic-update flag. The writer
// is captured by reference and must outlive the hook; the environment setter is moved in and
// belongs to it.
platform::update::PersistFn AutoUpdateHook(ps::ConfigWriter& writer, SetEnvFn set_env) {
  return [&writer, set_env = std::move(set_env)](bool enabled) {
    return PersistKey(writer, set_env, platform::update::kAutoUpdateVariable,
                      &ps::ConfigValues::AutoUpdate, BoolText(enabled));
  };
}

// Saves the webhook URL the same way, with the same demand on the writer's lifetime. The text is
// stored as it is given, so checking it is up to the code that calls the hook.
platform::update::PersistTextFn WebhookHook(ps::ConfigWriter& writer, SetEnvFn set_env) {
  return [&writer, set_env = std::move(set_env)](std::string_view url) {
    return PersistKey(writer, set_env, platform::update::kDeployWebhookVariable,
                      &ps::ConfigValues::DeployWebhookURL, url);
  };
}

// Does the same for the release channel; the value is not checked here against "stable" and
// "beta", which SetReleaseChannel does for requests.
platform::update::PersistTextFn ChannelHook(ps::ConfigWriter& writer, SetEnvFn set_env) {
  return [&writer, set_env = std::move(set_env)](std::string_view channel) {
    return PersistKey(writer, set_env, platform::update::kReleaseChannelVariable,
                      &ps::ConfigValues::ReleaseChannel, channel);
  };
}

}  // namespace keldra::app::settings

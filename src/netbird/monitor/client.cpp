/*
 * Talks to the NetBird management API over HTTP and turns its answers into typed records. Requests
 * pass through Exchange by one of three ways: reads through Get, which may try twice; writes to
 * keys, groups, networks and peers through MeshSend, which tries once; and reverse proxy service
 * writes through Send, where the caller decides about a second try. Failures carry a detail record
 * with the status code, which the retry tests, IsAuthError and IsGone look at instead of the
 * message text. The client's address, token and options are set in New, and the request methods
 * are const.
 */
#include "netbird/monitor/client.h"

#include <cmath>
#include <functional>

#include <fmt/format.h>

#include "lib/base/strings.h"
#include "lib/http/request.h"
#include "lib/httpclient/httpclient.h"
#include "lib/record/json.h"
#include "lib/record/lenient.h"

namespace keldra::netbird {

namespace {

// 32u << 20 is 33,554,432 bytes, four times the room a write's answer gets, because a read can
// bring back a whole list in one body.
constexpr std::size_t kMaxReadBody = 32u << 20;
constexpr std::size_t kMaxWriteBody = 8u << 20;
constexpr std::size_t kMaxQuotedBody = 300;
// Mesh writes use this fixed limit in place of options_.timeout, which governs reads and service
// writes.
constexpr auto kMeshTimeout = std::chrono::seconds(60);

// A read answered with a status other than 2xx, 401, 403 and 404.
struct StatusError {
  // The retry test in Get reads this code: 503 earns a second attempt, 429 does not.
  int Code = 0;
};

// A service as the account reads and the service calls answer it; the answer must be an object.
Result<ServiceSpec> DecodeServiceSpec(const Json& j) {
  if (!j.is_object()) return Failf("the answer is not a JSON object");
  auto s = record::FromLenient<ServiceSpec>(j);
  // The default goes into Mode alone. Raw keeps the answer as the server sent it, so it still
  // shows that the mode was missing.
  if (s.Mode.empty()) s.Mode = "http";
  s.Raw = j;
  return s;
}

// Passes a failed read on unchanged and takes null for an empty list. Otherwise one item that is
// not an object fails the whole list, so a caller never works with a list that is silently short.
template <typename T>
Result<std::vector<T>> DecodeList(const Result<Json>& answer, const std::string& path) {
  if (!answer) return Fail(answer.error());
  if (answer->is_null()) return std::vector<T>{};
  if (!answer->is_array()) return Failf("netbird: decode {}: the answer is not a JSON list", path);
  std::vector<T> out;
  out.reserve(answer->size());
  for (const auto& item : *answer) {
    if (!item.is_object()) return Failf("netbird: decode {}: a list item is not an object", path);
    if constexpr (std::is_same_v<T, ServiceSpec>) {
      // Reading the result unchecked relies on the is_object test just above, since a value that
      // is not an object is the one thing DecodeServiceSpec refuses. A new failure there would
      // need a check here.
      out.push_back(*DecodeServiceSpec(item));
    } else {
      out.push_back(record::FromLenient<T>(item));
    }
  }
  return out;
}

// The object a mesh write answered with; an empty record when it answered none.
template <typename T>
Result<T> Created(const Result<Json>& answer) {
  if (!answer) return Fail(answer.error());
  // MeshSend returns a null value for an empty body, which ends up here as a record with default
  // members. Success therefore does not promise an id; a caller that needs one has to look.
  return record::FromLenient<T>(*answer);
}

// A request body; the management API reads its members in any order.
template <typename R>
Json Body(const R& r) {
  return Json(record::ToJson(r));
}

// The server's message: a JSON object's string member "message", trimmed; else empty.
std::string ServerMessage(std::string_view body) {
  // With exceptions turned off, a body that is not JSON, such as a proxy's HTML error page, gives
  // a discarded value instead of a throw.
  auto j = Json::parse(body, nullptr, false);
  return std::string(strings::Trim(record::LenientMember<std::string>(j, "message")));
}

std::string ReasonOr(std::string message, int code) {
  // Keeps an error from ending in a bare number: a 502 without a message reads "502 Bad Gateway".
  return message.empty() ? std::string(http::StatusText(code)) : message;
}

std::string QuotedBody(std::string_view body) {
  // Trimming comes before the cut, so leading blank lines do not use up the 300 bytes.
  auto t = strings::Trim(body);
  return std::string(t.substr(0, kMaxQuotedBody));
}

Error AuthFailure(int code, std::string message) {
  // The text is built first because message is moved into the AuthError afterwards. The detail is
  // what IsAuthError looks for, so 401 and 403 answers have to be turned into errors here.
  std::string text = message.empty()
                         ? fmt::format("netbird: authentication failed ({})", code)
                         : fmt::format("netbird: authentication failed ({}): {}", code, message);
  return Error(std::move(text)).WithDetail(AuthError{code, std::move(message)});
}

// The message of a refused write: the server's, else the start of its answer.
std::string WriteMessage(std::string_view body) {
  // For {"message":"name taken"} the result is "name taken", and for a plain text answer its first
  // 300 bytes. An empty body gives an empty string, for which the callers put in the status text.
  std::string msg = ServerMessage(body);
  return msg.empty() ? QuotedBody(body) : msg;
}

// One request to the management API: the token goes in the Authorization header only.
Result<httpclient::Response> Exchange(std::string url, const std::string& token,
                                      std::string_view method, const Json* body,
                                      std::chrono::milliseconds limit, std::size_t max_body) {
  httpclient::Request req{
      .method = std::string(method),
      .url = std::move(url),
      .headers = {{"Authorization", "Token " + token}, {"Accept", "application/json"}},
      .timeout = limit,
      .max_body = max_body,
      // The administrator types the management address: it may be on the LAN or this machine,
      // never the instance's metadata service.
      .allow_address = httpclient::NotLinkLocalOrMetadata};
  // A null body means the request has none, as for GET and DELETE, and then no Content-Type is
  // sent either.
  if (body != nullptr) {
    req.body = body->dump();
    req.headers.emplace_back("Content-Type", "application/json");
  }
  // An answer with an error status is still a response here; the callers sort the codes, because a
  // 404 means something different to each of them.
  return httpclient::Do(req);
}

// Covers the request's own time limit as well as the caller's deadline. WithRetry uses it to word
// the error, and the retry tests use it to allow a second attempt.
bool IsTimeout(const Error& err) {
  return err.Is(httpclient::kErrTimeout) || err.Is(kErrDeadlineExceeded);
}

// The time one attempt may take: the attempt limit, cut to what the caller has left.
std::chrono::milliseconds AttemptLimit(const Context& ctx, std::chrono::nanoseconds limit) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit);
  if (auto left = ctx.Remaining()) {
    // With a 30 s limit and 400 ms left, the attempt gets 400 ms. A remainder under a millisecond
    // is cut to 0 by the cast, and a deadline already past gives 0 or less; both are raised to 1
    // ms.
    ms = std::min(ms, std::max(std::chrono::milliseconds(1),
                               std::chrono::duration_cast<std::chrono::milliseconds>(*left)));
  }
  return ms;
}

// Runs attempt once and, when the error is retryable and the caller still waits, once more after
// the back-off. An error that is a time-out, or that stands after the caller gave up, is
// reported with the whole time spent.
template <typename T>
Result<T> WithRetry(const Context& ctx, std::chrono::nanoseconds backoff, bool may_retry,
                    const std::function<Result<T>()>& attempt,
                    const std::function<bool(const Error&)>& retryable, const std::string& what) {
  // Taken before the first attempt, so the time reported includes both attempts and the back-off
  // between them.
  auto start = std::chrono::steady_clock::now();
  Result<T> r = attempt();
  if (!r && may_retry && retryable(r.error()) && !ctx.Done()) {
    // WaitFor returns true when the caller gave up during the wait. The second attempt is then
    // left out and the first error stands; otherwise the second result replaces the first, whether
    // it succeeded or not.
    if (!ctx.WaitFor(backoff)) r = attempt();
  }
  if (r) return r;
  if (IsTimeout(r.error()) || ctx.Done()) {
    auto elapsed = std::chrono::steady_clock::now() - start;
    return Fail(
        Wrap(fmt::format("{}: no answer after {}", what, FormatElapsed(elapsed)), r.error()));
  }
  return r;
}

}  // namespace

// Works for reads and for both kinds of write, since GetOnce, MeshSend and SendOnce each build
// their 401 and 403 errors with AuthFailure.
bool IsAuthError(const Error& err) { return err.Detail<AuthError>() != nullptr; }

// A missing object shows up in two forms: GetOnce answers 404 with kErrNotFound, while MeshSend
// wraps it in a WriteError holding the code. A 404 on a service write is kErrServiceNotFound,
// which DeleteService tests for itself.
bool IsGone(const Error& err) {
  if (err.Is(kErrNotFound)) return true;
  const auto* w = err.Detail<WriteError>();
  return w != nullptr && w->StatusCode == 404;
}

std::string EscapePathSegment(std::string_view id) {
  std::string out;
  // The byte must be unsigned: isalnum is undefined for negative values, which a plain char can
  // give for bytes above 127. An id "a/b" becomes "a%2Fb" and stays one path segment; "é" in UTF-8
  // becomes "%C3%A9".
  for (unsigned char c : id) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string FormatElapsed(std::chrono::nanoseconds d) {
  // Rounding to tenths happens before the split into units, so 59.96 s becomes 600 tenths and
  // reads "1m0s", never "60s". For 3725.5 s the 37255 tenths give 1 h, 2 min and 55 tenths:
  // "1h2m5.5s".
  long long tenths =
      static_cast<long long>(std::llround(std::chrono::duration<double>(d).count() * 10.0));
  // Anything that rounds to no tenth, such as 40 ms, and any negative time ends here, so the
  // divisions below see positive numbers.
  if (tenths <= 0) return "0s";
  long long h = tenths / 36000;
  long long m = (tenths / 600) % 60;
  long long s10 = tenths % 600;
  std::string out;
  if (h > 0) out += fmt::format("{}h", h);
  // Minutes are written after hours even when they are 0, so one hour reads "1h0m0s".
  if (h > 0 || m > 0) out += fmt::format("{}m", m);
  out += s10 % 10 == 0 ? fmt::format("{}s", s10 / 10) : fmt::format("{}.{}s", s10 / 10, s10 % 10);
  return out;
}

Client Client::New(std::string_view endpoint, std::string token, ClientOptions options) {
  Client c;
  c.base_ = std::string(endpoint);
  while (c.base_.ends_with('/')) c.base_.pop_back();
  c.token_ = std::move(token);
  c.options_ = options;
  return c;
}

Result<Json> Client::GetOnce(const Context& ctx, const std::string& path) const {
  // Without this check a caller whose time is up would still send a request, with the 1 ms that
  // AttemptLimit leaves as a minimum.
  if (auto st = ctx.Err(); !st) return Fail(st.error());
  auto resp = Exchange(base_ + "/api" + path, token_, "GET", nullptr,
                       AttemptLimit(ctx, options_.timeout), kMaxReadBody);
  if (!resp) return Fail(resp.error());
  int code = resp->status;
  if (code == 401 || code == 403) return Fail(AuthFailure(code, ServerMessage(resp->body)));
  // Kept as a plain kErrNotFound because Routes, ProxyRead, ListServices and GetService each give
  // a missing path a meaning of their own.
  if (code == 404) return Fail(kErrNotFound);
  if (code >= 200 && code <= 299) {
    auto j = Json::parse(resp->body, nullptr, false);
    // An empty body fails here too, as it is not valid JSON; MeshSend, by contrast, accepts one.
    if (j.is_discarded()) return Failf("netbird: decode {}: the answer is not JSON", path);
    return j;
  }
  std::string msg = ReasonOr(ServerMessage(resp->body), code);
  return Fail(
      Error(fmt::format("netbird: GET {}: {} {}", path, code, msg)).WithDetail(StatusError{code}));
}

Result<Json> Client::Get(const Context& ctx, const std::string& path) const {
  return WithRetry<Json>(
      ctx, options_.backoff, true, [&] { return GetOnce(ctx, path); },
      [](const Error& e) {
        // A refusal such as 400 would only repeat itself, so the second attempt is kept for 5xx
        // answers and time-outs. Authentication failures and 404 carry no StatusError and are not
        // retried.
        if (const auto* s = e.Detail<StatusError>()) return s->Code >= 500;
        return IsTimeout(e);
      },
      "netbird: GET " + path);
}

// Makes a single attempt on purpose of its callers' creating requests: if a POST took effect but
// its answer was lost, sending it again could create a second key, group or network.
Result<Json> Client::MeshSend(const Context& ctx, std::string_view method, const std::string& path,
                              const Json* body) const {
  auto resp = Exchange(base_ + "/api" + path, token_, method, body, AttemptLimit(ctx, kMeshTimeout),
                       kMaxWriteBody);
  // The method and path are added here because no WithRetry stands around this call to name the
  // request.
  if (!resp) return Fail(Wrap(fmt::format("netbird: {} {}", method, path), resp.error()));
  int code = resp->status;
  if (code == 401 || code == 403) return Fail(AuthFailure(code, ServerMessage(resp->body)));
  if (code >= 200 && code <= 299) {
    // Write answers may have no body, a DELETE above all. This null value is what Created turns
    // into an empty record.
    if (strings::Trim(resp->body).empty()) return Json();
    auto j = Json::parse(resp->body, nullptr, false);
    if (j.is_discarded()) {
      return Failf("netbird: decode {} {}: the answer is not JSON", method, path);
    }
    return j;
  }
  std::string msg = WriteMessage(resp->body);
  // The detail keeps msg as it was found, perhaps empty, while the text below falls back on the
  // status name.
  WriteError w{std::string(method), path, code, msg};
  return Fail(Error(fmt::format("netbird: {} {}: {} {}", method, path, code, ReasonOr(msg, code)))
                  .WithDetail(std::move(w)));
}

Status Client::MeshDelete(const Context& ctx, const std::string& path) const {
  auto r = MeshSend(ctx, "DELETE", path, nullptr);
  // An object that is already gone counts as deleted, so a clean-up can be run again after
  // stopping halfway.
  if (!r && !IsGone(r.error())) return Fail(r.error());
  return Ok();
}

// Returns the body undecoded, so that a DELETE succeeds whatever its answer contains, while create
// and update decode it afterwards.
Result<std::string> Client::SendOnce(const Context& ctx, std::string_view method,
                                     const std::string& path, const Json* body) const {
  if (auto st = ctx.Err(); !st) return Fail(st.error());
  auto resp = Exchange(base_ + "/api" + path, token_, method, body,
                       AttemptLimit(ctx, options_.timeout), kMaxWriteBody);
  if (!resp) return Fail(resp.error());
  int code = resp->status;
  if (code == 401 || code == 403) return Fail(AuthFailure(code, ServerMessage(resp->body)));
  // Fits a path that names one service. For the POST to the collection it would mislead, so
  // CreateService replaces it.
  if (code == 404) return Fail(kErrServiceNotFound);
  if (code >= 200 && code <= 299) return std::move(resp->body);
  std::string msg = WriteMessage(resp->body);
  std::string text = fmt::format("NetBird {} {}: {} {}", method, path, code, ReasonOr(msg, code));
  return Fail(Error(std::move(text)).WithDetail(APIError{std::string(method), path, code, msg}));
}

// may_retry must be false for requests that add something when sent twice. PUT and DELETE leave
// the same state after a second attempt, so their callers pass true.
Result<std::string> Client::Send(const Context& ctx, std::string_view method,
                                 const std::string& path, const Json* body, bool may_retry) const {
  return WithRetry<std::string>(
      ctx, options_.backoff, may_retry, [&] { return SendOnce(ctx, method, path, body); },
      [](const Error& e) {
        // The same rule as in Get, but read from APIError, the detail SendOnce attaches; a
        // StatusError never occurs on this path.
        if (const auto* a = e.Detail<APIError>()) return a->Code >= 500;
        return IsTimeout(e);
      },
      fmt::format("netbird: {} {}", method, path));
}

Result<std::vector<APIAccount>> Client::Accounts(const Context& ctx) const {
  return DecodeList<APIAccount>(Get(ctx, "/accounts"), "/accounts");
}
Result<std::vector<APIPeer>> Client::Peers(const Context& ctx) const {
  return DecodeList<APIPeer>(Get(ctx, "/peers"), "/peers");
}
Result<std::vector<APIGroup>> Client::Groups(const Context& ctx) const {
  return DecodeList<APIGroup>(Get(ctx, "/groups"), "/groups");
}
Result<std::vector<APINetwork>> Client::Networks(const Context& ctx) const {
  return DecodeList<APINetwork>(Get(ctx, "/networks"), "/networks");
}
Result<std::vector<APIRouter>> Client::NetworkRouters(const Context& ctx,
                                                      std::string_view id) const {
  // The id is escaped by itself and then joined, so the slashes that structure the path stay as
  // they are. The finished path also names the request in decode errors.
  std::string path = "/networks/" + EscapePathSegment(id) + "/routers";
  return DecodeList<APIRouter>(Get(ctx, path), path);
}
Result<std::vector<Resource>> Client::NetworkResources(const Context& ctx,
                                                       std::string_view id) const {
  std::string path = "/networks/" + EscapePathSegment(id) + "/resources";
  return DecodeList<Resource>(Get(ctx, path), path);
}
Result<std::vector<APIPolicy>> Client::Policies(const Context& ctx) const {
  return DecodeList<APIPolicy>(Get(ctx, "/policies"), "/policies");
}
Result<std::vector<APIRoute>> Client::Routes(const Context& ctx) const {
  auto answer = Get(ctx, "/routes");
  // A server that does not know this path is taken to have no routes. The other plain lists pass
  // their 404 on as an error.
  if (!answer && answer.error().Is(kErrNotFound)) return std::vector<APIRoute>{};
  return DecodeList<APIRoute>(answer, "/routes");
}

namespace {
// Keeps two cases apart that both hold no items: a 404 leaves the list marked unavailable, while
// an empty answer gives an available list with nothing in it.
template <typename T>
Result<ProxyList<T>> ProxyRead(const Result<Json>& answer, const std::string& path) {
  if (!answer && answer.error().Is(kErrNotFound)) return ProxyList<T>{};
  auto list = DecodeList<T>(answer, path);
  if (!list) return Fail(list.error());
  return ProxyList<T>{std::move(*list), true};
}
}  // namespace

Result<ProxyList<ServiceSpec>> Client::ReverseProxyServices(const Context& ctx) const {
  const std::string path = "/reverse-proxies/services";
  return ProxyRead<ServiceSpec>(Get(ctx, path), path);
}
Result<ProxyList<APIProxyCluster>> Client::ReverseProxyClusters(const Context& ctx) const {
  const std::string path = "/reverse-proxies/clusters";
  return ProxyRead<APIProxyCluster>(Get(ctx, path), path);
}

Result<APISetupKey> Client::CreateSetupKey(const Context& ctx, const SetupKeyRequest& req) const {
  Json body = Body(req);
  return Created<APISetupKey>(MeshSend(ctx, "POST", "/setup-keys", &body));
}
Result<std::vector<APISetupKey>> Client::SetupKeys(const Context& ctx) const {
  return DecodeList<APISetupKey>(Get(ctx, "/setup-keys"), "/setup-keys");
}
Result<APISetupKey> Client::SetupKey(const Context& ctx, std::string_view id) const {
  std::string path = "/setup-keys/" + EscapePathSegment(id);
  auto r = Get(ctx, path);
  if (!r) return Fail(r.error());
  // Unlike in the list reads, null is an error here: a lenient decode would turn it into a key
  // with no id that looks like a real one.
  if (!r->is_object()) return Failf("netbird: decode {}: the answer is not a JSON object", path);
  return record::FromLenient<APISetupKey>(*r);
}
Status Client::DeleteSetupKey(const Context& ctx, std::string_view id) const {
  return MeshDelete(ctx, "/setup-keys/" + EscapePathSegment(id));
}
Result<APIGroup> Client::CreateGroup(const Context& ctx, std::string_view name) const {
  // The JSON library turns a braced list of pairs into an object when the first item of each pair
  // is a string. Json::array() makes the member an explicit [], so the group starts without peers.
  Json body = {{"name", name}, {"peers", Json::array()}};
  return Created<APIGroup>(MeshSend(ctx, "POST", "/groups", &body));
}
Status Client::DeleteGroup(const Context& ctx, std::string_view id) const {
  return MeshDelete(ctx, "/groups/" + EscapePathSegment(id));
}
Result<APINetwork> Client::CreateNetwork(const Context& ctx, std::string_view name,
                                         std::string_view description) const {
  Json body = {{"name", name}, {"description", description}};
  return Created<APINetwork>(MeshSend(ctx, "POST", "/networks", &body));
}
Status Client::DeleteNetwork(const Context& ctx, std::string_view id) const {
  return MeshDelete(ctx, "/networks/" + EscapePathSegment(id));
}
Result<Resource> Client::CreateNetworkResource(const Context& ctx, std::string_view network_id,
                                               const ResourceRequest& req) const {
  Json body = Body(req);
  return Created<Resource>(
      MeshSend(ctx, "POST", "/networks/" + EscapePathSegment(network_id) + "/resources", &body));
}
Status Client::DeleteNetworkResource(const Context& ctx, std::string_view network_id,
                                     std::string_view resource_id) const {
  // Both ids are escaped separately, so neither can add a segment and shift the other to a
  // different place in the path.
  return MeshDelete(ctx, "/networks/" + EscapePathSegment(network_id) + "/resources/" +
                             EscapePathSegment(resource_id));
}
Result<APIRouter> Client::CreateNetworkRouter(const Context& ctx, std::string_view network_id,
                                              const RouterRequest& req) const {
  Json body = Body(req);
  return Created<APIRouter>(
      MeshSend(ctx, "POST", "/networks/" + EscapePathSegment(network_id) + "/routers", &body));
}
Status Client::DeleteNetworkRouter(const Context& ctx, std::string_view network_id,
                                   std::string_view router_id) const {
  return MeshDelete(ctx, "/networks/" + EscapePathSegment(network_id) + "/routers/" +
                             EscapePathSegment(router_id));
}
Status Client::DeletePeer(const Context& ctx, std::string_view id) const {
  return MeshDelete(ctx, "/peers/" + EscapePathSegment(id));
}

Result<ProxyList<ServiceSpec>> Client::ListServices(const Context& ctx) const {
  auto answer = Get(ctx, "/reverse-proxies/services");
  if (!answer) {
    // No reverse proxy on the server is an ordinary result here, with Available left false, not an
    // error.
    if (answer.error().Is(kErrNotFound)) return ProxyList<ServiceSpec>{};
    return Fail(answer.error());
  }
  ProxyList<ServiceSpec> out{.Available = true};
  // Null means that the proxy exists and has no services, so Available is already true at this
  // point.
  if (answer->is_null()) return out;
  if (!answer->is_array()) return Failf("netbird: decode service: the answer is not a JSON list");
  for (const auto& item : *answer) {
    auto s = DecodeServiceSpec(item);
    if (!s) return Fail(Wrap("netbird: decode service", s.error()));
    out.Items.push_back(std::move(*s));
  }
  return out;
}

namespace {
// By the time this runs the server has accepted the write. An error from here is about the answer
// and does not mean that the change was refused.
Result<ServiceSpec> DecodeServiceBody(const std::string& body, std::string_view what) {
  auto j = Json::parse(body, nullptr, false);
  if (j.is_discarded()) return Fail(Wrap(what, Error("the answer is not JSON")));
  auto s = DecodeServiceSpec(j);
  if (!s) return Fail(Wrap(what, s.error()));
  return s;
}
}  // namespace

Result<ServiceSpec> Client::GetService(const Context& ctx, std::string_view id) const {
  auto answer = Get(ctx, "/reverse-proxies/services/" + EscapePathSegment(id));
  if (!answer) {
    // Translated so that a missing service gives the same error whether it is read, updated or
    // deleted.
    if (answer.error().Is(kErrNotFound)) return Fail(kErrServiceNotFound);
    return Fail(answer.error());
  }
  auto s = DecodeServiceSpec(*answer);
  if (!s) return Fail(Wrap("netbird: decode service", s.error()));
  return s;
}

Result<ServiceSpec> Client::CreateService(const Context& ctx, const Json& body) const {
  const std::string path = "/reverse-proxies/services";
  // Sent without a retry: after a time-out the first POST may already have created the service,
  // and a second could create another.
  auto r = Send(ctx, "POST", path, &body, false);
  if (!r) {
    // The collection itself was not found, so there is no service to be missing. The error is
    // rebuilt as an APIError with code 404 and a message that says what is absent.
    if (r.error().Is(kErrServiceNotFound)) {
      const char* msg = "this NetBird management has no reverse proxy";
      return Fail(Error(fmt::format("NetBird POST {}: 404 {}", path, msg))
                      .WithDetail(APIError{"POST", path, 404, msg}));
    }
    return Fail(r.error());
  }
  return DecodeServiceBody(*r, "netbird: decode created service");
}

Result<ServiceSpec> Client::UpdateService(const Context& ctx, std::string_view id,
                                          const Json& body) const {
  // A repeated PUT sends the same body to the same service, so a second attempt after a time-out
  // ends in the same state.
  auto r = Send(ctx, "PUT", "/reverse-proxies/services/" + EscapePathSegment(id), &body, true);
  if (!r) return Fail(r.error());
  return DecodeServiceBody(*r, "netbird: decode updated service");
}

Status Client::DeleteService(const Context& ctx, std::string_view id) const {
  auto r = Send(ctx, "DELETE", "/reverse-proxies/services/" + EscapePathSegment(id), nullptr, true);
  // A 404 is success here, which the retry depends on: if the first DELETE took effect but timed
  // out, the second finds nothing left to delete.
  if (!r && !r.error().Is(kErrServiceNotFound)) return Fail(r.error());
  return Ok();
}

}  // namespace keldra::netbird

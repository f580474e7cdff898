/*
 * Talks to the NetBird management API over HTTP and turns its JSON answers into typed values.
 * Reads go through Get, which may repeat once, and then a Decode function. Writes take one of two
 * paths: MeshSend for keys, groups, networks and peers, sent once with its own time limit, and
 * Send for reverse-proxy services, which may repeat when the caller allows it. Failures carry a
 * typed detail, such as AuthError, WriteError or APIError, and callers and the retry rules look at
 * that detail instead of the text. A Client's methods are const and change none of its fields.
 */
#include "netbird/account/client.h"

#include <cmath>
#include <functional>

#include <fmt/format.h>

#include "lib/base/strings.h"
#include "lib/base/timefmt.h"
#include "lib/http/request.h"
#include "lib/httpclient/httpclient.h"

namespace keldra::netbird {

namespace {

// 32 << 20 is 33,554,432 bytes, or 32 MiB. Reads return whole lists and get four times the
// allowance of a write's answer.
constexpr std::size_t kMaxReadBody = 32u << 20;
constexpr std::size_t kMaxWriteBody = 8u << 20;
// Bounds only the raw body quoted in an error; a "message" member sent by the server is not cut.
constexpr std::size_t kMaxQuotedBody = 300;
constexpr auto kMeshTimeout = std::chrono::seconds(60);

// A read answered with a status other than 2xx, 401, 403 and 404.
struct StatusError {
  // Read by the retry rule in Client::Get to tell a server failure from a refused request.
  int Code = 0;
};

// Members absent, null or of another type keep their zero value: NetBird adds and drops members
// between releases, and only the ones named here are relied on.
void Read(const Json& j, const char* key, std::string& out) {
  if (auto it = j.find(key); it != j.end() && it->is_string()) out = it->get<std::string>();
}
void Read(const Json& j, const char* key, bool& out) {
  if (auto it = j.find(key); it != j.end() && it->is_boolean()) out = it->get<bool>();
}
// Accepts fractional numbers too, which lose their fraction: 3.7 is read as 3.
void Read(const Json& j, const char* key, std::int64_t& out) {
  if (auto it = j.find(key); it != j.end() && it->is_number()) out = it->get<std::int64_t>();
}
void Read(const Json& j, const char* key, TimePoint& out) {
  if (auto it = j.find(key); it != j.end() && it->is_string()) {
    // Text that is not an RFC 3339 time leaves the previous value in place.
    if (auto t = ParseRFC3339(it->get<std::string>())) out = *t;
  }
}
void Read(const Json& j, const char* key, std::vector<std::string>& out) {
  if (auto it = j.find(key); it != j.end() && it->is_array()) {
    for (const auto& v : *it) {
      // Appends without clearing, so out should start empty; items that are not strings are
      // dropped.
      if (v.is_string()) out.push_back(v.get<std::string>());
    }
  }
}
// Gives a shared null when the key is absent, so callers can test the type straight away. The
// reference otherwise points into j and must not outlive it.
const Json& Member(const Json& j, const char* key) {
  static const Json kNull;
  auto it = j.find(key);
  return it == j.end() ? kNull : *it;
}
// Items that are not objects are skipped here, unlike in DecodeList, where one such item fails the
// whole answer.
template <typename T, typename Decode>
void ReadList(const Json& j, const char* key, std::vector<T>& out, Decode decode) {
  const Json& list = Member(j, key);
  if (!list.is_array()) return;
  for (const auto& item : list) {
    if (item.is_object()) out.push_back(decode(item));
  }
}

GroupRef DecodeRef(const Json& j) {
  GroupRef r;
  Read(j, "id", r.ID);
  Read(j, "name", r.Name);
  return r;
}

APIAccount DecodeAccount(const Json& j) {
  APIAccount a;
  Read(j, "id", a.ID);
  // The expiration members sit one level down; without a settings object both keep their defaults.
  const Json& s = Member(j, "settings");
  if (s.is_object()) {
    Read(s, "peer_login_expiration_enabled", a.PeerLoginExpirationEnabled);
    Read(s, "peer_login_expiration", a.PeerLoginExpiration);
  }
  return a;
}

APIPeer DecodePeer(const Json& j) {
  APIPeer p;
  Read(j, "id", p.ID);
  Read(j, "name", p.Name);
  Read(j, "hostname", p.Hostname);
  Read(j, "ip", p.IP);
  Read(j, "dns_label", p.DNSLabel);
  Read(j, "connected", p.Connected);
  Read(j, "last_seen", p.LastSeen);
  Read(j, "version", p.Version);
  Read(j, "os", p.OS);
  Read(j, "ssh_enabled", p.SSHEnabled);
  Read(j, "login_expired", p.LoginExpired);
  Read(j, "last_login", p.LastLogin);
  Read(j, "login_expiration_enabled", p.LoginExpirationEnabled);
  ReadList(j, "groups", p.Groups, DecodeRef);
  ReadList(j, "network_addresses", p.NetworkAddresses, [](const Json& a) {
    NetworkAddress n;
    Read(a, "mac", n.MAC);
    Read(a, "net_ip", n.NetIP);
    return n;
  });
  return p;
}

APIGroup DecodeGroup(const Json& j) {
  APIGroup g;
  Read(j, "id", g.ID);
  Read(j, "name", g.Name);
  Read(j, "peers_count", g.PeersCount);
  ReadList(j, "peers", g.Peers, DecodeRef);
  return g;
}

APINetwork DecodeNetwork(const Json& j) {
  APINetwork n;
  Read(j, "id", n.ID);
  Read(j, "name", n.Name);
  Read(j, "description", n.Description);
  return n;
}

APIRouter DecodeRouter(const Json& j) {
  APIRouter r;
  Read(j, "id", r.ID);
  Read(j, "peer", r.Peer);
  Read(j, "peer_groups", r.PeerGroups);
  Read(j, "metric", r.Metric);
  Read(j, "masquerade", r.Masquerade);
  Read(j, "enabled", r.Enabled);
  return r;
}

APIResource DecodeResource(const Json& j) {
  APIResource r;
  Read(j, "id", r.ID);
  Read(j, "name", r.Name);
  Read(j, "type", r.Type);
  Read(j, "address", r.Address);
  Read(j, "enabled", r.Enabled);
  return r;
}

APIPolicy DecodePolicy(const Json& j) {
  APIPolicy p;
  Read(j, "id", p.ID);
  Read(j, "name", p.Name);
  Read(j, "enabled", p.Enabled);
  // Rules nest three lists deep, and the lenient readers apply at each level: a rule without
  // sources or ports is kept with those lists empty, not dropped.
  ReadList(j, "rules", p.Rules, [](const Json& r) {
    APIPolicyRule rule;
    ReadList(r, "sources", rule.Sources, DecodeRef);
    ReadList(r, "destinations", rule.Destinations, DecodeRef);
    Read(r, "protocol", rule.Protocol);
    Read(r, "ports", rule.Ports);
    ReadList(r, "port_ranges", rule.PortRanges, [](const Json& pr) {
      PortRange out;
      Read(pr, "start", out.Start);
      Read(pr, "end", out.End);
      return out;
    });
    return rule;
  });
  return p;
}

APIRoute DecodeRoute(const Json& j) {
  APIRoute r;
  Read(j, "id", r.ID);
  Read(j, "network_id", r.NetworkID);
  Read(j, "network", r.Network);
  Read(j, "domains", r.Domains);
  Read(j, "peer", r.Peer);
  Read(j, "peer_groups", r.PeerGroups);
  Read(j, "metric", r.Metric);
  Read(j, "masquerade", r.Masquerade);
  Read(j, "enabled", r.Enabled);
  Read(j, "description", r.Description);
  return r;
}

// A scheme that is absent, null or lacks a boolean "enabled" counts as off.
bool AuthEnabled(const Json& auth, const char* key) {
  bool on = false;
  if (const Json& m = Member(auth, key); m.is_object()) Read(m, "enabled", on);
  return on;
}

APIService DecodeService(const Json& j) {
  APIService s;
  Read(j, "id", s.ID);
  Read(j, "name", s.Name);
  Read(j, "domain", s.Domain);
  Read(j, "mode", s.Mode);
  Read(j, "listen_port", s.ListenPort);
  Read(j, "enabled", s.Enabled);
  if (const Json& auth = Member(j, "auth"); auth.is_object()) {
    s.BearerAuth = AuthEnabled(auth, "bearer_auth");
    s.PasswordAuth = AuthEnabled(auth, "password_auth");
    s.PinAuth = AuthEnabled(auth, "pin_auth");
  }
  // The service's status is nested under "meta", not beside its name and domain.
  if (const Json& meta = Member(j, "meta"); meta.is_object()) Read(meta, "status", s.Status);
  ReadList(j, "targets", s.Targets, [](const Json& t) {
    APIServiceTarget out;
    Read(t, "host", out.Host);
    Read(t, "port", out.Port);
    Read(t, "protocol", out.Protocol);
    Read(t, "enabled", out.Enabled);
    Read(t, "target_id", out.TargetID);
    Read(t, "target_type", out.TargetType);
    return out;
  });
  return s;
}

APIProxyCluster DecodeCluster(const Json& j) {
  APIProxyCluster c;
  Read(j, "id", c.ID);
  Read(j, "address", c.Address);
  Read(j, "type", c.Type);
  Read(j, "connected_proxies", c.ConnectedProxies);
  Read(j, "online", c.Online);
  Read(j, "supports_crowdsec", c.SupportsCrowdSec);
  return c;
}

APISetupKey DecodeSetupKey(const Json& j) {
  APISetupKey k;
  Read(j, "id", k.ID);
  Read(j, "key", k.Key);
  Read(j, "name", k.Name);
  Read(j, "type", k.Type);
  Read(j, "valid", k.Valid);
  Read(j, "revoked", k.Revoked);
  Read(j, "used_times", k.UsedTimes);
  Read(j, "usage_limit", k.UsageLimit);
  Read(j, "state", k.State);
  Read(j, "auto_groups", k.AutoGroups);
  Read(j, "ephemeral", k.Ephemeral);
  return k;
}

// Unlike the other object decoders this one can fail, because a service that is not an object must
// not pass for one with default values. Below the top level it is as lenient as they are.
Result<ServiceSpec> DecodeServiceSpec(const Json& j) {
  if (!j.is_object()) return Failf("the answer is not a JSON object");
  ServiceSpec s;
  Read(j, "id", s.ID);
  Read(j, "name", s.Name);
  Read(j, "domain", s.Domain);
  Read(j, "mode", s.Mode);
  Read(j, "listen_port", s.ListenPort);
  Read(j, "port_auto_assigned", s.PortAutoAssigned);
  Read(j, "proxy_cluster", s.ProxyCluster);
  Read(j, "enabled", s.Enabled);
  Read(j, "terminated", s.Terminated);
  Read(j, "pass_host_header", s.PassHostHeader);
  ReadList(j, "targets", s.Targets, [](const Json& t) {
    ServiceTargetSpec out;
    Read(t, "target_id", out.TargetID);
    Read(t, "target_type", out.TargetType);
    Read(t, "path", out.Path);
    Read(t, "protocol", out.Protocol);
    Read(t, "host", out.Host);
    Read(t, "port", out.Port);
    Read(t, "enabled", out.Enabled);
    // The options object is kept whole and undecoded, so members unknown to this code survive.
    if (const Json& o = Member(t, "options"); o.is_object()) out.Options = o;
    return out;
  });
  if (const Json& auth = Member(j, "auth"); auth.is_object()) {
    s.Auth.BearerAuth = AuthEnabled(auth, "bearer_auth");
    // The groups are read whether or not bearer_auth is enabled, so a switched-off scheme still
    // shows its settings.
    if (const Json& bearer = Member(auth, "bearer_auth"); bearer.is_object()) {
      Read(bearer, "distribution_groups", s.Auth.DistributionGroups);
    }
    s.Auth.PasswordAuth = AuthEnabled(auth, "password_auth");
    s.Auth.PinAuth = AuthEnabled(auth, "pin_auth");
  }
  if (const Json& ar = Member(j, "access_restrictions"); ar.is_object()) {
    Read(ar, "crowdsec_mode", s.CrowdSecMode);
  }
  if (const Json& meta = Member(j, "meta"); meta.is_object()) {
    Read(meta, "status", s.Status);
    Read(meta, "certificate_issued_at", s.CertificateIssuedAt);
  }
  // An answer without a mode is treated as an HTTP service; DecodeService, by contrast, leaves the
  // mode empty.
  if (s.Mode.empty()) s.Mode = "http";
  // The full answer stays beside the decoded fields, since members not read above would otherwise
  // be lost.
  s.Raw = j;
  return s;
}

// Passes a failed read on unchanged. A JSON null counts as an empty list, but another type, or a
// single item that is not an object, fails the whole read, so a caller does not take a partial
// list for a complete one. The path only serves the error text.
template <typename T, typename Decode>
Result<std::vector<T>> DecodeList(const Result<Json>& answer, const std::string& path,
                                  Decode decode) {
  if (!answer) return Fail(answer.error());
  if (answer->is_null()) return std::vector<T>{};
  if (!answer->is_array()) return Failf("netbird: decode {}: the answer is not a JSON list", path);
  std::vector<T> out;
  out.reserve(answer->size());
  for (const auto& item : *answer) {
    if (!item.is_object()) return Failf("netbird: decode {}: a list item is not an object", path);
    out.push_back(decode(item));
  }
  return out;
}

// The server's message: a JSON object's string member "message", trimmed; else empty.
std::string ServerMessage(std::string_view body) {
  auto j = Json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return "";
  auto it = j.find("message");
  if (it == j.end() || !it->is_string()) return "";
  return std::string(strings::Trim(it->get<std::string>()));
}

// Falls back to the standard phrase for the code, so a 503 without a message still reads "Service
// Unavailable".
std::string ReasonOr(std::string message, int code) {
  return message.empty() ? std::string(http::StatusText(code)) : message;
}

std::string QuotedBody(std::string_view body) {
  auto t = strings::Trim(body);
  return std::string(t.substr(0, kMaxQuotedBody));
}

// The text must be built before message is moved into the detail. The AuthError detail is what
// IsAuthError looks for.
Error AuthFailure(int code, std::string message) {
  std::string text = message.empty()
                         ? fmt::format("netbird: authentication failed ({})", code)
                         : fmt::format("netbird: authentication failed ({}): {}", code, message);
  return Error(std::move(text)).WithDetail(AuthError{code, std::move(message)});
}

// The message of a refused write: the server's, else the start of its answer.
std::string WriteMessage(std::string_view body) {
  // Without a usable "message" member, an HTML or plain-text error page is quoted up to the limit
  // instead.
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
      .max_body = max_body};
  // A null pointer means no body and no Content-Type header; a pointer to a JSON null would send
  // the text "null".
  if (body != nullptr) {
    req.body = body->dump();
    req.headers.emplace_back("Content-Type", "application/json");
  }
  return httpclient::Do(req);
}

// Covers both the HTTP client's own time-out and a deadline passed by the caller, which arrive as
// different errors.
bool IsTimeout(const Error& err) {
  return err.Is(httpclient::kErrTimeout) || err.Is(kErrDeadlineExceeded);
}

// The time one attempt may take: the attempt limit, cut to what the caller has left.
std::chrono::milliseconds AttemptLimit(const Context& ctx, std::chrono::nanoseconds limit) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit);
  if (auto left = ctx.Remaining()) {
    // With a 30 s limit and 12.5 s left the attempt gets 12500 ms. With 0.4 ms left the cast gives
    // 0, which is raised to 1 so that the limit is never zero or negative.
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
  // Measured from before the first attempt, so the reported time includes the back-off and the
  // second try.
  auto start = std::chrono::steady_clock::now();
  Result<T> r = attempt();
  if (!r && may_retry && retryable(r.error()) && !ctx.Done()) {
    // The second attempt runs only when WaitFor returns false; otherwise the first error stands.
    // There is no third attempt.
    if (!ctx.WaitFor(backoff)) r = attempt();
  }
  if (r) return r;
  // Other errors, such as a refused request, pass through unwrapped while the caller is still
  // waiting.
  if (IsTimeout(r.error()) || ctx.Done()) {
    auto elapsed = std::chrono::steady_clock::now() - start;
    return Fail(
        Wrap(fmt::format("{}: no answer after {}", what, FormatElapsed(elapsed)), r.error()));
  }
  return r;
}

}  // namespace

bool IsAuthError(const Error& err) { return err.Detail<AuthError>() != nullptr; }

// Recognises both forms a 404 takes here: the plain kErrNotFound of a read and the WriteError of a
// mesh write.
bool IsGone(const Error& err) {
  if (err.Is(kErrNotFound)) return true;
  const auto* w = err.Detail<WriteError>();
  return w != nullptr && w->StatusCode == 404;
}

std::string EscapePathSegment(std::string_view id) {
  std::string out;
  // The unsigned type matters: isalnum is undefined for the negative values a plain char may hold.
  // Bytes outside the unreserved set become % and two hex digits, so "a/b" turns into "a%2Fb" and
  // stays one segment.
  for (unsigned char c : id) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// Rounds to tenths of a second first, so carries come out right: 61.25 s is 613 tenths, giving 1
// minute and 13 tenths, "1m1.3s". Below 0.05 s the result is "0s".
std::string FormatElapsed(std::chrono::nanoseconds d) {
  long long tenths =
      static_cast<long long>(std::llround(std::chrono::duration<double>(d).count() * 10.0));
  if (tenths <= 0) return "0s";
  long long h = tenths / 36000;
  long long m = (tenths / 600) % 60;
  long long s10 = tenths % 600;
  std::string out;
  if (h > 0) out += fmt::format("{}h", h);
  // Minutes are shown after hours even when zero: 3600 s gives "1h0m0s".
  if (h > 0 || m > 0) out += fmt::format("{}m", m);
  out += s10 % 10 == 0 ? fmt::format("{}s", s10 / 10) : fmt::format("{}.{}s", s10 / 10, s10 % 10);
  return out;
}

// Trailing slashes are dropped because paths are joined as base_ + "/api" + path, which would
// otherwise contain a double slash.
Client Client::New(std::string_view endpoint, std::string token, ClientOptions options) {
  Client c;
  c.base_ = std::string(endpoint);
  while (c.base_.ends_with('/')) c.base_.pop_back();
  c.token_ = std::move(token);
  c.options_ = options;
  return c;
}

Result<Json> Client::GetOnce(const Context& ctx, const std::string& path) const {
  // A caller that has already given up costs no request.
  if (auto st = ctx.Err(); !st) return Fail(st.error());
  auto resp = Exchange(base_ + "/api" + path, token_, "GET", nullptr,
                       AttemptLimit(ctx, options_.timeout), kMaxReadBody);
  if (!resp) return Fail(resp.error());
  int code = resp->status;
  if (code == 401 || code == 403) return Fail(AuthFailure(code, ServerMessage(resp->body)));
  // Returned without a StatusError, so Get does not repeat it, and callers can give a missing
  // endpoint a meaning of their own.
  if (code == 404) return Fail(kErrNotFound);
  if (code >= 200 && code <= 299) {
    auto j = Json::parse(resp->body, nullptr, false);
    if (j.is_discarded()) return Failf("netbird: decode {}: the answer is not JSON", path);
    return j;
  }
  std::string msg = ReasonOr(ServerMessage(resp->body), code);
  return Fail(
      Error(fmt::format("netbird: GET {}: {} {}", path, code, msg)).WithDetail(StatusError{code}));
}

// Repeats once after a 5xx status or a time-out. Refused logins, 404, other statuses below 500 and
// answers that are not JSON are final, since asking again would likely bring the same result.
Result<Json> Client::Get(const Context& ctx, const std::string& path) const {
  return WithRetry<Json>(
      ctx, options_.backoff, true, [&] { return GetOnce(ctx, path); },
      [](const Error& e) {
        if (const auto* s = e.Detail<StatusError>()) return s->Code >= 500;
        return IsTimeout(e);
      },
      "netbird: GET " + path);
}

// Sends exactly once. After a time-out the server may already have carried out a POST, and
// repeating it could create a second object.
Result<Json> Client::MeshSend(const Context& ctx, std::string_view method, const std::string& path,
                              const Json* body) const {
  auto resp = Exchange(base_ + "/api" + path, token_, method, body, AttemptLimit(ctx, kMeshTimeout),
                       kMaxWriteBody);
  if (!resp) return Fail(Wrap(fmt::format("netbird: {} {}", method, path), resp.error()));
  int code = resp->status;
  if (code == 401 || code == 403) return Fail(AuthFailure(code, ServerMessage(resp->body)));
  if (code >= 200 && code <= 299) {
    // An empty body on success becomes a JSON null, which the Create methods turn into a default
    // value.
    if (strings::Trim(resp->body).empty()) return Json();
    auto j = Json::parse(resp->body, nullptr, false);
    if (j.is_discarded()) {
      return Failf("netbird: decode {} {}: the answer is not JSON", method, path);
    }
    return j;
  }
  std::string msg = WriteMessage(resp->body);
  // The detail holds msg as found, possibly empty; only the error text falls back to the status
  // phrase.
  WriteError w{std::string(method), path, code, msg};
  return Fail(Error(fmt::format("netbird: {} {}: {} {}", method, path, code, ReasonOr(msg, code)))
                  .WithDetail(std::move(w)));
}

// An object that is already gone counts as deleted, so a clean-up can be run again after a partial
// failure.
Status Client::MeshDelete(const Context& ctx, const std::string& path) const {
  auto r = MeshSend(ctx, "DELETE", path, nullptr);
  if (!r && !IsGone(r.error())) return Fail(r.error());
  return Ok();
}

// Differs from MeshSend in checking the context first, using the configured time-out, attaching an
// APIError and returning the body as undecoded text.
Result<std::string> Client::SendOnce(const Context& ctx, std::string_view method,
                                     const std::string& path, const Json* body) const {
  if (auto st = ctx.Err(); !st) return Fail(st.error());
  auto resp = Exchange(base_ + "/api" + path, token_, method, body,
                       AttemptLimit(ctx, options_.timeout), kMaxWriteBody);
  if (!resp) return Fail(resp.error());
  int code = resp->status;
  if (code == 401 || code == 403) return Fail(AuthFailure(code, ServerMessage(resp->body)));
  // Has no APIError detail, so Send does not repeat it, and each caller decides what a missing
  // service means.
  if (code == 404) return Fail(kErrServiceNotFound);
  // Decoding happens outside the retry, so a write that succeeded with an unreadable answer is not
  // sent again.
  if (code >= 200 && code <= 299) return std::move(resp->body);
  std::string msg = WriteMessage(resp->body);
  std::string text = fmt::format("NetBird {} {}: {} {}", method, path, code, ReasonOr(msg, code));
  return Fail(Error(std::move(text)).WithDetail(APIError{std::string(method), path, code, msg}));
}

// may_retry belongs to the caller because only it knows whether the request can be carried out
// twice without harm. Even then, just 5xx statuses and time-outs are repeated.
Result<std::string> Client::Send(const Context& ctx, std::string_view method,
                                 const std::string& path, const Json* body, bool may_retry) const {
  return WithRetry<std::string>(
      ctx, options_.backoff, may_retry, [&] { return SendOnce(ctx, method, path, body); },
      [](const Error& e) {
        if (const auto* a = e.Detail<APIError>()) return a->Code >= 500;
        return IsTimeout(e);
      },
      fmt::format("netbird: {} {}", method, path));
}

Result<std::vector<APIAccount>> Client::Accounts(const Context& ctx) const {
  return DecodeList<APIAccount>(Get(ctx, "/accounts"), "/accounts", DecodeAccount);
}
Result<std::vector<APIPeer>> Client::Peers(const Context& ctx) const {
  return DecodeList<APIPeer>(Get(ctx, "/peers"), "/peers", DecodePeer);
}
Result<std::vector<APIGroup>> Client::Groups(const Context& ctx) const {
  return DecodeList<APIGroup>(Get(ctx, "/groups"), "/groups", DecodeGroup);
}
Result<std::vector<APINetwork>> Client::Networks(const Context& ctx) const {
  return DecodeList<APINetwork>(Get(ctx, "/networks"), "/networks", DecodeNetwork);
}
Result<std::vector<APIRouter>> Client::NetworkRouters(const Context& ctx,
                                                      std::string_view id) const {
  // The escaped id keeps a slash inside it from reaching a different endpoint.
  std::string path = "/networks/" + EscapePathSegment(id) + "/routers";
  return DecodeList<APIRouter>(Get(ctx, path), path, DecodeRouter);
}
Result<std::vector<APIResource>> Client::NetworkResources(const Context& ctx,
                                                          std::string_view id) const {
  std::string path = "/networks/" + EscapePathSegment(id) + "/resources";
  return DecodeList<APIResource>(Get(ctx, path), path, DecodeResource);
}
Result<std::vector<APIPolicy>> Client::Policies(const Context& ctx) const {
  return DecodeList<APIPolicy>(Get(ctx, "/policies"), "/policies", DecodePolicy);
}
Result<std::vector<APIRoute>> Client::Routes(const Context& ctx) const {
  auto answer = Get(ctx, "/routes");
  // A management server without this endpoint is treated as having no routes; other failures still
  // reach the caller.
  if (!answer && answer.error().Is(kErrNotFound)) return std::vector<APIRoute>{};
  return DecodeList<APIRoute>(answer, "/routes", DecodeRoute);
}

namespace {
// Separates a missing feature from an empty one: a 404 gives a default ProxyList, while a list
// that was read, even with no items, is marked available.
template <typename T, typename Decode>
Result<ProxyList<T>> ProxyRead(const Result<Json>& answer, const std::string& path, Decode decode) {
  if (!answer && answer.error().Is(kErrNotFound)) return ProxyList<T>{};
  auto list = DecodeList<T>(answer, path, decode);
  if (!list) return Fail(list.error());
  return ProxyList<T>{std::move(*list), true};
}
}  // namespace

Result<ProxyList<APIService>> Client::ReverseProxyServices(const Context& ctx) const {
  const std::string path = "/reverse-proxies/services";
  return ProxyRead<APIService>(Get(ctx, path), path, DecodeService);
}
Result<ProxyList<APIProxyCluster>> Client::ReverseProxyClusters(const Context& ctx) const {
  const std::string path = "/reverse-proxies/clusters";
  return ProxyRead<APIProxyCluster>(Get(ctx, path), path, DecodeCluster);
}

Result<APISetupKey> Client::CreateSetupKey(const Context& ctx, const SetupKeyRequest& req) const {
  Json body = {{"name", req.Name},
               {"type", req.Type},
               {"expires_in", req.ExpiresIn},
               {"auto_groups", req.AutoGroups},
               {"usage_limit", req.UsageLimit},
               {"ephemeral", req.Ephemeral}};
  auto r = MeshSend(ctx, "POST", "/setup-keys", &body);
  if (!r) return Fail(r.error());
  // A success without a JSON object yields a default key and no error, so callers that need the id
  // must check that it is not empty. The other Create methods built on MeshSend do the same.
  return r->is_object() ? DecodeSetupKey(*r) : APISetupKey{};
}
Result<std::vector<APISetupKey>> Client::SetupKeys(const Context& ctx) const {
  return DecodeList<APISetupKey>(Get(ctx, "/setup-keys"), "/setup-keys", DecodeSetupKey);
}
Result<APISetupKey> Client::SetupKey(const Context& ctx, std::string_view id) const {
  std::string path = "/setup-keys/" + EscapePathSegment(id);
  auto r = Get(ctx, path);
  if (!r) return Fail(r.error());
  // Stricter than CreateSetupKey: a lookup whose answer is not an object is an error, not a
  // default key.
  if (!r->is_object()) return Failf("netbird: decode {}: the answer is not a JSON object", path);
  return DecodeSetupKey(*r);
}
Status Client::DeleteSetupKey(const Context& ctx, std::string_view id) const {
  return MeshDelete(ctx, "/setup-keys/" + EscapePathSegment(id));
}
Result<APIGroup> Client::CreateGroup(const Context& ctx, std::string_view name) const {
  Json body = {{"name", name}, {"peers", Json::array()}};
  auto r = MeshSend(ctx, "POST", "/groups", &body);
  if (!r) return Fail(r.error());
  return r->is_object() ? DecodeGroup(*r) : APIGroup{};
}
Status Client::DeleteGroup(const Context& ctx, std::string_view id) const {
  return MeshDelete(ctx, "/groups/" + EscapePathSegment(id));
}
Result<APINetwork> Client::CreateNetwork(const Context& ctx, std::string_view name,
                                         std::string_view description) const {
  Json body = {{"name", name}, {"description", description}};
  auto r = MeshSend(ctx, "POST", "/networks", &body);
  if (!r) return Fail(r.error());
  return r->is_object() ? DecodeNetwork(*r) : APINetwork{};
}
Status Client::DeleteNetwork(const Context& ctx, std::string_view id) const {
  return MeshDelete(ctx, "/networks/" + EscapePathSegment(id));
}
Result<APIResource> Client::CreateNetworkResource(const Context& ctx, std::string_view network_id,
                                                  const ResourceRequest& req) const {
  Json body = {{"name", req.Name}};
  // The description is left out when empty, while address, enabled and groups are sent even at
  // their zero values.
  if (!req.Description.empty()) body["description"] = req.Description;
  body["address"] = req.Address;
  body["enabled"] = req.Enabled;
  body["groups"] = req.Groups;
  auto r =
      MeshSend(ctx, "POST", "/networks/" + EscapePathSegment(network_id) + "/resources", &body);
  if (!r) return Fail(r.error());
  return r->is_object() ? DecodeResource(*r) : APIResource{};
}
Status Client::DeleteNetworkResource(const Context& ctx, std::string_view network_id,
                                     std::string_view resource_id) const {
  return MeshDelete(ctx, "/networks/" + EscapePathSegment(network_id) + "/resources/" +
                             EscapePathSegment(resource_id));
}
Result<APIRouter> Client::CreateNetworkRouter(const Context& ctx, std::string_view network_id,
                                              const RouterRequest& req) const {
  Json body = Json::object();
  // Peer and peer groups are two ways to name who routes; an empty one is omitted rather than sent
  // blank.
  if (!req.Peer.empty()) body["peer"] = req.Peer;
  if (!req.PeerGroups.empty()) body["peer_groups"] = req.PeerGroups;
  body["metric"] = req.Metric;
  body["masquerade"] = req.Masquerade;
  body["enabled"] = req.Enabled;
  auto r = MeshSend(ctx, "POST", "/networks/" + EscapePathSegment(network_id) + "/routers", &body);
  if (!r) return Fail(r.error());
  return r->is_object() ? DecodeRouter(*r) : APIRouter{};
}
Status Client::DeleteNetworkRouter(const Context& ctx, std::string_view network_id,
                                   std::string_view router_id) const {
  // The network id comes first and the router id second; both are plain strings, so a swap would
  // compile.
  return MeshDelete(ctx, "/networks/" + EscapePathSegment(network_id) + "/routers/" +
                             EscapePathSegment(router_id));
}
Status Client::DeletePeer(const Context& ctx, std::string_view id) const {
  return MeshDelete(ctx, "/peers/" + EscapePathSegment(id));
}

// Reads the same endpoint as ReverseProxyServices but decodes the fuller ServiceSpec, including
// Raw. One item that fails to decode fails the whole list.
Result<ProxyList<ServiceSpec>> Client::ListServices(const Context& ctx) const {
  auto answer = Get(ctx, "/reverse-proxies/services");
  if (!answer) {
    if (answer.error().Is(kErrNotFound)) return ProxyList<ServiceSpec>{};
    return Fail(answer.error());
  }
  ProxyList<ServiceSpec> out{.Available = true};
  // Null means the feature exists and has no services, so Available stays true.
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
// An empty body fails here as not JSON, unlike in MeshSend, because callers need the resulting
// service.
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
    // Translates the general read error so that a missing service looks the same from a read as
    // from SendOnce.
    if (answer.error().Is(kErrNotFound)) return Fail(kErrServiceNotFound);
    return Fail(answer.error());
  }
  auto s = DecodeServiceSpec(*answer);
  if (!s) return Fail(Wrap("netbird: decode service", s.error()));
  return s;
}

Result<ServiceSpec> Client::CreateService(const Context& ctx, const Json& body) const {
  const std::string path = "/reverse-proxies/services";
  // No retry: if the first POST was carried out but its answer was lost, a second would ask for
  // another service.
  auto r = Send(ctx, "POST", path, &body, false);
  if (!r) {
    // No single service is named in this path, so a 404 means the endpoint itself is missing. It
    // is rebuilt as an APIError with code 404, which keeps it apart from kErrServiceNotFound.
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
  // May repeat, since the same PUT with the same body sets the same state again.
  auto r = Send(ctx, "PUT", "/reverse-proxies/services/" + EscapePathSegment(id), &body, true);
  if (!r) return Fail(r.error());
  return DecodeServiceBody(*r, "netbird: decode updated service");
}

Status Client::DeleteService(const Context& ctx, std::string_view id) const {
  auto r = Send(ctx, "DELETE", "/reverse-proxies/services/" + EscapePathSegment(id), nullptr, true);
  // Makes the retry harmless: if the first DELETE worked but its answer timed out, the second gets
  // a 404, which counts as success.
  if (!r && !r.error().Is(kErrServiceNotFound)) return Fail(r.error());
  return Ok();
}

}  // namespace keldra::netbird

/*
 * Finds the address to test, then asks an outside service to connect to it on each port.
 * PublicCheck takes the given target or lets Consensus poll the echo services in parallel, and
 * then runs ProbePort for one port after another. ProbePort starts a probe, polls for its results
 * until they are complete or the window closes, and turns them into a verdict. All requests go
 * through Get, which applies the timeout, size limit and cancellation. Errors travel as Result
 * values and end up as text in the record, which ToJson renders.
 */
#include "gateway/engine/public_check.h"

#include <arpa/inet.h>

#include <algorithm>
#include <future>
#include <thread>

#include "lib/base/strings.h"
#include "lib/http/cookie.h"
#include "lib/httpclient/httpclient.h"

namespace keldra::gateway::engine {

namespace {

// 1 MiB, the limit on the body of one answer.
constexpr std::size_t kMaxAnswer = 1 << 20;
constexpr int kProbeNodes = 3;

// True only for a literal IPv4 or IPv6 address; a hostname gives false. The IPv6 buffer is large
// enough for either family.
bool IsAddress(const std::string& text) {
  in6_addr buf{};
  return ::inet_pton(AF_INET, text.c_str(), &buf) == 1 ||
         ::inet_pton(AF_INET6, text.c_str(), &buf) == 1;
}

// One GET of the check. Transport failures are told coarsely: the administrator learns that a
// service could not be asked, not the resolver's or the TLS library's inner workings.
Result<std::string> Get(const Context& ctx, const PublicCheckServices& s, const std::string& url,
                        std::string_view accept) {
  httpclient::Request r;
  r.url = url;
  r.headers.emplace_back("User-Agent", "keldra-gateway");
  if (!accept.empty()) r.headers.emplace_back("Accept", std::string(accept));
  r.timeout = s.RequestTimeout;
  if (auto left = ctx.Remaining()) {
    // The request gets the shorter of its own timeout and the time the context has left. Rounding
    // up from at least one nanosecond keeps it at 1 ms or more: 300 µs left becomes 1 ms, and so
    // does a deadline already past.
    r.timeout = std::min(r.timeout, std::chrono::ceil<std::chrono::milliseconds>(
                                        std::max(*left, std::chrono::nanoseconds(1))));
  }
  r.max_body = kMaxAnswer;
  r.aborted = [ctx] { return ctx.Done(); };
  auto resp = httpclient::Do(r);
  if (!resp) {
    // Checked before the timeout, so that a cancelled check reports the context's own error
    // instead of blaming the service.
    if (ctx.Done()) return Fail(ctx.Err().error());
    if (resp.error().Is(httpclient::kErrTimeout)) return Failf("GET {}: timed out", url);
    return Failf("GET {}: no answer", url);
  }
  // Only 200 counts as an answer; any other status, other 2xx codes included, is an error.
  if (resp->status != 200) return Failf("GET {}: {}", url, resp->status_text);
  return std::move(resp->body);
}

// Echo answers that name no address, or a link-local or metadata one, are no answer: a service
// that lies cannot steer the probe at this machine's neighbourhood.
std::string EchoAnswer(const Context& ctx, const PublicCheckServices& s, const std::string& url) {
  auto body = Get(ctx, s, url, "text/plain");
  if (!body) return {};
  std::string ip(strings::Trim(*body));
  if (!IsAddress(ip) || !httpclient::NotLinkLocalOrMetadata(ip)) return {};
  return ip;
}

// Picks the address most echo services agree on, without needing an absolute majority: a single
// valid answer is enough. Candidates receives the valid answers by service host, so two endpoints
// on one host share an entry though both vote.
Result<std::string> Consensus(const Context& ctx, const PublicCheckServices& s,
                              std::map<std::string, std::string>& candidates) {
  std::vector<std::future<std::string>> asked;
  asked.reserve(s.Echo.size());
  for (const std::string& url : s.Echo) {
    // The tasks borrow ctx and s, which is sound because they all finish before this function
    // returns. The URL is copied.
    asked.push_back(
        std::async(std::launch::async, [&ctx, &s, url] { return EchoAnswer(ctx, s, url); }));
  }
  std::vector<std::string> answers;
  // Collected in the order of s.Echo, whichever finishes first; the index below and the tie-break
  // rely on that.
  for (auto& f : asked) answers.push_back(f.get());
  std::map<std::string, int> votes;
  for (std::size_t i = 0; i < answers.size(); ++i) {
    if (answers[i].empty()) continue;
    candidates[ShortHost(s.Echo[i])] = answers[i];
    ++votes[answers[i]];
  }
  if (votes.empty()) return Failf("no IP echo service answered");
  std::string choice;
  int best = 0;
  for (const std::string& a : answers) {
    if (a.empty()) continue;
    // Strictly greater, so an equal count does not displace an earlier answer. With votes A, B, A,
    // B, C, A is taken at 2 and B's 2 does not beat it.
    if (votes[a] > best) {
      best = votes[a];
      choice = a;
    }
  }
  return choice;
}

struct StartAnswer {
  std::string RequestID;
  std::map<std::string, std::string> Locations;
};

// Asks the service to begin a TCP check and returns the request id needed for polling, plus a
// readable location for the nodes that have one. A refusal carries the service's own error text
// when it gave one.
Result<StartAnswer> StartProbe(const Context& ctx, const PublicCheckServices& s,
                               const std::string& provider, const std::string& address) {
  std::string url = s.Probe + "/check-tcp?host=" + http::QueryEscape(address) +
                    "&max_nodes=" + std::to_string(kProbeNodes);
  auto body = Get(ctx, s, url, "application/json");
  if (!body) return Fail(body.error());
  // Parsing without exceptions yields a discarded value for bad JSON, which is not an object and
  // so ends as "unexpected response".
  auto j = nlohmann::json::parse(*body, nullptr, false);
  std::string message;
  if (j.is_object()) {
    if (auto e = j.find("error"); e != j.end() && e->is_string()) message = e->get<std::string>();
    auto ok = j.find("ok");
    auto id = j.find("request_id");
    // The id must be a non-empty string and ok the integer 1; a JSON true is not accepted.
    if (ok != j.end() && ok->is_number_integer() && ok->get<std::int64_t>() == 1 && id != j.end() &&
        id->is_string() && !id->get<std::string>().empty()) {
      StartAnswer a{.RequestID = id->get<std::string>()};
      if (auto nodes = j.find("nodes"); nodes != j.end() && nodes->is_object()) {
        for (const auto& [name, list] : nodes->items()) {
          // Elements 1 and 2 make the location, as in "Germany, Frankfurt". A shorter or
          // differently typed list costs the node its location, not its result.
          if (!list.is_array() || list.size() <= 2 || !list[1].is_string() ||
              !list[2].is_string()) {
            continue;
          }
          a.Locations[name] = std::string(
              strings::Trim(list[1].get<std::string>() + ", " + list[2].get<std::string>()));
        }
      }
      return a;
    }
  }
  if (message.empty()) message = "unexpected response";
  return Failf("{}: {}", provider, message);
}

// A null value marks a node still at work. An empty object is not finished either, since no node
// has reported yet.
bool Finished(const nlohmann::json& results) {
  if (results.empty()) return false;
  return std::ranges::none_of(results.items(), [](const auto& kv) { return kv.value().is_null(); });
}

// Fails only when the probe cannot start or the context ends. Failed polls are retried, and
// whatever has been gathered when the window closes is judged.
Result<PublicPortCheck> ProbePort(const Context& ctx, const PublicCheckServices& s,
                                  const std::string& provider, const std::string& ip, int port) {
  auto start = StartProbe(ctx, s, provider, ip + ":" + std::to_string(port));
  if (!start) return Fail(start.error());
  const auto until = std::chrono::steady_clock::now() + s.PollWindow;
  nlohmann::json results = nlohmann::json::object();
  while (std::chrono::steady_clock::now() < until) {
    // The wait comes before the first poll too, giving the nodes time to connect. With the default
    // 2 s step and 20 s window there are at most ten polls.
    if (ctx.WaitFor(s.PollEvery)) return Fail(ctx.Err().error());
    auto body = Get(ctx, s, s.Probe + "/check-result/" + http::QueryEscape(start->RequestID),
                    "application/json");
    if (!body) {
      if (ctx.Done()) return Fail(ctx.Err().error());
      continue;
    }
    auto j = nlohmann::json::parse(*body, nullptr, false);
    if (!j.is_object()) continue;
    // Merged by node, so a later poll replaces a null with a result and a node missing from it
    // keeps what it had.
    for (const auto& [name, value] : j.items()) results[name] = value;
    if (Finished(results)) break;
  }
  PublicPortCheck out{.Port = port};
  int answered = 0;
  int succeeded = 0;
  std::vector<PublicProbeNode> probes;
  for (const auto& [name, value] : results.items()) {
    PublicProbeNode n{.Node = name};
    if (auto loc = start->Locations.find(name); loc != start->Locations.end()) {
      n.Location = loc->second;
    }
    if (value.is_null()) {
      n.Error = "no answer (timed out waiting for the probe)";
    } else if (!value.is_array() || value.empty() ||
               !std::ranges::all_of(value, [](const auto& v) { return v.is_object(); })) {
      n.Error = "unparseable probe result";
    } else {
      ++answered;
      // Only the first object of a node's list is judged. An error that is absent or null means
      // the connection succeeded.
      const auto& first = value[0];
      if (auto e = first.find("error"); e != first.end() && !e->is_null()) {
        n.Error = e->is_string() ? e->get<std::string>() : e->dump();
      } else {
        ++succeeded;
        n.OK = true;
        if (auto t = first.find("time"); t != first.end() && t->is_number()) {
          // The service reports seconds: 0.042 becomes 42 ms.
          n.TimeMS = t->get<double>() * 1000;
        }
      }
    }
    probes.push_back(std::move(n));
  }
  std::ranges::sort(probes, {}, &PublicProbeNode::Node);
  // A strict majority of the nodes that gave a usable result: 1 of 2 is not enough, 2 of 3 is.
  // Silent and unparseable nodes are listed but not counted.
  out.Reachable = answered > 0 && succeeded * 2 > answered;
  if (!probes.empty()) out.Probes = std::move(probes);
  return out;
}

}  // namespace

// Empty optional texts and a zero time are omitted, while ports and probes are written as null
// when unset. A null ports therefore means the check stopped before probing, and an empty array
// that no port was asked for.
nlohmann::ordered_json ToJson(const PublicCheckResult& r) {
  nlohmann::ordered_json j;
  j["public_ip"] = r.PublicIP;
  j["detected"] = r.Detected;
  if (!r.Candidates.empty()) j["candidates"] = r.Candidates;
  if (r.Ports) {
    j["ports"] = nlohmann::ordered_json::array();
    for (const PublicPortCheck& p : *r.Ports) {
      nlohmann::ordered_json pj;
      pj["port"] = p.Port;
      pj["reachable"] = p.Reachable;
      pj["probes"] = nullptr;
      if (p.Probes) {
        pj["probes"] = nlohmann::ordered_json::array();
        for (const PublicProbeNode& n : *p.Probes) {
          nlohmann::ordered_json nj;
          nj["node"] = n.Node;
          if (!n.Location.empty()) nj["location"] = n.Location;
          nj["ok"] = n.OK;
          if (n.TimeMS != 0) nj["time_ms"] = n.TimeMS;
          if (!n.Error.empty()) nj["error"] = n.Error;
          pj["probes"].push_back(std::move(nj));
        }
      }
      j["ports"].push_back(std::move(pj));
    }
  } else {
    j["ports"] = nullptr;
  }
  j["provider"] = r.Provider;
  if (!r.Error.empty()) j["error"] = r.Error;
  return j;
}

PublicCheckServices DefaultPublicCheckServices() {
  return {.Echo = {"https://check-host.net/ip", "https://api.ipify.org", "https://icanhazip.com",
                   "https://ifconfig.me/ip", "https://checkip.amazonaws.com"},
          .Probe = "https://check-host.net"};
}

std::string ShortHost(std::string_view url) {
  for (std::string_view scheme : {"https://", "http://"}) {
    if (url.starts_with(scheme)) {
      url.remove_prefix(scheme.size());
      break;
    }
  }
  return std::string(url.substr(0, url.find('/')));
}

PublicCheckResult PublicCheck(const Context& ctx, const PublicCheckServices& services,
                              std::string_view target, const std::vector<int>& ports) {
  PublicCheckResult r;
  r.Provider = ShortHost(services.Probe);
  std::string t(strings::Trim(target));
  if (!t.empty()) {
    // These characters would make the target more than a bare host, such as a path or query. Outer
    // blanks are already trimmed.
    if (t.find_first_of(" /?#") != std::string::npos) {
      r.Error = "target must be an IP address or hostname";
      return r;
    }
    // The probe service would connect on our behalf; it is never sent at a link-local or cloud
    // metadata address.
    if (IsAddress(t) && !httpclient::NotLinkLocalOrMetadata(t)) {
      r.Error = "target must not be a link-local or metadata address";
      return r;
    }
    r.PublicIP = t;
  } else {
    auto ip = Consensus(ctx, services, r.Candidates);
    if (!ip) {
      r.Candidates.clear();
      r.Error = "could not determine this node's public IP: " + ip.error().Message();
      return r;
    }
    r.PublicIP = *ip;
    r.Detected = true;
  }
  // Set before the loop, so that even an empty port list yields an empty array instead of null.
  r.Ports.emplace();
  for (int port : ports) {
    auto checked = ProbePort(ctx, services, r.Provider, r.PublicIP, port);
    if (checked) {
      r.Ports->push_back(std::move(*checked));
      continue;
    }
    // A port whose probe failed still gets its entry, with the provider standing in as the node
    // that carries the error. The remaining ports are still tried.
    r.Ports->push_back(
        {.Port = port,
         .Reachable = false,
         .Probes = std::vector<PublicProbeNode>{
             {.Node = r.Provider, .OK = false, .Error = checked.error().Message()}}});
  }
  return r;
}

}  // namespace keldra::gateway::engine

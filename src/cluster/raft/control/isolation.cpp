/*
 * Decides from the node's own Raft status and its peers' answers whether it is cut off, and hands
 * the finding to a callback. Each tick measures the silence since a leader was last heard. Past
 * the limit it compares the advertised address with the machine's own, probes the peers over HTTP
 * and turns both into a cause. The address helpers tell a stale address from a forwarded one. The
 * mutex guards the clock of silence, the episode's start and the published finding; it is free
 * while peers are probed and while the report callback runs, but held while the finding is
 * described.
 */
#include "cluster/raft/control/isolation.h"

#include <arpa/inet.h>

#include <future>
#include <tuple>

#include "cluster/raft/capabilities.h"
#include "cluster/raft/cluster_tables.h"
#include "cluster/raft/control/addr.h"
#include "cluster/raft/control/catalog.h"
#include "lib/base/strings.h"
#include "lib/httpclient/httpclient.h"

namespace keldra::cluster::raft::control {

using namespace std::chrono_literals;

namespace {

constexpr auto kTick = 15s;
constexpr auto kNoLeaderLimit = 120s;
constexpr auto kProbeLimit = 2500ms;
constexpr auto kCatalogBudget = 2s;

// A failed request or a status outside 2xx gives the default answer: not answered, no leader seen.
PeerAnswer HTTPProbe(const std::string& base_url, const httpclient::TrustSource& trust) {
  const std::string url = TrimSlashes(base_url);
  httpclient::Request request{
      .method = "GET",
      .url = url + "/api/v1/raft/ping",
      .timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kProbeLimit)};
  httpclient::ApplyTrust(request, trust);
  auto res = httpclient::Do(request);
  if (!res || res->status < 200 || res->status > 299) return {};
  // The leader itself counts as seeing one, even when its reply names no leader ID.
  return {.answered = true,
          .sees_leader =
              res->Header("X-Raft-State") == "Leader" || !res->Header("X-Raft-Leader-ID").empty()};
}

// The port of the advertise URL's host, else of the listen address.
std::string HTTPPortHint(std::string_view advertise_url, std::string_view http_addr) {
  if (auto u = httpclient::ParseURL(strings::Trim(advertise_url)); u && !u->port.empty()) {
    return u->port;
  }
  return SplitAddrLoose(http_addr).port;
}

// Compares text, so the IP must be in canonical form. The brackets come off first: "[fd00::9]"
// matches "fd00::9".
bool URLPointsAt(std::string_view url, std::string_view ip) {
  if (ip.empty()) return false;
  auto u = httpclient::ParseURL(url);
  if (!u) return false;
  std::string host = u->host;
  if (host.size() > 1 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return host == ip;
}

}  // namespace

// The round trip through inet_pton and inet_ntop yields one spelling per address ("FD00:0::9"
// becomes "fd00::9"), which the later string comparisons rely on.
std::string AdvertiseIPFromAddr(std::string_view addr) {
  const std::string host = SplitAddrLoose(addr).host;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    if (v4.s_addr == 0) return "";
    char out[INET_ADDRSTRLEN];
    return inet_ntop(AF_INET, &v4, out, sizeof out);
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_UNSPECIFIED(&v6)) return "";
    char out[INET6_ADDRSTRLEN];
    return inet_ntop(AF_INET6, &v6, out, sizeof out);
  }
  return "";
}

// Expects a bare IP: a host name or an address with a port does not parse and counts as not
// private.
bool IsPrivateIP(std::string_view ip_text) {
  const std::string ip(ip_text);
  auto private4 = [](std::uint32_t a) {
    return (a >> 24) == 127 || (a >> 24) == 10 || (a >> 20) == (172u << 4 | 1) ||
           (a >> 16) == (192u << 8 | 168) || (a >> 16) == (169u << 8 | 254) ||
           (a >> 22) == (100u << 2 | 1);  // 100.64.0.0/10
  };
  in_addr v4{};
  if (inet_pton(AF_INET, ip.c_str(), &v4) == 1) return private4(ntohl(v4.s_addr));
  in6_addr v6{};
  if (inet_pton(AF_INET6, ip.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_V4MAPPED(&v6)) {
    std::uint32_t a = (std::uint32_t{v6.s6_addr[12]} << 24) |
                      (std::uint32_t{v6.s6_addr[13]} << 16) | (std::uint32_t{v6.s6_addr[14]} << 8) |
                      v6.s6_addr[15];
    return private4(a);
  }
  return IN6_IS_ADDR_LOOPBACK(&v6) || IN6_IS_ADDR_LINKLOCAL(&v6) || (v6.s6_addr[0] & 0xfe) == 0xfc;
}

bool LooksLikeNAT(std::string_view advertised_ip, const std::vector<std::string>& locals) {
  if (AdvertiseIPFromAddr(advertised_ip).empty() || IsPrivateIP(advertised_ip)) return false;
  // One public local address rules forwarding out. Entries that are no usable IP are skipped, so
  // an empty list leaves the answer true.
  for (const std::string& local : locals) {
    if (!AdvertiseIPFromAddr(local).empty() && !IsPrivateIP(local)) return false;
  }
  return true;
}

std::string FormatNoLeaderFor(std::chrono::nanoseconds d) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  if (secs >= 60) secs -= secs % 60;
  const long long h = secs / 3600, m = secs % 3600 / 60, s = secs % 60;
  if (h > 0) return fmt::format("{}h{}m{}s", h, m, s);
  if (m > 0) return fmt::format("{}m{}s", m, s);
  return fmt::format("{}s", s);
}

IsolationDetector::IsolationDetector(IsolationDeps deps) : deps_(std::move(deps)) {
  // The clock and the probe get defaults because they are called unchecked; the other callbacks
  // may stay empty and are tested before use.
  if (!deps_.now) deps_.now = [] { return std::chrono::system_clock::now(); };
  if (!deps_.probe) {
    deps_.probe = [trust = deps_.trust](const std::string& url) { return HTTPProbe(url, trust); };
  }
}

void IsolationDetector::Run(const Context& ctx) {
  while (!ctx.WaitFor(kTick)) Tick();
}

std::optional<Isolation> IsolationDetector::Current() const {
  std::lock_guard lock(mu_);
  return current_;
}

// Without a database, or when the catalog lookup fails, the result is {0, 0}, which Tick takes as
// no evidence and raises nothing.
std::pair<int, int> IsolationDetector::AskPeers(const RaftConfig& cfg) const {
  std::vector<std::string> urls;
  if (deps_.db != nullptr) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), kCatalogBudget);
    if (auto found = ListClusterPeerURLs(ctx, *deps_.db, cfg.ClusterID, cfg.NodeID)) {
      urls = std::move(*found);
    }
  }
  std::vector<std::future<PeerAnswer>> probes;
  for (const std::string& url : urls) {
    // Every probe is started before the first result is awaited, so three silent peers cost about
    // 2.5 s with the default probe, not 7.5 s.
    probes.push_back(std::async(std::launch::async, deps_.probe, url));
  }
  int answered = 0, with_leader = 0;
  for (auto& p : probes) {
    PeerAnswer a = p.get();
    answered += a.answered ? 1 : 0;
    with_leader += a.answered && a.sees_leader ? 1 : 0;
  }
  return {answered, with_leader};
}

// Runs with mu_ held by Tick, so primary_ipv4 must not call back into the detector: Current()
// would deadlock.
Isolation IsolationDetector::Describe(IsolationCause cause, const RaftConfig& cfg,
                                      const std::string& advertised,
                                      const std::string& advertised_ip) const {
  const std::string primary = deps_.primary_ipv4 ? deps_.primary_ipv4() : "";
  Isolation found{.Cause = cause,
                  .NodeID = cfg.NodeID,
                  .AdvertiseAddr = advertised,
                  .AdvertiseIP = advertised_ip,
                  .AdvertiseURL = cfg.AdvertiseURL,
                  .LocalIPv4 = primary};
  if (!primary.empty() && primary != advertised_ip) {
    std::string port = SplitAddrLoose(advertised).port;
    found.MoveTo = JoinHostPort(primary, port.empty() ? "7000" : port);
  }
  std::string node_url = TrimSlashes(cfg.AdvertiseURL);
  // A configured URL is kept unless it points at the advertised IP, which may be the very address
  // that went stale.
  if ((node_url.empty() || URLPointsAt(node_url, advertised_ip)) && !primary.empty()) {
    std::string port = HTTPPortHint(cfg.AdvertiseURL, deps_.http_addr);
    node_url = "http://" + JoinHostPort(primary, port.empty() ? "8080" : port);
  }
  found.NodeURL = BrowserURL(node_url, CapabilitiesOf(deps_.capabilities));
  return found;
}

void IsolationDetector::Tick() {
  const auto now = deps_.now();
  const bool enabled = deps_.svc != nullptr && deps_.svc->Enabled();
  RaftStatus st;
  if (enabled) st = deps_.svc->Status();
  const bool leads = st.State == "Leader";
  std::chrono::nanoseconds no_leader{0};
  {
    std::lock_guard lock(mu_);
    // Silence counts from the moment the layer comes on. Otherwise a first tick without a leader
    // would measure from the clock's epoch and pass the limit at once.
    if (enabled && !was_enabled_) leader_seen_at_ = now;
    was_enabled_ = enabled;
    // An engine halted over its own files hears nobody, and that is no fault of the network:
    // the storage alert says what is wrong.
    if (!enabled || leads || !st.LeaderID.empty() || st.EngineHalted) leader_seen_at_ = now;
    no_leader = now - leader_seen_at_;
  }
  const RaftConfig cfg = deps_.settings ? deps_.settings() : RaftConfig{};
  std::string advertised(strings::Trim(cfg.AdvertiseAddr));
  if (advertised.empty()) advertised = std::string(strings::Trim(cfg.BindAddr));

  std::string advertised_ip;
  std::optional<std::vector<std::string>> locals;
  int answered = 0, with_leader = 0;
  // The limit is inclusive: 119 s of silence is not suspect, 120 s is.
  const bool suspect = enabled && !leads && st.LeaderID.empty() && no_leader >= kNoLeaderLimit;
  if (suspect) {
    advertised_ip = AdvertiseIPFromAddr(advertised);
    if (deps_.local_ipv4s) locals = deps_.local_ipv4s();
    std::tie(answered, with_leader) = AskPeers(cfg);
  }
  // Zero means no cause, since the enum starts at 1.
  int cause = 0;
  // Without the machine's addresses, an advertised address this server's own namespace held
  // and gave up is as stale as one the machine does not list.
  const bool gave_up =
      !locals && !advertised_ip.empty() && deps_.gave_up_ipv4 && deps_.gave_up_ipv4(advertised_ip);
  // At least one peer must answer; if all are silent, the node cannot tell its own trouble from
  // theirs.
  if (suspect && answered > 0) {
    const bool held = locals && std::ranges::find(*locals, advertised_ip) != locals->end();
    // A stale address is tested first and needs no peer that sees a leader. An address that looks
    // forwarded falls through, and counts as cut off if a peer does see one.
    if (!advertised_ip.empty() && locals && !held && !LooksLikeNAT(advertised_ip, *locals)) {
      cause = static_cast<int>(IsolationCause::kStaleAddress);
    } else if (gave_up) {
      cause = static_cast<int>(IsolationCause::kStaleAddress);
    } else if (with_leader > 0) {
      cause = static_cast<int>(IsolationCause::kCutOff);
    }
  }

  std::unique_lock lock(mu_);
  if (cause == 0) {
    if (current_) {
      deps_.logger.Info("raft: node reconnected to its cluster — clearing isolation alert",
                        {{"node_id", cfg.NodeID}});
    }
    // Forgetting the start and the last cause lets the next episode get its own start and its own
    // warning.
    current_.reset();
    last_cause_ = 0;
    since_ = {};
    // Unlocked before the callback, so that it may call Current().
    lock.unlock();
    if (deps_.report) deps_.report(std::nullopt);
    return;
  }
  // Set on the first tick of an episode and left alone when the cause changes.
  if (since_ == std::chrono::system_clock::time_point{}) since_ = now;
  Isolation found = Describe(static_cast<IsolationCause>(cause), cfg, advertised, advertised_ip);
  found.AddressesKnown = locals.has_value() || gave_up;
  found.NoLeaderFor = no_leader;
  found.Since = since_;
  // Warns once per cause, whereas the report below goes out on every tick.
  if (cause != last_cause_) {
    deps_.logger.Warn(
        "raft: this node is cut off from its cluster",
        {{"node_id", cfg.NodeID},
         {"advertise", advertised},
         {"local_ipv4", found.LocalIPv4},
         {"no_leader_for", std::chrono::duration_cast<std::chrono::seconds>(no_leader).count()},
         {"peers_answered", answered},
         {"peers_with_leader", with_leader},
         {"cause", cause}});
  }
  current_ = found;
  last_cause_ = cause;
  lock.unlock();
  if (deps_.report) deps_.report(found);
}

}  // namespace keldra::cluster::raft::control

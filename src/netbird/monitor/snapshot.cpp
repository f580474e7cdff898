/*
 * Reads a NetBird account through the client and reduces it to one Snapshot, then stores, restores
 * and fingerprints that record. Fetch runs the account-wide reads in parallel, hands the networks
 * it got to ReadNetworks for a second round, and passes the answers through the Convert functions.
 * Within each round the first required failure cancels the other reads and is the error returned.
 * Serialize and ParseSnapshot are the two directions of the stored text, with StoredTime deciding
 * how times look in it, and Fingerprint hashes that same text.
 */
#include "netbird/monitor/snapshot.h"

#include <arpa/inet.h>

#include <algorithm>
#include <future>
#include <optional>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "lib/base/strings.h"
#include "lib/base/timefmt.h"
#include "lib/crypto/sha256.h"

namespace keldra::netbird {

namespace {

using OJson = nlohmann::ordered_json;

// An upper bound: an account with two networks starts two readers, one with none starts none.
constexpr std::size_t kNetworkReaders = 4;

// The failure that came first in time: it cancelled the others, whose errors merely echo it.
class FirstFailure {
 public:
  explicit FirstFailure(Canceler& cancel) : cancel_(cancel) {}
  // The error is stored before cancelling, so a read that fails because of the cancellation finds
  // the slot taken. The lock is released before cancel_ runs.
  void Note(const Error& err) {
    {
      std::lock_guard lock(mu_);
      if (!first_) first_ = err;
    }
    cancel_();
  }
  std::optional<Error> Get() {
    std::lock_guard lock(mu_);
    return first_;
  }

 private:
  Canceler& cancel_;
  std::mutex mu_;
  std::optional<Error> first_;
};

// Runs fn on its own thread; its failure is noted and cancels the other reads.
template <typename T, typename F>
std::future<Result<T>> Spawn(FirstFailure& failure, F fn) {
  // The lambda keeps a reference to failure, so that object must outlive the thread. launch::async
  // forces a real thread; a deferred task would not run until get().
  return std::async(std::launch::async, [&failure, fn = std::move(fn)]() -> Result<T> {
    Result<T> r = fn();
    if (!r) failure.Note(r.error());
    return r;
  });
}

}  // namespace

constexpr std::string_view kZeroTime = "0001-01-01T00:00:00Z";

record::OrderedJson StoredTime::Json(TimePoint t) {
  // The default TimePoint stands for "no time", so that one instant cannot be stored as a real
  // time.
  if (t == TimePoint{}) return kZeroTime;
  return FormatRFC3339(t);
}

// Writes straight into the text and must give the same result as Json(), since Serialize and
// ToJson describe one stored form.
void StoredTime::Append(std::string& out, TimePoint t) {
  if (t == TimePoint{}) {
    record::AppendString(out, kZeroTime);
  } else {
    record::AppendTime(out, t);
  }
}

TimePoint StoredTime::Parse(const std::string& text) {
  // Nineteen characters cover the text up to the seconds, so "0001-01-01T00:00:00.5Z" also reads
  // as the zero time, whatever fraction or zone follows.
  if (text.starts_with(kZeroTime.substr(0, 19))) return {};
  auto t = ParseRFC3339(text);
  return t ? *t : TimePoint{};
}

std::string BareIP(std::string_view text) {
  std::string s(strings::Trim(text));
  if (auto slash = s.find('/'); slash != std::string::npos) s.resize(slash);
  unsigned char buf[16];
  char out[INET6_ADDRSTRLEN];
  if (inet_pton(AF_INET, s.c_str(), buf) == 1) {
    return inet_ntop(AF_INET, buf, out, sizeof out) ? out : "";
  }
  if (inet_pton(AF_INET6, s.c_str(), buf) == 1) {
    static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::equal(std::begin(kMapped), std::end(kMapped), buf)) {
      return inet_ntop(AF_INET, buf + 12, out, sizeof out) ? out : "";
    }
    return inet_ntop(AF_INET6, buf, out, sizeof out) ? out : "";
  }
  return "";
}

Peer ConvertPeer(const APIPeer& a) {
  // Values are matched to Peer's members by position, so reordering that struct means reordering
  // this list. The two empty ones at the end are MACs and Addresses, filled below.
  Peer p{a.ID,
         a.Name,
         a.Hostname,
         a.IP,
         a.DNSLabel,
         a.Connected,
         a.LastSeen,
         a.Version,
         a.OS,
         a.SSHEnabled,
         a.LoginExpired,
         a.LastLogin,
         a.LoginExpirationEnabled,
         a.Groups,
         {},
         {}};
  std::set<std::string> seen;
  for (const auto& na : a.NetworkAddresses) {
    std::string mac = strings::ToLower(strings::Trim(na.MAC));
    // Lower-casing and trimming come before the duplicate check, so spellings of one MAC collapse
    // into the first. Addresses are not deduplicated.
    if (!mac.empty() && seen.insert(mac).second) p.MACs.push_back(mac);
    if (auto ip = BareIP(na.NetIP); !ip.empty()) p.Addresses.push_back(std::move(ip));
  }
  return p;
}

Network ConvertNetwork(const APINetwork& n, const std::vector<APIRouter>& routers,
                       const std::vector<Resource>& resources) {
  // The total is taken from the full list, so it still says 120 when only the first kMaxResources
  // are kept.
  Network out{n.ID, n.Name, n.Description, {}, static_cast<std::int64_t>(resources.size()),
              {},   false};
  for (const auto& r : routers) {
    out.Routers.push_back({r.ID, r.Peer, r.PeerGroups, r.Metric, r.Masquerade, r.Enabled});
  }
  for (const auto& r : resources) {
    auto addr = strings::Trim(r.Address);
    // Tested before the cap, so a default route beyond the kept resources still marks the network
    // as an exit.
    if (addr == "0.0.0.0/0" || addr == "::/0") out.Exit = true;
    if (out.Resources.size() < kMaxResources) {
      out.Resources.push_back(r);
    }
  }
  return out;
}

Policy ConvertPolicy(const APIPolicy& p) {
  auto names = [](const std::vector<GroupRef>& refs) {
    std::vector<std::string> out;
    for (const auto& r : refs) out.push_back(r.Name.empty() ? r.ID : r.Name);
    return out;
  };
  Policy out{p.ID, p.Name, p.Enabled, {}};
  for (const auto& r : p.Rules) {
    PolicyRule rule{names(r.Sources), names(r.Destinations), r.Protocol, r.Ports};
    for (const auto& pr : r.PortRanges) {
      // A range of one port is written as a single port: 1000 to 1000 gives "1000", 8000 to 8080
      // gives "8000-8080". Ranges follow the rule's single ports.
      rule.Ports.push_back(pr.Start == pr.End ? std::to_string(pr.Start)
                                              : fmt::format("{}-{}", pr.Start, pr.End));
    }
    out.Rules.push_back(std::move(rule));
  }
  return out;
}

ProxyService ConvertService(const ServiceSpec& s) {
  ProxyService out;
  const ServiceAuthSpec& a = s.Auth;
  // Only one method is reported when several are enabled; the order of the tests is the
  // precedence, with bearer first.
  out.Auth = a.BearerAuth.Enabled     ? "sso"
             : a.PasswordAuth.Enabled ? "password"
             : a.PinAuth.Enabled      ? "pin"
                                      : "none";
  out.Mode = s.Mode.empty() ? "http" : s.Mode;
  out.Port = s.ListenPort;
  out.Status = s.Meta.Status;
  out.ID = s.ID;
  out.Name = s.Name;
  out.Domain = s.Domain;
  out.Enabled = s.Enabled;
  for (const auto& t : s.Targets) {
    out.Targets.push_back({t.Host, t.Port, t.Protocol, t.Enabled, t.TargetType, t.TargetID});
  }
  return out;
}

namespace {

// Each network's routers and resources, read by a few readers at once; the first failure stops
// the others.
Result<std::vector<Network>> ReadNetworks(const Context& ctx, const Client& client,
                                          const std::vector<APINetwork>& networks) {
  // Each reader writes to the slot of the network it claimed, so the result keeps the input order
  // however the reads finish.
  std::vector<std::optional<Network>> slots(networks.size());
  {
    auto [shared, cancel] = WithCancel(ctx);
    std::mutex mu;
    std::optional<Error> failure;
    std::size_t next = 0;
    auto worker = [&] {
      for (;;) {
        std::size_t i;
        {
          std::lock_guard lock(mu);
          // Claiming an index and checking for failure share one lock: no two readers take the
          // same network, and none starts another once a failure is recorded.
          if (failure || next >= networks.size()) return;
          i = next++;
        }
        const auto& n = networks[i];
        auto routers = client.NetworkRouters(shared, n.ID);
        if (!routers) {
          std::lock_guard lock(mu);
          // The failure is recorded before cancel() and under the lock, so errors caused by the
          // cancellation cannot replace it.
          if (!failure)
            failure =
                Wrap(fmt::format("network {} routers", strings::Quoted(n.Name)), routers.error());
          cancel();
          return;
        }
        auto resources = client.NetworkResources(shared, n.ID);
        if (!resources) {
          std::lock_guard lock(mu);
          if (!failure) {
            failure = Wrap(fmt::format("network {} resources", strings::Quoted(n.Name)),
                           resources.error());
          }
          cancel();
          return;
        }
        slots[i] = ConvertNetwork(n, *routers, *resources);
      }
    };
    std::vector<std::jthread> readers;
    for (std::size_t k = 0; k < std::min(kNetworkReaders, networks.size()); ++k) {
      readers.emplace_back(worker);
    }
    // Destroying the jthreads joins them. This must come before failure is read without the lock
    // and before the variables the readers refer to go out of scope.
    readers.clear();
    if (failure) return Fail(*failure);
  }
  std::vector<Network> out;
  out.reserve(slots.size());
  // Without a failure each index was claimed and filled, so the slots hold values here.
  for (auto& n : slots) out.push_back(std::move(*n));
  return out;
}

}  // namespace

Result<Snapshot> Fetch(const Context& ctx, const Client& client) {
  std::vector<APIPeer> peers;
  std::vector<APIGroup> groups;
  std::vector<APINetwork> networks;
  std::vector<APIPolicy> policies;
  std::vector<APIRoute> routes;
  ProxyList<ServiceSpec> services;
  std::optional<std::vector<APIAccount>> accounts;
  {
    auto [shared, cancel] = WithCancel(ctx);
    FirstFailure failure(cancel);
    auto f_peers = Spawn<std::vector<APIPeer>>(failure, [&] { return client.Peers(shared); });
    auto f_groups = Spawn<std::vector<APIGroup>>(failure, [&] { return client.Groups(shared); });
    auto f_networks =
        Spawn<std::vector<APINetwork>>(failure, [&] { return client.Networks(shared); });
    auto f_policies =
        Spawn<std::vector<APIPolicy>>(failure, [&] { return client.Policies(shared); });
    auto f_routes = Spawn<std::vector<APIRoute>>(failure, [&] { return client.Routes(shared); });
    auto f_services =
        Spawn<ProxyList<ServiceSpec>>(failure, [&] { return client.ReverseProxyServices(shared); });
    // The account settings only add the login expiration: their failure cancels nothing.
    auto f_accounts = std::async(std::launch::async, [&] { return client.Accounts(shared); });

    // Every future is waited for before the failure is looked at, so no read is still running when
    // the scope ends.
    auto r_peers = f_peers.get();
    auto r_groups = f_groups.get();
    auto r_networks = f_networks.get();
    auto r_policies = f_policies.get();
    auto r_routes = f_routes.get();
    auto r_services = f_services.get();
    auto r_accounts = f_accounts.get();
    std::optional<Error> first = failure.Get();
    if (first) return Fail(*first);
    // With no failure noted, each required result holds a value and can be dereferenced; only the
    // accounts result still needs its own check.
    peers = std::move(*r_peers);
    groups = std::move(*r_groups);
    networks = std::move(*r_networks);
    policies = std::move(*r_policies);
    routes = std::move(*r_routes);
    services = std::move(*r_services);
    if (r_accounts) accounts = std::move(*r_accounts);
  }

  // Needs the network ids from the first round, and makes its own cancellable context from ctx.
  auto read = ReadNetworks(ctx, client, networks);
  if (!read) return Fail(read.error());

  Snapshot s;
  s.UpdatedAt = std::chrono::system_clock::now();
  s.Endpoint = client.Base();
  s.ServicesAvailable = services.Available;
  // Only the first account counts. Expiration switched off or not positive leaves LoginExpiration
  // at 0, which the stored form omits.
  if (accounts && !accounts->empty()) {
    const auto& a = accounts->front().Settings;
    if (a.PeerLoginExpirationEnabled && a.PeerLoginExpiration > 0) {
      s.LoginExpiration = a.PeerLoginExpiration;
    }
  }
  for (const auto& p : peers) s.Peers.push_back(ConvertPeer(p));
  for (const auto& g : groups) {
    Group out{g.ID, g.Name, g.PeersCount, {}};
    for (const auto& p : g.Peers) out.PeerIDs.push_back(p.ID);
    s.Groups.push_back(std::move(out));
  }
  s.Networks = std::move(*read);
  for (const auto& r : routes) {
    // The route's NetworkID fills the stored Name, so a route with network_id "home" is shown as
    // "home".
    s.Routes.push_back({r.ID, r.NetworkID, r.Network, r.Domains, r.Peer, r.PeerGroups, r.Metric,
                        r.Masquerade, r.Enabled});
  }
  for (const auto& p : policies) s.Policies.push_back(ConvertPolicy(p));
  for (const auto& svc : services.Items) s.Services.push_back(ConvertService(svc));
  return s;
}

OJson ToJson(const Snapshot& s) { return record::ToJson(s); }

std::string Serialize(const Snapshot& s) {
  std::string out;
  record::AppendJson(out, s);
  return out;
}

// Members of another type than the stored form's fail the read.
Result<Snapshot> ParseSnapshot(std::string_view text) {
  try {
    auto j = Json::parse(text);
    // Valid JSON of another kind, such as "[]", is refused here; malformed text throws and is
    // turned into an error below.
    if (!j.is_object()) return Failf("netbird: decode snapshot: not a JSON object");
    Snapshot s;
    record::FromJson(j, s);
    return s;
  } catch (const std::exception& e) {
    return Fail(Wrap("netbird: decode snapshot", Error(e.what())));
  }
}

std::string Fingerprint(const Snapshot& s) {
  // Works on a copy so the caller's times stay intact. LastLogin and Connected are left in, so a
  // new login or a dropped peer changes the hash.
  Snapshot copy = s;
  copy.UpdatedAt = {};
  for (auto& p : copy.Peers) p.LastSeen = {};
  return crypto::Sha256Hex(Serialize(copy));
}

}  // namespace keldra::netbird

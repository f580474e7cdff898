/*
 * Reads a NetBird account over the management API into one Snapshot, and turns that snapshot into
 * JSON, back again and into a hash. Fetch works in two concurrent rounds: first the account-wide
 * listings, then the routers and resources of the networks found, with a failure in either round
 * cancelling its remaining reads. The Convert functions reduce the API records to the snapshot's
 * own types. The JSON writers and readers come in pairs that must agree on key names and on what a
 * missing key means. Fingerprint hashes the serialized text, so a change to a writer changes the
 * hashes as well.
 */
#include "netbird/account/snapshot.h"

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

// Upper limit on the threads that read network details at the same time.
constexpr std::size_t kNetworkReaders = 4;

// A default-constructed time stands for "not set" and is written as the year-one text, which
// TimeFrom maps back to the default, so an unset time survives a round trip.
std::string TimeText(TimePoint t) {
  if (t == TimePoint{}) return "0001-01-01T00:00:00Z";
  return FormatRFC3339(t);
}

// A missing key, a non-string or unparsable text gives the unset time instead of an error, so one
// bad timestamp does not reject the whole snapshot.
TimePoint TimeFrom(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return {};
  auto text = it->get<std::string>();
  // Matching the prefix accepts the year-one time with any fraction or zone suffix.
  if (text.starts_with("0001-01-01T00:00:00")) return {};
  auto t = ParseRFC3339(text);
  return t ? *t : TimePoint{};
}

// A missing or null key gives the type's empty value, but a value of the wrong type makes get
// throw, which ParseSnapshot turns into an error. On a j that is not an object, find returns end,
// so the result is empty too.
template <typename T>
T Value(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return T{};
  return it->get<T>();
}

OJson Refs(const std::vector<GroupRef>& refs) {
  OJson out = OJson::array();
  // The JSON library reads a braced list of string-keyed pairs as an object, so an entry becomes
  // {"id": ..., "name": ...}.
  for (const auto& r : refs) out.push_back({{"id", r.ID}, {"name", r.Name}});
  return out;
}

// Applies f to the items in their stored order. A key that is missing or holds something other
// than an array gives an empty list, whereas Value with a vector type throws on a non-array.
template <typename T, typename F>
std::vector<T> ListFrom(const Json& j, const char* key, F f) {
  std::vector<T> out;
  auto it = j.find(key);
  if (it == j.end() || !it->is_array()) return out;
  for (const auto& item : *it) out.push_back(f(item));
  return out;
}

// ordered_json keeps keys in insertion order, so the order of these statements is part of the
// serialized text and of the fingerprint.
OJson PeerJson(const Peer& p) {
  OJson o{{"id", p.ID},
          {"name", p.Name},
          {"hostname", p.Hostname},
          {"ip", p.IP},
          {"dns_label", p.DNSLabel},
          {"connected", p.Connected},
          {"last_seen", TimeText(p.LastSeen)},
          {"version", p.Version},
          {"os", p.OS},
          {"ssh_enabled", p.SSHEnabled},
          {"login_expired", p.LoginExpired}};
  // Keys left out from here on are ones whose absence PeerFrom reads back as the same unset, false
  // or empty value. Groups are written even when empty.
  if (p.LastLogin != TimePoint{}) o["last_login"] = TimeText(p.LastLogin);
  if (p.LoginExpirationEnabled) o["login_expiration_enabled"] = true;
  o["groups"] = Refs(p.Groups);
  if (!p.MACs.empty()) o["macs"] = p.MACs;
  if (!p.Addresses.empty()) o["addresses"] = p.Addresses;
  return o;
}

// Mirrors PeerJson; a key renamed on one side alone would silently load as an empty value.
Peer PeerFrom(const Json& j) {
  Peer p;
  p.ID = Value<std::string>(j, "id");
  p.Name = Value<std::string>(j, "name");
  p.Hostname = Value<std::string>(j, "hostname");
  p.IP = Value<std::string>(j, "ip");
  p.DNSLabel = Value<std::string>(j, "dns_label");
  p.Connected = Value<bool>(j, "connected");
  p.LastSeen = TimeFrom(j, "last_seen");
  p.Version = Value<std::string>(j, "version");
  p.OS = Value<std::string>(j, "os");
  p.SSHEnabled = Value<bool>(j, "ssh_enabled");
  p.LoginExpired = Value<bool>(j, "login_expired");
  p.LastLogin = TimeFrom(j, "last_login");
  p.LoginExpirationEnabled = Value<bool>(j, "login_expiration_enabled");
  p.Groups = ListFrom<GroupRef>(j, "groups", [](const Json& g) {
    return GroupRef{Value<std::string>(g, "id"), Value<std::string>(g, "name")};
  });
  p.MACs = Value<std::vector<std::string>>(j, "macs");
  p.Addresses = Value<std::vector<std::string>>(j, "addresses");
  return p;
}

OJson NetworkJson(const Network& n) {
  OJson routers = OJson::array();
  for (const auto& r : n.Routers) {
    OJson o{{"id", r.ID}};
    // An empty peer or group list is left out, and NetworkFrom restores it as empty.
    if (!r.PeerID.empty()) o["peer_id"] = r.PeerID;
    if (!r.PeerGroups.empty()) o["peer_groups"] = r.PeerGroups;
    o["metric"] = r.Metric;
    o["masquerade"] = r.Masquerade;
    o["enabled"] = r.Enabled;
    routers.push_back(std::move(o));
  }
  OJson resources = OJson::array();
  for (const auto& r : n.Resources) {
    resources.push_back({{"id", r.ID},
                         {"name", r.Name},
                         {"type", r.Type},
                         {"address", r.Address},
                         {"enabled", r.Enabled}});
  }
  return OJson{{"id", n.ID},
               {"name", n.Name},
               {"description", n.Description},
               {"routers", std::move(routers)},
               {"resources_total", n.ResourcesTotal},
               {"resources", std::move(resources)},
               {"exit", n.Exit}};
}

Network NetworkFrom(const Json& j) {
  Network n;
  n.ID = Value<std::string>(j, "id");
  n.Name = Value<std::string>(j, "name");
  n.Description = Value<std::string>(j, "description");
  n.Routers = ListFrom<Router>(j, "routers", [](const Json& r) {
    // Filled by position, so the order must follow the fields of Router; two swapped fields of the
    // same type would still compile.
    return Router{Value<std::string>(r, "id"),
                  Value<std::string>(r, "peer_id"),
                  Value<std::vector<std::string>>(r, "peer_groups"),
                  Value<std::int64_t>(r, "metric"),
                  Value<bool>(r, "masquerade"),
                  Value<bool>(r, "enabled")};
  });
  // Read from its own key rather than counted, because the stored resource list may have been cut
  // at kMaxResources.
  n.ResourcesTotal = Value<std::int64_t>(j, "resources_total");
  n.Resources = ListFrom<Resource>(j, "resources", [](const Json& r) {
    return Resource{Value<std::string>(r, "id"), Value<std::string>(r, "name"),
                    Value<std::string>(r, "type"), Value<std::string>(r, "address"),
                    Value<bool>(r, "enabled")};
  });
  n.Exit = Value<bool>(j, "exit");
  return n;
}

// Domains, peer and peer groups are written when present; RouteFrom gives empty values for the
// missing ones.
OJson RouteJson(const Route& r) {
  OJson o{{"id", r.ID}, {"name", r.Name}, {"network", r.Network}};
  if (!r.Domains.empty()) o["domains"] = r.Domains;
  if (!r.PeerID.empty()) o["peer_id"] = r.PeerID;
  if (!r.PeerGroups.empty()) o["peer_groups"] = r.PeerGroups;
  o["metric"] = r.Metric;
  o["masquerade"] = r.Masquerade;
  o["enabled"] = r.Enabled;
  return o;
}

Route RouteFrom(const Json& j) {
  return Route{Value<std::string>(j, "id"),      Value<std::string>(j, "name"),
               Value<std::string>(j, "network"), Value<std::vector<std::string>>(j, "domains"),
               Value<std::string>(j, "peer_id"), Value<std::vector<std::string>>(j, "peer_groups"),
               Value<std::int64_t>(j, "metric"), Value<bool>(j, "masquerade"),
               Value<bool>(j, "enabled")};
}

// Unlike the optional route keys, the lists of a rule are written even when empty, so the shape of
// a rule stays the same.
OJson PolicyJson(const Policy& p) {
  OJson rules = OJson::array();
  for (const auto& r : p.Rules) {
    rules.push_back({{"sources", r.Sources},
                     {"destinations", r.Destinations},
                     {"protocol", r.Protocol},
                     {"ports", r.Ports}});
  }
  return OJson{{"id", p.ID}, {"name", p.Name}, {"enabled", p.Enabled}, {"rules", std::move(rules)}};
}

Policy PolicyFrom(const Json& j) {
  Policy p{
      Value<std::string>(j, "id"), Value<std::string>(j, "name"), Value<bool>(j, "enabled"), {}};
  // The rules start empty in the initialiser above and are filled here, where an absent list
  // leaves the policy without rules.
  p.Rules = ListFrom<PolicyRule>(j, "rules", [](const Json& r) {
    return PolicyRule{Value<std::vector<std::string>>(r, "sources"),
                      Value<std::vector<std::string>>(r, "destinations"),
                      Value<std::string>(r, "protocol"),
                      Value<std::vector<std::string>>(r, "ports")};
  });
  return p;
}

// The id, domain, mode, port, enabled, auth, status and targets keys are present in the output
// whatever their value; the name and a target's type and id appear when non-empty.
OJson ServiceJson(const ProxyService& s) {
  OJson o{{"id", s.ID}};
  if (!s.Name.empty()) o["name"] = s.Name;
  o["domain"] = s.Domain;
  o["mode"] = s.Mode;
  o["port"] = s.Port;
  o["enabled"] = s.Enabled;
  o["auth"] = s.Auth;
  o["status"] = s.Status;
  OJson targets = OJson::array();
  for (const auto& t : s.Targets) {
    OJson to{{"host", t.Host}, {"port", t.Port}, {"protocol", t.Protocol}, {"enabled", t.Enabled}};
    if (!t.TargetType.empty()) to["target_type"] = t.TargetType;
    if (!t.TargetID.empty()) to["target_id"] = t.TargetID;
    targets.push_back(std::move(to));
  }
  o["targets"] = std::move(targets);
  return o;
}

ProxyService ServiceFrom(const Json& j) {
  ProxyService s;
  s.ID = Value<std::string>(j, "id");
  s.Name = Value<std::string>(j, "name");
  s.Domain = Value<std::string>(j, "domain");
  s.Mode = Value<std::string>(j, "mode");
  s.Port = Value<std::int64_t>(j, "port");
  s.Enabled = Value<bool>(j, "enabled");
  s.Auth = Value<std::string>(j, "auth");
  s.Status = Value<std::string>(j, "status");
  s.Targets = ListFrom<ServiceTarget>(j, "targets", [](const Json& t) {
    return ServiceTarget{Value<std::string>(t, "host"),        Value<std::int64_t>(t, "port"),
                         Value<std::string>(t, "protocol"),    Value<bool>(t, "enabled"),
                         Value<std::string>(t, "target_type"), Value<std::string>(t, "target_id")};
  });
  return s;
}

// The failure that came first in time: it cancelled the others, whose errors merely echo it.
class FirstFailure {
 public:
  explicit FirstFailure(Canceler& cancel) : cancel_(cancel) {}
  // Stores the error before cancelling, so errors caused by the cancellation find first_ already
  // set and are dropped. It may be called from several threads at once.
  void Note(const Error& err) {
    {
      std::lock_guard lock(mu_);
      if (!first_) first_ = err;
    }
    // Runs after the lock is released, so nothing the cancellation sets off executes while mu_ is
    // held.
    cancel_();
  }
  std::optional<Error> Get() {
    std::lock_guard lock(mu_);
    return first_;
  }

 private:
  // Held by reference: the canceler must outlive this object.
  Canceler& cancel_;
  std::mutex mu_;
  std::optional<Error> first_;
};

// Runs fn on its own thread; its failure is noted and cancels the other reads.
template <typename T, typename F>
std::future<Result<T>> Spawn(FirstFailure& failure, F fn) {
  // The async policy forces a real thread instead of deferring the call until get(). The task
  // refers to failure by reference, so the future must be finished before failure is destroyed.
  return std::async(std::launch::async, [&failure, fn = std::move(fn)]() -> Result<T> {
    Result<T> r = fn();
    if (!r) failure.Note(r.error());
    return r;
  });
}

}  // namespace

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
  // Drops repeated hardware addresses while keeping the order of first appearance. They are just
  // trimmed and lower-cased here; NormMAC does the stricter filtering at match time. Addresses
  // that BareIP rejects are skipped.
  std::set<std::string> seen;
  for (const auto& na : a.NetworkAddresses) {
    std::string mac = strings::ToLower(strings::Trim(na.MAC));
    if (!mac.empty() && seen.insert(mac).second) p.MACs.push_back(mac);
    if (auto ip = BareIP(na.NetIP); !ip.empty()) p.Addresses.push_back(std::move(ip));
  }
  return p;
}

Network ConvertNetwork(const APINetwork& n, const std::vector<APIRouter>& routers,
                       const std::vector<APIResource>& resources) {
  // The total is taken from the full list, before the cap below shortens what is stored.
  Network out{n.ID, n.Name, n.Description, {}, static_cast<std::int64_t>(resources.size()),
              {},   false};
  for (const auto& r : routers) {
    out.Routers.push_back({r.ID, r.Peer, r.PeerGroups, r.Metric, r.Masquerade, r.Enabled});
  }
  for (const auto& r : resources) {
    auto addr = strings::Trim(r.Address);
    // Checked ahead of the cap, so a default route beyond the first kMaxResources entries still
    // marks the network as an exit.
    if (addr == "0.0.0.0/0" || addr == "::/0") out.Exit = true;
    if (out.Resources.size() < kMaxResources) {
      out.Resources.push_back({r.ID, r.Name, r.Type, r.Address, r.Enabled});
    }
  }
  return out;
}

Policy ConvertPolicy(const APIPolicy& p) {
  auto names = [](const std::vector<GroupRef>& refs) {
    std::vector<std::string> out;
    // A group without a name is shown by its id, so the rule does not list a blank entry.
    for (const auto& r : refs) out.push_back(r.Name.empty() ? r.ID : r.Name);
    return out;
  };
  Policy out{p.ID, p.Name, p.Enabled, {}};
  for (const auto& r : p.Rules) {
    PolicyRule rule{names(r.Sources), names(r.Destinations), r.Protocol, r.Ports};
    for (const auto& pr : r.PortRanges) {
      // A range of 443 to 443 becomes "443" and one of 8000 to 8100 becomes "8000-8100"; both
      // follow the single ports in the same list.
      rule.Ports.push_back(pr.Start == pr.End ? std::to_string(pr.Start)
                                              : fmt::format("{}-{}", pr.Start, pr.End));
    }
    out.Rules.push_back(std::move(rule));
  }
  return out;
}

ProxyService ConvertService(const APIService& s) {
  ProxyService out;
  // The first enabled method wins, in this order: a service with both bearer and password sign-in
  // is reported as "sso".
  out.Auth = s.BearerAuth ? "sso" : s.PasswordAuth ? "password" : s.PinAuth ? "pin" : "none";
  out.Mode = s.Mode.empty() ? "http" : s.Mode;
  out.Port = s.ListenPort;
  out.Status = s.Status;
  out.ID = s.ID;
  out.Name = s.Name;
  out.Domain = s.Domain;
  out.Enabled = s.Enabled;
  for (const auto& t : s.Targets) {
    out.Targets.push_back({t.Host, t.Port, t.Protocol, t.Enabled, t.TargetType, t.TargetID});
  }
  return out;
}

// Either returns a complete snapshot or the error that came first; partial results are discarded.
// The Connector field is not set here.
Result<Snapshot> Fetch(const Context& ctx, const Client& client) {
  std::vector<APIPeer> peers;
  std::vector<APIGroup> groups;
  std::vector<APINetwork> networks;
  std::vector<APIPolicy> policies;
  std::vector<APIRoute> routes;
  ProxyList<APIService> services;
  std::optional<std::vector<APIAccount>> accounts;
  {
    // Derived from the caller's context, so cancelling that one stops these reads as well. The
    // canceler and failure are declared before the futures and so outlive them.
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
        Spawn<ProxyList<APIService>>(failure, [&] { return client.ReverseProxyServices(shared); });
    // The account settings only add the login expiration: their failure cancels nothing.
    auto f_accounts = std::async(std::launch::async, [&] { return client.Accounts(shared); });

    // Waits for the seven reads before looking at the outcome, so their threads are done with the
    // locals they refer to.
    auto r_peers = f_peers.get();
    auto r_groups = f_groups.get();
    auto r_networks = f_networks.get();
    auto r_policies = f_policies.get();
    auto r_routes = f_routes.get();
    auto r_services = f_services.get();
    auto r_accounts = f_accounts.get();
    std::optional<Error> first = failure.Get();
    // A failed required read has noted its error by now, so past this point the six results can be
    // dereferenced without a check.
    if (first) return Fail(*first);
    peers = std::move(*r_peers);
    groups = std::move(*r_groups);
    networks = std::move(*r_networks);
    policies = std::move(*r_policies);
    routes = std::move(*r_routes);
    services = std::move(*r_services);
    // On failure accounts stays empty and the snapshot is built without a login expiration.
    if (r_accounts) accounts = std::move(*r_accounts);
  }

  // One slot per network, filled by index, so the result keeps the listing order whichever reader
  // finishes first. Two readers do not share an index, so writing a slot needs no lock.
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
          // Stops handing out work once a read has failed or the list is used up; the index is
          // taken under the same lock, so a network is read once.
          if (failure || next >= networks.size()) return;
          i = next++;
        }
        const auto& n = networks[i];
        // The requests run outside the lock, otherwise the readers would wait for one another.
        auto routers = client.NetworkRouters(shared, n.ID);
        if (!routers) {
          std::lock_guard lock(mu);
          // Keeps the first error; a reader stopped by the cancellation fails later and must not
          // replace it.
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
    // Two networks start two readers, ten start four and an empty list starts none.
    for (std::size_t k = 0; k < std::min(kNetworkReaders, networks.size()); ++k) {
      readers.emplace_back(worker);
    }
    // Destroying the jthreads joins them. This must come before failure is read without the lock
    // and before the slots are used.
    readers.clear();
    if (failure) return Fail(*failure);
  }

  Snapshot s;
  s.UpdatedAt = std::chrono::system_clock::now();
  s.Endpoint = client.Base();
  s.ServicesAvailable = services.Available;
  if (accounts && !accounts->empty()) {
    const auto& a = accounts->front();
    // Just the first account is consulted, and a disabled or non-positive expiration leaves the
    // field at its default.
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
  // Without a failure the readers have filled the slots for the whole list, so the dereference is
  // valid.
  for (auto& n : slots) s.Networks.push_back(std::move(*n));
  for (const auto& r : routes) {
    // The route's NetworkID takes the place of the name, which RouteJson writes as "name".
    s.Routes.push_back({r.ID, r.NetworkID, r.Network, r.Domains, r.Peer, r.PeerGroups, r.Metric,
                        r.Masquerade, r.Enabled});
  }
  for (const auto& p : policies) s.Policies.push_back(ConvertPolicy(p));
  for (const auto& svc : services.Items) s.Services.push_back(ConvertService(svc));
  return s;
}

// Builds the stored form; ParseSnapshot reads the same keys. Routes and the login expiration are
// left out when empty or zero, while the other lists are written even when empty.
OJson ToJson(const Snapshot& s) {
  OJson peers = OJson::array();
  for (const auto& p : s.Peers) peers.push_back(PeerJson(p));
  OJson groups = OJson::array();
  for (const auto& g : s.Groups) {
    OJson o{{"id", g.ID}, {"name", g.Name}, {"peers_count", g.PeersCount}};
    if (!g.PeerIDs.empty()) o["peer_ids"] = g.PeerIDs;
    groups.push_back(std::move(o));
  }
  OJson networks = OJson::array();
  for (const auto& n : s.Networks) networks.push_back(NetworkJson(n));
  OJson o{{"connector", s.Connector},
          {"endpoint", s.Endpoint},
          {"updated_at", TimeText(s.UpdatedAt)},
          {"peers", std::move(peers)},
          {"groups", std::move(groups)},
          {"networks", std::move(networks)}};
  if (!s.Routes.empty()) {
    OJson routes = OJson::array();
    for (const auto& r : s.Routes) routes.push_back(RouteJson(r));
    o["routes"] = std::move(routes);
  }
  OJson policies = OJson::array();
  for (const auto& p : s.Policies) policies.push_back(PolicyJson(p));
  o["policies"] = std::move(policies);
  OJson services = OJson::array();
  for (const auto& svc : s.Services) services.push_back(ServiceJson(svc));
  o["services"] = std::move(services);
  // Tells an account with no services from a server without a reverse proxy, since both have an
  // empty list.
  o["services_available"] = s.ServicesAvailable;
  if (s.LoginExpiration != 0) o["login_expiration"] = s.LoginExpiration;
  return o;
}

// Compact text without indentation. dump throws when a string is not valid UTF-8.
std::string Serialize(const Snapshot& s) { return ToJson(s).dump(); }

// Accepts text in which keys are missing and ignores unknown ones, but malformed JSON, a top level
// that is no object or a field of the wrong type gives an error.
Result<Snapshot> ParseSnapshot(std::string_view text) {
  try {
    auto j = Json::parse(text);
    if (!j.is_object()) return Failf("netbird: decode snapshot: not a JSON object");
    Snapshot s;
    s.Connector = Value<std::string>(j, "connector");
    s.Endpoint = Value<std::string>(j, "endpoint");
    s.UpdatedAt = TimeFrom(j, "updated_at");
    s.Peers = ListFrom<Peer>(j, "peers", PeerFrom);
    s.Groups = ListFrom<Group>(j, "groups", [](const Json& g) {
      return Group{Value<std::string>(g, "id"), Value<std::string>(g, "name"),
                   Value<std::int64_t>(g, "peers_count"),
                   Value<std::vector<std::string>>(g, "peer_ids")};
    });
    s.Networks = ListFrom<Network>(j, "networks", NetworkFrom);
    s.Routes = ListFrom<Route>(j, "routes", RouteFrom);
    s.Policies = ListFrom<Policy>(j, "policies", PolicyFrom);
    s.Services = ListFrom<ProxyService>(j, "services", ServiceFrom);
    s.ServicesAvailable = Value<bool>(j, "services_available");
    s.LoginExpiration = Value<std::int64_t>(j, "login_expiration");
    return s;
  } catch (const std::exception& e) {
    // Parse and type errors from the JSON library arrive here as exceptions and leave as an
    // ordinary failed Result.
    return Fail(Wrap("netbird: decode snapshot", Error(e.what())));
  }
}

// Clears the read time and the peers' last-seen times on a copy, so two reads that differ in
// nothing else give the same hash. The connected flag, the last login and the order of the lists
// still count.
std::string Fingerprint(const Snapshot& s) {
  Snapshot copy = s;
  copy.UpdatedAt = {};
  for (auto& p : copy.Peers) p.LastSeen = {};
  return crypto::Sha256Hex(Serialize(copy));
}

}  // namespace keldra::netbird

#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/record/field.h"

// The server's door to a NetBird management server's REST API: the account reads with their one
// retry, the mesh writes (never retried) and the reverse-proxy service calls. The token is sent in
// the Authorization header only and never appears in an error text.
//
// The records below are NetBird's objects as its answers give them; each field table names the
// members relied on, and answers are read through it leniently (record/lenient.h): NetBird adds
// and drops members between releases, and a member absent or of another type keeps its zero value.
namespace keldra::netbird {

using TimePoint = std::chrono::system_clock::time_point;
using Json = nlohmann::json;

// The server answered 401 or 403: a wrong or revoked token. Carried as the error's detail
// (err.Detail<AuthError>()) so callers can tell a bad token from an unreachable server.
struct AuthError {
  int StatusCode = 0;
  std::string Message;
};

// A read answered 404 (outside the paths where 404 means "none").
inline const Sentinel kErrNotFound{"netbird: not found"};
// A reverse-proxy service call answered 404.
inline const Sentinel kErrServiceNotFound{"netbird: service not found"};

// A mesh write answered with a status other than 2xx, 401 and 403.
struct WriteError {
  std::string Method, Path;
  int StatusCode = 0;
  std::string Message;
};

// A reverse-proxy service call answered with a status other than 2xx, 401, 403 and 404.
struct APIError {
  std::string Method, Path;
  int Code = 0;
  std::string Message;
  // NetBird refused the request itself.
  bool Client() const { return Code >= 400 && Code <= 499; }
};

bool IsAuthError(const Error& err);
// The object is already gone: the read path's not-found value or a mesh write answered 404.
bool IsGone(const Error& err);

struct AccountSettings {
  bool PeerLoginExpirationEnabled = false;
  std::int64_t PeerLoginExpiration = 0;
};
constexpr auto Fields(record::Of<AccountSettings>) {
  using S = AccountSettings;
  return std::tuple{
      record::F("peer_login_expiration_enabled", &S::PeerLoginExpirationEnabled),
      record::F("peer_login_expiration", &S::PeerLoginExpiration),
  };
}

struct APIAccount {
  std::string ID;
  AccountSettings Settings;
};
constexpr auto Fields(record::Of<APIAccount>) {
  return std::tuple{record::F("id", &APIAccount::ID), record::F("settings", &APIAccount::Settings)};
}

// Also the stored form of a peer's group.
struct GroupRef {
  std::string ID, Name;
};
constexpr auto Fields(record::Of<GroupRef>) {
  return std::tuple{record::F("id", &GroupRef::ID), record::F("name", &GroupRef::Name)};
}

struct NetworkAddress {
  std::string MAC, NetIP;
};
constexpr auto Fields(record::Of<NetworkAddress>) {
  return std::tuple{record::F("mac", &NetworkAddress::MAC),
                    record::F("net_ip", &NetworkAddress::NetIP)};
}

struct APIPeer {
  std::string ID, Name, Hostname, IP, DNSLabel;
  bool Connected = false;
  TimePoint LastSeen{};
  std::string Version, OS;
  bool SSHEnabled = false, LoginExpired = false;
  TimePoint LastLogin{};
  bool LoginExpirationEnabled = false;
  std::vector<GroupRef> Groups;
  std::vector<NetworkAddress> NetworkAddresses;
};
constexpr auto Fields(record::Of<APIPeer>) {
  return std::tuple{
      record::F("id", &APIPeer::ID),
      record::F("name", &APIPeer::Name),
      record::F("hostname", &APIPeer::Hostname),
      record::F("ip", &APIPeer::IP),
      record::F("dns_label", &APIPeer::DNSLabel),
      record::F("connected", &APIPeer::Connected),
      record::F("last_seen", &APIPeer::LastSeen),
      record::F("version", &APIPeer::Version),
      record::F("os", &APIPeer::OS),
      record::F("ssh_enabled", &APIPeer::SSHEnabled),
      record::F("login_expired", &APIPeer::LoginExpired),
      record::F("last_login", &APIPeer::LastLogin),
      record::F("login_expiration_enabled", &APIPeer::LoginExpirationEnabled),
      record::F("groups", &APIPeer::Groups),
      record::F("network_addresses", &APIPeer::NetworkAddresses),
  };
}

struct APIGroup {
  std::string ID, Name;
  std::int64_t PeersCount = 0;
  std::vector<GroupRef> Peers;
};
constexpr auto Fields(record::Of<APIGroup>) {
  return std::tuple{record::F("id", &APIGroup::ID), record::F("name", &APIGroup::Name),
                    record::F("peers_count", &APIGroup::PeersCount),
                    record::F("peers", &APIGroup::Peers)};
}

struct APINetwork {
  std::string ID, Name, Description;
};
constexpr auto Fields(record::Of<APINetwork>) {
  return std::tuple{record::F("id", &APINetwork::ID), record::F("name", &APINetwork::Name),
                    record::F("description", &APINetwork::Description)};
}

struct APIRouter {
  std::string ID, Peer;
  std::vector<std::string> PeerGroups;
  std::int64_t Metric = 0;
  bool Masquerade = false, Enabled = false;
};
constexpr auto Fields(record::Of<APIRouter>) {
  return std::tuple{record::F("id", &APIRouter::ID),
                    record::F("peer", &APIRouter::Peer),
                    record::F("peer_groups", &APIRouter::PeerGroups),
                    record::F("metric", &APIRouter::Metric),
                    record::F("masquerade", &APIRouter::Masquerade),
                    record::F("enabled", &APIRouter::Enabled)};
}

// A network resource as NetBird answers it and as the snapshot keeps it.
struct Resource {
  std::string ID, Name, Type, Address;
  bool Enabled = false;
};
constexpr auto Fields(record::Of<Resource>) {
  return std::tuple{record::F("id", &Resource::ID), record::F("name", &Resource::Name),
                    record::F("type", &Resource::Type), record::F("address", &Resource::Address),
                    record::F("enabled", &Resource::Enabled)};
}

struct PortRange {
  std::int64_t Start = 0, End = 0;
};
constexpr auto Fields(record::Of<PortRange>) {
  return std::tuple{record::F("start", &PortRange::Start), record::F("end", &PortRange::End)};
}

struct APIPolicyRule {
  std::vector<GroupRef> Sources, Destinations;
  std::string Protocol;
  std::vector<std::string> Ports;
  std::vector<PortRange> PortRanges;
};
constexpr auto Fields(record::Of<APIPolicyRule>) {
  return std::tuple{record::F("sources", &APIPolicyRule::Sources),
                    record::F("destinations", &APIPolicyRule::Destinations),
                    record::F("protocol", &APIPolicyRule::Protocol),
                    record::F("ports", &APIPolicyRule::Ports),
                    record::F("port_ranges", &APIPolicyRule::PortRanges)};
}

struct APIPolicy {
  std::string ID, Name;
  bool Enabled = false;
  std::vector<APIPolicyRule> Rules;
};
constexpr auto Fields(record::Of<APIPolicy>) {
  return std::tuple{record::F("id", &APIPolicy::ID), record::F("name", &APIPolicy::Name),
                    record::F("enabled", &APIPolicy::Enabled),
                    record::F("rules", &APIPolicy::Rules)};
}

struct APIRoute {
  std::string ID, NetworkID, Network;
  std::vector<std::string> Domains;
  std::string Peer;
  std::vector<std::string> PeerGroups;
  std::int64_t Metric = 0;
  bool Masquerade = false, Enabled = false;
  std::string Description;
};
constexpr auto Fields(record::Of<APIRoute>) {
  return std::tuple{
      record::F("id", &APIRoute::ID),           record::F("network_id", &APIRoute::NetworkID),
      record::F("network", &APIRoute::Network), record::F("domains", &APIRoute::Domains),
      record::F("peer", &APIRoute::Peer),       record::F("peer_groups", &APIRoute::PeerGroups),
      record::F("metric", &APIRoute::Metric),   record::F("masquerade", &APIRoute::Masquerade),
      record::F("enabled", &APIRoute::Enabled), record::F("description", &APIRoute::Description)};
}

struct APIProxyCluster {
  std::string ID, Address, Type;
  std::int64_t ConnectedProxies = 0;
  bool Online = false, SupportsCrowdSec = false;
};
constexpr auto Fields(record::Of<APIProxyCluster>) {
  using C = APIProxyCluster;
  return std::tuple{
      record::F("id", &C::ID),         record::F("address", &C::Address),
      record::F("type", &C::Type),     record::F("connected_proxies", &C::ConnectedProxies),
      record::F("online", &C::Online), record::F("supports_crowdsec", &C::SupportsCrowdSec)};
}

// A reverse-proxy listing: Available is false when the server has no reverse proxy (404).
template <typename T>
struct ProxyList {
  std::vector<T> Items;
  bool Available = false;
};

struct APISetupKey {
  std::string ID, Key, Name, Type;
  bool Valid = false, Revoked = false;
  std::int64_t UsedTimes = 0, UsageLimit = 0;
  std::string State;
  std::vector<std::string> AutoGroups;
  bool Ephemeral = false;
};
constexpr auto Fields(record::Of<APISetupKey>) {
  using K = APISetupKey;
  return std::tuple{record::F("id", &K::ID),
                    record::F("key", &K::Key),
                    record::F("name", &K::Name),
                    record::F("type", &K::Type),
                    record::F("valid", &K::Valid),
                    record::F("revoked", &K::Revoked),
                    record::F("used_times", &K::UsedTimes),
                    record::F("usage_limit", &K::UsageLimit),
                    record::F("state", &K::State),
                    record::F("auto_groups", &K::AutoGroups),
                    record::F("ephemeral", &K::Ephemeral)};
}

// The bodies of the mesh writes.
struct SetupKeyRequest {
  std::string Name, Type;
  std::int64_t ExpiresIn = 0;
  std::vector<std::string> AutoGroups;
  std::int64_t UsageLimit = 0;
  bool Ephemeral = false;
};
constexpr auto Fields(record::Of<SetupKeyRequest>) {
  using R = SetupKeyRequest;
  return std::tuple{record::F("name", &R::Name),
                    record::F("type", &R::Type),
                    record::F("expires_in", &R::ExpiresIn),
                    record::F("auto_groups", &R::AutoGroups),
                    record::F("usage_limit", &R::UsageLimit),
                    record::F("ephemeral", &R::Ephemeral)};
}

struct ResourceRequest {
  std::string Name, Description, Address;
  bool Enabled = false;
  std::vector<std::string> Groups;
};
constexpr auto Fields(record::Of<ResourceRequest>) {
  using R = ResourceRequest;
  return std::tuple{record::F("name", &R::Name),
                    record::F("description", &R::Description, record::kOmitEmpty),
                    record::F("address", &R::Address), record::F("enabled", &R::Enabled),
                    record::F("groups", &R::Groups)};
}

struct RouterRequest {
  std::string Peer;
  std::vector<std::string> PeerGroups;
  std::int64_t Metric = 0;
  bool Masquerade = false, Enabled = false;
};
constexpr auto Fields(record::Of<RouterRequest>) {
  using R = RouterRequest;
  return std::tuple{record::F("peer", &R::Peer, record::kOmitEmpty),
                    record::F("peer_groups", &R::PeerGroups, record::kOmitEmpty),
                    record::F("metric", &R::Metric), record::F("masquerade", &R::Masquerade),
                    record::F("enabled", &R::Enabled)};
}

// A reverse-proxy service as read and written, also by the account reads. Raw keeps every member
// NetBird sent, so an update built on it sends back what this record does not declare.
struct ServiceTargetSpec {
  std::string TargetID, TargetType, Path, Protocol, Host;
  std::int64_t Port = 0;
  bool Enabled = false;
  Json Options = Json::object();
};
// Options only as an object; anything else leaves the empty one.
struct ObjectOnly : record::Codec<Json> {
  using Value = ::keldra::netbird::Json;
  template <typename J>
  static void Get(const J& j, Value& out, std::string_view) {
    if (j.is_object()) out = Value(j);
  }
};
constexpr auto Fields(record::Of<ServiceTargetSpec>) {
  using T = ServiceTargetSpec;
  return std::tuple{
      record::F("target_id", &T::TargetID), record::F("target_type", &T::TargetType),
      record::F("path", &T::Path),          record::F("protocol", &T::Protocol),
      record::F("host", &T::Host),          record::F("port", &T::Port),
      record::F("enabled", &T::Enabled),    record::F<ObjectOnly>("options", &T::Options)};
}

// One way in: "enabled" and, for bearer tokens, the groups it admits.
struct AuthMethod {
  bool Enabled = false;
  std::vector<std::string> DistributionGroups;
};
constexpr auto Fields(record::Of<AuthMethod>) {
  return std::tuple{record::F("enabled", &AuthMethod::Enabled),
                    record::F("distribution_groups", &AuthMethod::DistributionGroups)};
}

struct ServiceAuthSpec {
  AuthMethod BearerAuth, PasswordAuth, PinAuth;
};
constexpr auto Fields(record::Of<ServiceAuthSpec>) {
  using A = ServiceAuthSpec;
  return std::tuple{record::F("bearer_auth", &A::BearerAuth),
                    record::F("password_auth", &A::PasswordAuth),
                    record::F("pin_auth", &A::PinAuth)};
}

struct ServiceRestrictions {
  std::string CrowdSecMode;
};
constexpr auto Fields(record::Of<ServiceRestrictions>) {
  return std::tuple{record::F("crowdsec_mode", &ServiceRestrictions::CrowdSecMode)};
}

struct ServiceMeta {
  std::string Status;
  std::string CertificateIssuedAt;
};
constexpr auto Fields(record::Of<ServiceMeta>) {
  return std::tuple{record::F("status", &ServiceMeta::Status),
                    record::F("certificate_issued_at", &ServiceMeta::CertificateIssuedAt)};
}

struct ServiceSpec {
  std::string ID, Name, Domain, Mode;  // Mode "http" where NetBird gives none
  std::int64_t ListenPort = 0;
  bool PortAutoAssigned = false;
  std::string ProxyCluster;
  bool Enabled = false, Terminated = false, PassHostHeader = false;
  std::vector<ServiceTargetSpec> Targets;
  ServiceAuthSpec Auth;
  ServiceRestrictions AccessRestrictions;
  ServiceMeta Meta;
  Json Raw = Json::object();
};
constexpr auto Fields(record::Of<ServiceSpec>) {
  using S = ServiceSpec;
  return std::tuple{record::F("id", &S::ID),
                    record::F("name", &S::Name),
                    record::F("domain", &S::Domain),
                    record::F("mode", &S::Mode),
                    record::F("listen_port", &S::ListenPort),
                    record::F("port_auto_assigned", &S::PortAutoAssigned),
                    record::F("proxy_cluster", &S::ProxyCluster),
                    record::F("enabled", &S::Enabled),
                    record::F("terminated", &S::Terminated),
                    record::F("pass_host_header", &S::PassHostHeader),
                    record::F("targets", &S::Targets),
                    record::F("auth", &S::Auth),
                    record::F("access_restrictions", &S::AccessRestrictions),
                    record::F("meta", &S::Meta)};
}

struct ClientOptions {
  // One read attempt, and one reverse-proxy service attempt.
  std::chrono::nanoseconds timeout = std::chrono::seconds(60);
  // The wait before the single retry.
  std::chrono::nanoseconds backoff = std::chrono::seconds(2);
};

// Holds no mutable state after construction: safe for several tasks at once.
class Client {
 public:
  // Never fails; a bad endpoint shows up as an error of the first request.
  static Client New(std::string_view endpoint, std::string token, ClientOptions options = {});

  const std::string& Base() const { return base_; }

  Result<std::vector<APIAccount>> Accounts(const Context& ctx) const;
  Result<std::vector<APIPeer>> Peers(const Context& ctx) const;
  Result<std::vector<APIGroup>> Groups(const Context& ctx) const;
  Result<std::vector<APINetwork>> Networks(const Context& ctx) const;
  Result<std::vector<APIRouter>> NetworkRouters(const Context& ctx, std::string_view id) const;
  Result<std::vector<Resource>> NetworkResources(const Context& ctx, std::string_view id) const;
  Result<std::vector<APIPolicy>> Policies(const Context& ctx) const;
  // A 404 means the account has no routes.
  Result<std::vector<APIRoute>> Routes(const Context& ctx) const;
  Result<ProxyList<ServiceSpec>> ReverseProxyServices(const Context& ctx) const;
  Result<ProxyList<APIProxyCluster>> ReverseProxyClusters(const Context& ctx) const;

  // Mesh objects. Creates are made once (never retried); deleting what is gone succeeds.
  Result<APISetupKey> CreateSetupKey(const Context& ctx, const SetupKeyRequest& req) const;
  Result<std::vector<APISetupKey>> SetupKeys(const Context& ctx) const;
  Result<APISetupKey> SetupKey(const Context& ctx, std::string_view id) const;
  Status DeleteSetupKey(const Context& ctx, std::string_view id) const;
  Result<APIGroup> CreateGroup(const Context& ctx, std::string_view name) const;
  Status DeleteGroup(const Context& ctx, std::string_view id) const;
  Result<APINetwork> CreateNetwork(const Context& ctx, std::string_view name,
                                   std::string_view description) const;
  Status DeleteNetwork(const Context& ctx, std::string_view id) const;
  Result<Resource> CreateNetworkResource(const Context& ctx, std::string_view network_id,
                                         const ResourceRequest& req) const;
  Status DeleteNetworkResource(const Context& ctx, std::string_view network_id,
                               std::string_view resource_id) const;
  Result<APIRouter> CreateNetworkRouter(const Context& ctx, std::string_view network_id,
                                        const RouterRequest& req) const;
  Status DeleteNetworkRouter(const Context& ctx, std::string_view network_id,
                             std::string_view router_id) const;
  Status DeletePeer(const Context& ctx, std::string_view id) const;

  // Reverse-proxy services. A create is made exactly once per call, also when its answer is
  // lost; updates and deletes are retried once after a server error or a time-out.
  Result<ProxyList<ServiceSpec>> ListServices(const Context& ctx) const;
  Result<ServiceSpec> GetService(const Context& ctx, std::string_view id) const;
  Result<ServiceSpec> CreateService(const Context& ctx, const Json& body) const;
  Result<ServiceSpec> UpdateService(const Context& ctx, std::string_view id,
                                    const Json& body) const;
  Status DeleteService(const Context& ctx, std::string_view id) const;

 private:
  // The read path: one attempt, and one more after the back-off for 5xx and time-outs.
  Result<Json> Get(const Context& ctx, const std::string& path) const;
  Result<Json> GetOnce(const Context& ctx, const std::string& path) const;
  // One mesh write; the decoded answer (null for an empty body).
  Result<Json> MeshSend(const Context& ctx, std::string_view method, const std::string& path,
                        const Json* body) const;
  Status MeshDelete(const Context& ctx, const std::string& path) const;
  // A reverse-proxy service call; the raw answer body.
  Result<std::string> Send(const Context& ctx, std::string_view method, const std::string& path,
                           const Json* body, bool may_retry) const;
  Result<std::string> SendOnce(const Context& ctx, std::string_view method, const std::string& path,
                               const Json* body) const;

  std::string base_;
  std::string token_;
  ClientOptions options_;
};

// One URL path segment with every reserved character percent-encoded.
std::string EscapePathSegment(std::string_view id);
// A duration as hours, minutes and seconds with unit letters, to the nearest 100 ms ("2.5s",
// "1m0.1s").
std::string FormatElapsed(std::chrono::nanoseconds d);

}  // namespace keldra::netbird

#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/base/context.h"
#include "lib/base/result.h"

// The server's door to a NetBird management server's REST API: the account reads with their one
// retry, the mesh writes (never retried) and the reverse-proxy service calls. The token is sent in
// the Authorization header only and never appears in an error text.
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

struct APIAccount {
  std::string ID;
  bool PeerLoginExpirationEnabled = false;
  std::int64_t PeerLoginExpiration = 0;
};

struct GroupRef {
  std::string ID, Name;
};

struct NetworkAddress {
  std::string MAC, NetIP;
};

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

struct APIGroup {
  std::string ID, Name;
  std::int64_t PeersCount = 0;
  std::vector<GroupRef> Peers;
};

struct APINetwork {
  std::string ID, Name, Description;
};

struct APIRouter {
  std::string ID, Peer;
  std::vector<std::string> PeerGroups;
  std::int64_t Metric = 0;
  bool Masquerade = false, Enabled = false;
};

struct APIResource {
  std::string ID, Name, Type, Address;
  bool Enabled = false;
};

struct PortRange {
  std::int64_t Start = 0, End = 0;
};

struct APIPolicyRule {
  std::vector<GroupRef> Sources, Destinations;
  std::string Protocol;
  std::vector<std::string> Ports;
  std::vector<PortRange> PortRanges;
};

struct APIPolicy {
  std::string ID, Name;
  bool Enabled = false;
  std::vector<APIPolicyRule> Rules;
};

struct APIRoute {
  std::string ID, NetworkID, Network;
  std::vector<std::string> Domains;
  std::string Peer;
  std::vector<std::string> PeerGroups;
  std::int64_t Metric = 0;
  bool Masquerade = false, Enabled = false;
  std::string Description;
};

struct APIServiceTarget {
  std::string Host;
  std::int64_t Port = 0;
  std::string Protocol;
  bool Enabled = false;
  std::string TargetID, TargetType;
};

struct APIService {
  std::string ID, Name, Domain, Mode;
  std::int64_t ListenPort = 0;
  bool Enabled = false;
  bool BearerAuth = false, PasswordAuth = false, PinAuth = false;
  std::string Status;
  std::vector<APIServiceTarget> Targets;
};

struct APIProxyCluster {
  std::string ID, Address, Type;
  std::int64_t ConnectedProxies = 0;
  bool Online = false, SupportsCrowdSec = false;
};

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

struct SetupKeyRequest {
  std::string Name, Type;
  std::int64_t ExpiresIn = 0;
  std::vector<std::string> AutoGroups;
  std::int64_t UsageLimit = 0;
  bool Ephemeral = false;
};

struct ResourceRequest {
  std::string Name, Description, Address;
  bool Enabled = false;
  std::vector<std::string> Groups;
};

struct RouterRequest {
  std::string Peer;
  std::vector<std::string> PeerGroups;
  std::int64_t Metric = 0;
  bool Masquerade = false, Enabled = false;
};

// A reverse-proxy service as read and written. Raw keeps every member NetBird sent, so an update
// built on it sends back what this record does not declare.
struct ServiceTargetSpec {
  std::string TargetID, TargetType, Path, Protocol, Host;
  std::int64_t Port = 0;
  bool Enabled = false;
  Json Options = Json::object();
};

struct ServiceAuthSpec {
  bool BearerAuth = false;
  std::vector<std::string> DistributionGroups;
  bool PasswordAuth = false;
  bool PinAuth = false;
};

struct ServiceSpec {
  std::string ID, Name, Domain, Mode;
  std::int64_t ListenPort = 0;
  bool PortAutoAssigned = false;
  std::string ProxyCluster;
  bool Enabled = false, Terminated = false, PassHostHeader = false;
  std::vector<ServiceTargetSpec> Targets;
  ServiceAuthSpec Auth;
  std::string CrowdSecMode;
  std::string Status;  // meta.status
  std::string CertificateIssuedAt;
  Json Raw = Json::object();
};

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
  Result<std::vector<APIResource>> NetworkResources(const Context& ctx, std::string_view id) const;
  Result<std::vector<APIPolicy>> Policies(const Context& ctx) const;
  // A 404 means the account has no routes.
  Result<std::vector<APIRoute>> Routes(const Context& ctx) const;
  Result<ProxyList<APIService>> ReverseProxyServices(const Context& ctx) const;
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
  Result<APIResource> CreateNetworkResource(const Context& ctx, std::string_view network_id,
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

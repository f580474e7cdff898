#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/base/context.h"
#include "lib/base/result.h"

// The server's door to a Proxmox VE cluster's REST API: authenticated GETs only, never a write,
// and the small parsers that turn a guest's configuration into identity facts.
namespace keldra::connectors::proxmox {

// The hypervisor answered 401 or 403: the token is wrong or lacks privileges. Carried as the
// detail of the error (err.Detail<AuthError>()) so callers can tell it from an unreachable server.
struct AuthError {
  std::string Status;  // the status line's code and reason ("403 Permission check failed")
};

struct ClusterStatusItem {
  std::string Type;  // "cluster" or "node"
  std::string Name;
  std::int64_t NodeID = 0;
  std::string IP;
  std::int64_t Online = 0;
  std::int64_t Local = 0;
};

struct Resource {
  std::string Type;  // "node", "qemu", "lxc", ...
  std::string Node;
  std::int64_t VMID = 0;
  std::string Name;
  std::string Status;
  std::int64_t Template = 0;
  double CPU = 0;  // share of the allotted processors
  double MaxCPU = 0;
  std::uint64_t Mem = 0, MaxMem = 0;
  std::uint64_t Disk = 0, MaxDisk = 0;
  std::int64_t Uptime = 0;
  std::uint64_t NetIn = 0, NetOut = 0;
};

struct Usage {
  std::uint64_t Total = 0, Used = 0, Free = 0;
};

struct NodeStatus {
  std::string PVEVersion;
  std::string KVersion;
  std::int64_t Uptime = 0;
  nlohmann::json LoadAvg = nlohmann::json::array();
  std::string CPUModel;
  std::int64_t CPUs = 0;
  Usage Memory;
  Usage RootFS;
};

struct NodeNetIface {
  std::string Iface;
  std::string Type;
  std::string HWAddr;
  std::string Address;
  std::string CIDR;
  std::string Gateway;
  std::int64_t Active = 0;
};

// One point of a node's traffic history; missing values stay absent, they are not zero.
struct RRDPoint {
  std::int64_t Time = 0;
  std::optional<double> NetIn, NetOut;  // bytes per second
};

struct LXCNetIface {
  std::string Name;
  std::string HWAddr;
  std::string Inet;  // address with prefix length
  std::string Inet6;
};

// One sync's or probe's connection to a hypervisor. Neither the token nor its secret is logged or
// put into an error.
class Client {
 public:
  // Refuses an endpoint that is not an absolute http or https URL with a host, or that carries a
  // user name or password.
  static Result<Client> New(std::string_view endpoint, std::string_view token_id,
                            std::string_view secret, bool skip_tls_verify);

  const std::string& Base() const { return base_; }

  Result<std::string> Version(const Context& ctx) const;
  Result<std::vector<ClusterStatusItem>> ClusterStatus(const Context& ctx) const;
  Result<std::vector<Resource>> ClusterResources(const Context& ctx) const;
  Result<NodeStatus> GetNodeStatus(const Context& ctx, std::string_view node) const;
  Result<std::vector<NodeNetIface>> NodeNetwork(const Context& ctx, std::string_view node) const;
  Result<std::vector<RRDPoint>> NodeRRDData(const Context& ctx, std::string_view node) const;
  Result<nlohmann::json> GuestConfig(const Context& ctx, std::string_view node,
                                     std::string_view kind, std::int64_t vmid) const;
  Result<std::vector<LXCNetIface>> LXCInterfaces(const Context& ctx, std::string_view node,
                                                 std::int64_t vmid) const;
  // The guest agent's non-loopback IPv4 addresses, in the order reported.
  Result<std::vector<std::string>> GuestAgentInterfaces(const Context& ctx, std::string_view node,
                                                        std::int64_t vmid) const;

  // The "data" member of the answer to GET base/api2/json + path.
  Result<nlohmann::json> Get(const Context& ctx, const std::string& path) const;

 private:
  Client() = default;
  std::string base_;
  std::string authorization_;
  bool verify_tls_ = true;
};

// The "data" member of the answer to one authenticated GET of base + "/api2/json" + path, as the
// Proxmox APIs answer it; `word` begins every error text ("proxmox", "pbs"). 401 and 403 carry
// an AuthError; other failed answers quote at most 512 bytes of their body.
Result<nlohmann::json> GetData(const Context& ctx, std::string_view word, const std::string& base,
                               const std::string& path, const std::string& authorization,
                               bool verify_tls, std::size_t max_body);

// A Proxmox API endpoint taken apart: the base URL without trailing slashes and its host:port.
// Only http and https are taken, and never a user name or password in the URL; `word` begins
// every error text.
struct APIEndpoint {
  std::string base, host_port;
};
Result<APIEndpoint> ParseAPIEndpoint(std::string_view word, std::string_view endpoint);

// One URL path segment: everything but unreserved characters percent-encoded, and the dot
// segments "." and ".." encoded too, so that a remote name can never step out of its place.
std::string EscapeSegment(std::string_view segment);

// Parsers of hypervisor answers; they never fail, and empty stands for "not found".
std::array<double, 3> LoadAvgFloats(const NodeStatus& status);
std::string NormalizeMAC(std::string_view text);
std::string ParseIPv4(std::string_view text);
std::vector<std::string> ConfigMACs(const nlohmann::json& config);
std::string ConfigIPv4(const nlohmann::json& config);
std::string SMBIOSUUID(const nlohmann::json& config);
std::string FirstLXCIPv4(const std::vector<LXCNetIface>& ifaces);

struct OSInfo {
  std::string OS, Platform, PlatformFamily;
  bool operator==(const OSInfo&) const = default;
};
OSInfo OSTypeInfo(std::string_view ostype);

}  // namespace keldra::connectors::proxmox

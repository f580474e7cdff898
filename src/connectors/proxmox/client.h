#pragma once

#include <array>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/record/field.h"
#include "lib/record/lenient.h"

// The server's door to a Proxmox VE cluster's REST API: authenticated GETs only, never a write,
// and the small parsers that turn a guest's configuration into identity facts. Its answers are
// read through their records' field tables in the lenient mode (lib/record/lenient.h), numbers
// through APINumber.
namespace keldra::connectors::proxmox {

// The hypervisor answered 401 or 403: the token is wrong or lacks privileges. Carried as the
// detail of the error (err.Detail<AuthError>()) so callers can tell it from an unreachable server.
struct AuthError {
  std::string Status;  // the status line's code and reason ("403 Permission check failed")
};

// Numbers as the Proxmox APIs send them: a JSON number, or text read as strtod reads it (its
// leading number: "12abc" is 12). Whole members take the number's whole part; unsigned ones are
// 0 for a negative number. A value that holds no number throws, which the lenient reading takes
// as an absent member.
template <typename M>
struct APINumber : record::Codec<M> {
  template <typename J>
  static void Get(const J& j, M& out, std::string_view key) {
    if constexpr (record::lenient::IsOptional<M>::value) {
      typename M::value_type v{};
      APINumber<typename M::value_type>::Get(j, v, key);
      out = v;
    } else if constexpr (std::is_signed_v<M> && std::is_integral_v<M>) {
      out = j.is_number_integer() ? j.template get<M>() : static_cast<M>(Required(j));
    } else if constexpr (std::is_integral_v<M>) {
      if (j.is_number_unsigned()) {
        out = j.template get<M>();
      } else {
        double v = Required(j);
        out = v > 0 ? static_cast<M>(v) : 0;
      }
    } else {
      out = Required(j);
    }
  }

  // The value as a number; none when it holds none.
  template <typename J>
  static std::optional<double> Number(const J& j) {
    if (j.is_number()) return j.template get<double>();
    if (j.is_string()) {
      const std::string& s = j.template get_ref<const std::string&>();
      char* end = nullptr;
      double v = std::strtod(s.c_str(), &end);
      if (end != s.c_str()) return v;
    }
    return std::nullopt;
  }

 private:
  template <typename J>
  static double Required(const J& j) {
    if (auto n = Number(j)) return *n;
    throw std::invalid_argument("not a number");
  }
};

// A member of a Proxmox answer that holds a number.
template <typename R, typename M>
constexpr auto Num(std::string_view name, M R::*member, unsigned flags = 0) {
  return record::F<APINumber<M>>(name, member, flags);
}

// A JSON list kept as it came; anything else leaves the member as it was.
struct JSONList : record::Codec<nlohmann::json> {
  template <typename J>
  static void Get(const J& j, nlohmann::json& out, std::string_view) {
    if (!j.is_array()) throw std::invalid_argument("not a list");
    out = j;
  }
};

struct ClusterStatusItem {
  std::string Type;  // "cluster" or "node"
  std::string Name;
  std::int64_t NodeID = 0;
  std::string IP;
  std::int64_t Online = 0;
  std::int64_t Local = 0;
};
constexpr auto Fields(record::Of<ClusterStatusItem>) {
  using R = ClusterStatusItem;
  return std::tuple{record::F("type", &R::Type), record::F("name", &R::Name),
                    Num("nodeid", &R::NodeID),   record::F("ip", &R::IP),
                    Num("online", &R::Online),   Num("local", &R::Local)};
}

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
constexpr auto Fields(record::Of<Resource>) {
  using R = Resource;
  return std::tuple{
      record::F("type", &R::Type), record::F("node", &R::Node),     Num("vmid", &R::VMID),
      record::F("name", &R::Name), record::F("status", &R::Status), Num("template", &R::Template),
      Num("cpu", &R::CPU),         Num("maxcpu", &R::MaxCPU),       Num("mem", &R::Mem),
      Num("maxmem", &R::MaxMem),   Num("disk", &R::Disk),           Num("maxdisk", &R::MaxDisk),
      Num("uptime", &R::Uptime),   Num("netin", &R::NetIn),         Num("netout", &R::NetOut)};
}

struct Usage {
  std::uint64_t Total = 0, Used = 0, Free = 0;
};
constexpr auto Fields(record::Of<Usage>) {
  return std::tuple{Num("total", &Usage::Total), Num("used", &Usage::Used),
                    Num("free", &Usage::Free)};
}

// A node's "cpuinfo"; the backup server's names its sockets too.
struct CPUInfo {
  std::string Model;
  std::int64_t CPUs = 0, Sockets = 0;
};
constexpr auto Fields(record::Of<CPUInfo>) {
  return std::tuple{record::F("model", &CPUInfo::Model), Num("cpus", &CPUInfo::CPUs),
                    Num("sockets", &CPUInfo::Sockets)};
}

struct NodeStatus {
  std::string PVEVersion;
  std::string KVersion;
  std::int64_t Uptime = 0;
  nlohmann::json LoadAvg = nlohmann::json::array();
  CPUInfo Processors;
  Usage Memory;
  Usage RootFS;
};
constexpr auto Fields(record::Of<NodeStatus>) {
  using R = NodeStatus;
  return std::tuple{record::F("pveversion", &R::PVEVersion),
                    record::F("kversion", &R::KVersion),
                    Num("uptime", &R::Uptime),
                    record::F<JSONList>("loadavg", &R::LoadAvg),
                    record::F("cpuinfo", &R::Processors),
                    record::F("memory", &R::Memory),
                    record::F("rootfs", &R::RootFS)};
}

struct NodeNetIface {
  std::string Iface;
  std::string Type;
  std::string HWAddr;
  std::string Address;
  std::string CIDR;
  std::string Gateway;
  std::int64_t Active = 0;
};
constexpr auto Fields(record::Of<NodeNetIface>) {
  using R = NodeNetIface;
  return std::tuple{record::F("iface", &R::Iface),   record::F("type", &R::Type),
                    record::F("hwaddr", &R::HWAddr), record::F("address", &R::Address),
                    record::F("cidr", &R::CIDR),     record::F("gateway", &R::Gateway),
                    Num("active", &R::Active)};
}

// One point of a node's traffic history; missing values stay absent, they are not zero.
struct RRDPoint {
  std::int64_t Time = 0;
  std::optional<double> NetIn, NetOut;  // bytes per second
};
constexpr auto Fields(record::Of<RRDPoint>) {
  return std::tuple{Num("time", &RRDPoint::Time), Num("netin", &RRDPoint::NetIn),
                    Num("netout", &RRDPoint::NetOut)};
}

struct LXCNetIface {
  std::string Name;
  std::string HWAddr;
  std::string Inet;  // address with prefix length
  std::string Inet6;
};
constexpr auto Fields(record::Of<LXCNetIface>) {
  using R = LXCNetIface;
  return std::tuple{record::F("name", &R::Name), record::F("hwaddr", &R::HWAddr),
                    record::F("inet", &R::Inet), record::F("inet6", &R::Inet6)};
}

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

// The elements of a list answer that are objects, each read leniently; a null "data" is an empty
// list, anything but a list an error.
template <typename T>
Result<std::vector<T>> ListAnswer(std::string_view word, const Result<nlohmann::json>& data,
                                  const std::string& path) {
  if (!data) return Fail(data.error());
  std::vector<T> out;
  if (data->is_null()) return out;
  if (!data->is_array()) return Failf("{}: GET {}: decode: data is not a list", word, path);
  for (const auto& item : *data) {
    if (item.is_object()) out.push_back(record::FromLenient<T>(item));
  }
  return out;
}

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

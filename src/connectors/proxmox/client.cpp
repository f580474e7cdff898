#include "connectors/proxmox/client.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <set>
#include <tuple>

#include "connectors/registry/entities.h"
#include "lib/base/strings.h"
#include "lib/httpclient/httpclient.h"

namespace keldra::connectors::proxmox {

namespace {

constexpr std::chrono::seconds kRequestLimit{15};
// A whole cluster's resources of a few hundred guests is well under a megabyte; anything far
// beyond that is not an answer of the API and must not fill memory.
constexpr std::size_t kMaxBody = 8 << 20;

using Json = nlohmann::json;

// The guest agent's view of a guest's interfaces.
struct AgentAddress {
  std::string Type, Address;
};
constexpr auto Fields(record::Of<AgentAddress>) {
  return std::tuple{record::F("ip-address-type", &AgentAddress::Type),
                    record::F("ip-address", &AgentAddress::Address)};
}
struct AgentInterface {
  std::string Name;
  std::vector<AgentAddress> Addresses;
};
constexpr auto Fields(record::Of<AgentInterface>) {
  return std::tuple{record::F("name", &AgentInterface::Name),
                    record::F("ip-addresses", &AgentInterface::Addresses)};
}
struct AgentInterfaces {
  std::vector<AgentInterface> Result;
};
constexpr auto Fields(record::Of<AgentInterfaces>) {
  return std::tuple{record::F("result", &AgentInterfaces::Result)};
}

bool IsLoopbackIPv4(const std::string& ip) { return ip.starts_with("127."); }

// The items of a guest network definition ("virtio=AA:..,bridge=vmbr0") split at their first "=".
std::vector<std::pair<std::string, std::string>> NetItems(const Json& config) {
  std::vector<std::pair<std::string, std::string>> out;
  if (!config.is_object()) return out;
  for (const auto& [key, value] : config.items()) {
    if (key.size() <= 2 || !key.starts_with("net") || !value.is_string()) continue;
    for (auto item : strings::Split(value.get_ref<const std::string&>(), ",")) {
      item = strings::Trim(item);
      auto eq = item.find('=');
      if (eq == std::string_view::npos) continue;
      out.emplace_back(strings::ToLower(item.substr(0, eq)), std::string(item.substr(eq + 1)));
    }
  }
  return out;
}

const std::set<std::string, std::less<>>& NICModels() {
  static const std::set<std::string, std::less<>> models = {
      "virtio",        "e1000",   "e1000e",   "e1000-82540em", "e1000-82544gc",
      "e1000-82545em", "rtl8139", "vmxnet3",  "ne2k_pci",      "ne2k_isa",
      "i82551",        "i82557b", "i82559er", "pcnet"};
  return models;
}

}  // namespace

std::string EscapeSegment(std::string_view segment) {
  if (segment == "." || segment == "..") {
    std::string out;
    for (std::size_t i = 0; i < segment.size(); ++i) out += "%2E";
    return out;
  }
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : segment) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

Result<APIEndpoint> ParseAPIEndpoint(std::string_view word, std::string_view endpoint) {
  std::string trimmed(strings::Trim(endpoint));
  while (trimmed.ends_with('/')) trimmed.pop_back();
  auto url = httpclient::ParseURL(trimmed);
  if (!url || (url->scheme != "http" && url->scheme != "https")) {
    return Failf("{}: invalid endpoint {}", word, strings::Quoted(endpoint));
  }
  // Quoting such an endpoint would put its password into logs and answers.
  if (!url->user.empty() || !url->password.empty()) {
    return Failf(
        "{}: invalid endpoint: a user name or password in the URL is not allowed (use the API "
        "token)",
        word);
  }
  APIEndpoint out;
  out.host_port = url->HostPort();
  out.base = url->scheme + "://" + out.host_port + (url->path == "/" ? "" : url->path);
  while (out.base.ends_with('/')) out.base.pop_back();
  return out;
}

Result<Client> Client::New(std::string_view endpoint, std::string_view token_id,
                           std::string_view secret, bool skip_tls_verify) {
  auto parsed = ParseAPIEndpoint("proxmox", endpoint);
  if (!parsed) return Fail(parsed.error());
  Client c;
  c.base_ = std::move(parsed->base);
  c.authorization_ = "PVEAPIToken=" + std::string(token_id) + "=" + std::string(secret);
  c.verify_tls_ = !skip_tls_verify;
  return c;
}

Result<Json> GetData(const Context& ctx, std::string_view word, const std::string& base,
                     const std::string& path, const std::string& authorization, bool verify_tls,
                     std::size_t max_body) {
  const std::string get = std::string(word) + ": GET " + path;
  if (auto st = ctx.Err(); !st) return Fail(Wrap(get, st.error()));
  auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(kRequestLimit);
  if (auto left = ctx.Remaining()) {
    limit = std::min(limit, std::max(std::chrono::milliseconds(1),
                                     std::chrono::duration_cast<std::chrono::milliseconds>(*left)));
  }
  // The shared client speaks http and https only and never follows a redirect, so the token
  // header cannot be carried to another host. The endpoint is typed by an administrator and may
  // name this machine or the LAN, but never the instance's metadata service.
  auto resp = httpclient::Do({.url = base + "/api2/json" + path,
                              .headers = {{"Authorization", authorization}},
                              .timeout = limit,
                              .verify_tls = verify_tls,
                              .max_body = max_body,
                              .allow_address = httpclient::NotLinkLocalOrMetadata});
  if (!resp) {
    if (resp.error().Is(httpclient::kErrAddressRefused)) return Fail(Wrap(get, resp.error()));
    return Fail(
        WrapAs(registry::kErrUnreachable, get + ": " + resp.error().Message(), resp.error()));
  }
  if (resp->status == 401 || resp->status == 403) {
    // The reason phrase tells a refused token from one without privileges; it is the server's
    // own text, so only a line's worth of it is kept.
    std::string status = resp->status_text.substr(0, 96);
    return Fail(Error(std::string(word) + ": authentication failed (" + status + ")")
                    .WithDetail(AuthError{status}));
  }
  // Only the code: the body of an error answer is the remote system's, and whatever an endpoint
  // pointed elsewhere answers must not travel on into answers and logs.
  if (resp->status != 200) return Failf("{}: the server answered HTTP {}", get, resp->status);
  auto j = Json::parse(resp->body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    return Failf("{}: decode: the answer is not a JSON object", get);
  }
  auto data = j.find("data");
  if (data == j.end()) return Failf("{}: decode: no data member", get);
  return *data;
}

Result<Json> Client::Get(const Context& ctx, const std::string& path) const {
  return GetData(ctx, "proxmox", base_, path, authorization_, verify_tls_, kMaxBody);
}

Result<std::string> Client::Version(const Context& ctx) const {
  auto data = Get(ctx, "/version");
  if (!data) return Fail(data.error());
  return record::LenientMember<std::string>(*data, "version");
}

Result<std::vector<ClusterStatusItem>> Client::ClusterStatus(const Context& ctx) const {
  const std::string path = "/cluster/status";
  return ListAnswer<ClusterStatusItem>("proxmox", Get(ctx, path), path);
}

Result<std::vector<Resource>> Client::ClusterResources(const Context& ctx) const {
  const std::string path = "/cluster/resources";
  return ListAnswer<Resource>("proxmox", Get(ctx, path), path);
}

Result<NodeStatus> Client::GetNodeStatus(const Context& ctx, std::string_view node) const {
  auto data = Get(ctx, "/nodes/" + EscapeSegment(node) + "/status");
  if (!data) return Fail(data.error());
  return record::FromLenient<NodeStatus>(*data);
}

Result<std::vector<NodeNetIface>> Client::NodeNetwork(const Context& ctx,
                                                      std::string_view node) const {
  const std::string path = "/nodes/" + EscapeSegment(node) + "/network";
  return ListAnswer<NodeNetIface>("proxmox", Get(ctx, path), path);
}

Result<std::vector<RRDPoint>> Client::NodeRRDData(const Context& ctx, std::string_view node) const {
  const std::string path = "/nodes/" + EscapeSegment(node) + "/rrddata?timeframe=hour";
  return ListAnswer<RRDPoint>("proxmox", Get(ctx, path), path);
}

Result<Json> Client::GuestConfig(const Context& ctx, std::string_view node, std::string_view kind,
                                 std::int64_t vmid) const {
  auto data = Get(ctx, "/nodes/" + EscapeSegment(node) + "/" + std::string(kind) + "/" +
                           std::to_string(vmid) + "/config");
  if (!data) return Fail(data.error());
  return data->is_object() ? *data : Json::object();
}

Result<std::vector<LXCNetIface>> Client::LXCInterfaces(const Context& ctx, std::string_view node,
                                                       std::int64_t vmid) const {
  const std::string path =
      "/nodes/" + EscapeSegment(node) + "/lxc/" + std::to_string(vmid) + "/interfaces";
  return ListAnswer<LXCNetIface>("proxmox", Get(ctx, path), path);
}

Result<std::vector<std::string>> Client::GuestAgentInterfaces(const Context& ctx,
                                                              std::string_view node,
                                                              std::int64_t vmid) const {
  const std::string path = "/nodes/" + EscapeSegment(node) + "/qemu/" + std::to_string(vmid) +
                           "/agent/network-get-interfaces";
  auto data = Get(ctx, path);
  if (!data) return Fail(data.error());
  std::vector<std::string> out;
  for (const auto& iface : record::FromLenient<AgentInterfaces>(*data).Result) {
    if (strings::ToLower(iface.Name) == "lo") continue;
    for (const auto& a : iface.Addresses) {
      if (strings::ToLower(a.Type) != "ipv4") continue;
      std::string ip = ParseIPv4(a.Address);
      if (!ip.empty() && !IsLoopbackIPv4(ip)) out.push_back(ip);
    }
  }
  return out;
}

std::array<double, 3> LoadAvgFloats(const NodeStatus& status) {
  std::array<double, 3> out{0, 0, 0};
  if (!status.LoadAvg.is_array()) return out;
  for (std::size_t i = 0; i < 3 && i < status.LoadAvg.size(); ++i) {
    out[i] = APINumber<double>::Number(status.LoadAvg[i]).value_or(0);
  }
  return out;
}

std::string NormalizeMAC(std::string_view text) {
  std::string mac = strings::ToLower(strings::Trim(text));
  if (mac.size() != 17 || std::count(mac.begin(), mac.end(), ':') != 5) return {};
  return mac;
}

std::string ParseIPv4(std::string_view text) {
  std::string s(strings::Trim(text));
  s = s.substr(0, s.find('/'));
  in_addr v4{};
  char buf[INET_ADDRSTRLEN] = {0};
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    return inet_ntop(AF_INET, &v4, buf, sizeof buf) ? std::string(buf) : std::string();
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, s.c_str(), &v6) == 1 && IN6_IS_ADDR_V4MAPPED(&v6)) {
    std::memcpy(&v4, &v6.s6_addr[12], 4);
    return inet_ntop(AF_INET, &v4, buf, sizeof buf) ? std::string(buf) : std::string();
  }
  return {};
}

std::vector<std::string> ConfigMACs(const Json& config) {
  std::vector<std::string> out;
  for (const auto& [key, value] : NetItems(config)) {
    if (key != "hwaddr" && key != "macaddr" && !NICModels().contains(key)) continue;
    if (std::string mac = NormalizeMAC(value); !mac.empty()) out.push_back(mac);
  }
  return out;
}

std::string ConfigIPv4(const Json& config) {
  for (const auto& [key, value] : NetItems(config)) {
    if (key != "ip") continue;
    if (std::string ip = ParseIPv4(value); !ip.empty()) return ip;
  }
  return {};
}

std::string SMBIOSUUID(const Json& config) {
  if (!config.is_object()) return {};
  auto it = config.find("smbios1");
  if (it == config.end() || !it->is_string()) return {};
  for (auto item : strings::Split(it->get_ref<const std::string&>(), ",")) {
    item = strings::Trim(item);
    auto eq = item.find('=');
    if (eq == std::string_view::npos) continue;
    if (strings::ToLower(item.substr(0, eq)) == "uuid") {
      return strings::ToLower(strings::Trim(item.substr(eq + 1)));
    }
  }
  return {};
}

std::string FirstLXCIPv4(const std::vector<LXCNetIface>& ifaces) {
  for (const auto& i : ifaces) {
    if (strings::ToLower(i.Name) == "lo") continue;
    std::string ip = ParseIPv4(i.Inet);
    if (!ip.empty() && !IsLoopbackIPv4(ip)) return ip;
  }
  return {};
}

OSInfo OSTypeInfo(std::string_view ostype) {
  std::string t = strings::ToLower(strings::Trim(ostype));
  if (t.empty()) return {};
  if (t.starts_with("w")) return {"windows", t, "windows"};
  if (t == "l24" || t == "l26" || t == "linux") return {"linux", "linux", "linux"};
  if (t == "solaris" || t == "other") return {t, t, ""};
  return {"linux", t, "linux"};
}

}  // namespace keldra::connectors::proxmox

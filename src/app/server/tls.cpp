#include "app/server/tls.h"

#include <algorithm>

#include "lib/base/strings.h"

namespace keldra::app::server {

namespace {

// The host of "host:port" or "[v6]:port"; nothing when the text does not split that way.
std::optional<std::string> HostOfHostPort(std::string_view addr) {
  if (addr.starts_with('[')) {
    std::size_t close = addr.find(']');
    if (close == std::string_view::npos || close + 1 >= addr.size() || addr[close + 1] != ':') {
      return std::nullopt;
    }
    return std::string(addr.substr(1, close - 1));
  }
  std::size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = addr.substr(0, colon);
  if (host.find(':') != std::string_view::npos) return std::nullopt;
  return std::string(host);
}

// The host of an absolute URL, without port or IPv6 brackets; empty when there is none.
std::string HostOfURL(std::string_view url) {
  std::size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return "";
  std::string_view rest = url.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (std::size_t at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  if (auto host = HostOfHostPort(rest)) return *host;
  if (rest.starts_with('[') && rest.ends_with(']'))
    return std::string(rest.substr(1, rest.size() - 2));
  return std::string(rest);
}

// An IPv4 address written the IPv6 way, as its IPv4 self.
platform::tlsca::IPAddr Unmapped(platform::tlsca::IPAddr ip) {
  static constexpr std::string_view kMapped{"\0\0\0\0\0\0\0\0\0\0\xff\xff", 12};
  if (ip.bytes.size() == 16 && std::string_view(ip.bytes).starts_with(kMapped)) {
    ip.bytes = ip.bytes.substr(12);
  }
  return ip;
}

}  // namespace

platform::tlsca::LeafNames TLSLeafNames(const Context& ctx, const LeafNameSources& sources) {
  using platform::tlsca::IPAddr;
  platform::tlsca::LeafNames names;
  auto add = [&](std::string_view candidate) {
    std::string_view c = strings::Trim(candidate);
    if (auto ip = IPAddr::Parse(c)) {
      names.IPs.push_back(*ip);
    } else if (!c.empty()) {
      names.DNS.emplace_back(c);
    }
  };
  std::optional<std::vector<std::string>> held_v4, held_v6;
  if (sources.local_ipv4s) held_v4 = sources.local_ipv4s(ctx);
  if (sources.local_ipv6s) held_v6 = sources.local_ipv6s(ctx);
  for (const auto* held : {&held_v4, &held_v6}) {
    if (!*held) continue;
    for (const std::string& ip : **held) add(ip);
  }
  // A container with the machine's network (host networking) holds the machine's addresses,
  // and one with a network of its own is reached at its own: either way they reach this server.
  if (!held_v4 && sources.own_ipv4s) {
    if (auto own = sources.own_ipv4s(ctx)) {
      for (const std::string& ip : *own) add(ip);
    }
  }
  // The settings keep naming an address after the machine gave it up unannounced; where the
  // machine's addresses of that family are known, or the server's own namespace held it and no
  // longer does, such an address leaves the certificate, so that whoever holds it next cannot
  // pass for this node.
  auto add_configured = [&](std::string_view candidate) {
    if (auto ip = IPAddr::Parse(strings::Trim(candidate))) {
      const IPAddr plain = Unmapped(*ip);
      const auto& held = plain.bytes.size() == 4 ? held_v4 : held_v6;
      if (held && !held->empty() && std::ranges::none_of(*held, [&](const std::string& text) {
            auto h = IPAddr::Parse(text);
            return h && Unmapped(*h) == plain;
          })) {
        return;
      }
      if (!held && plain.bytes.size() == 4 && sources.gave_up_ipv4 &&
          sources.gave_up_ipv4(ctx, plain.String())) {
        return;
      }
    }
    add(candidate);
  };
  if (sources.ipv4_override) add_configured(sources.ipv4_override());
  if (sources.advertise_addr) {
    if (auto host = HostOfHostPort(sources.advertise_addr())) add_configured(*host);
  }
  if (sources.dashboard_url) add_configured(HostOfURL(sources.dashboard_url()));
  if (sources.host_name) add(sources.host_name());
  add("127.0.0.1");
  add("::1");
  names.DNS.emplace_back("localhost");
  if (sources.node_id) {
    const std::string id = sources.node_id();
    if (!id.empty()) names.DNS.push_back(strings::ToLower(id) + ".keldra.internal");
  }
  return names;
}

}  // namespace keldra::app::server

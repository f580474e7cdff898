#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base/context.h"

// The address texts the cluster endpoints pass around: "host:port" consensus addresses and base
// URLs of nodes.
namespace keldra::cluster::raft::control {

struct HostPort {
  std::string host;  // without the brackets of an IPv6 address
  std::string port;  // as written, possibly empty or not a number
};

// "host:port" or "[v6]:port", trimmed; none when there is no port separator where one belongs.
std::optional<HostPort> SplitAddr(std::string_view addr);
// The same, but a text without a port is a bare host.
HostPort SplitAddrLoose(std::string_view addr);
// "host:port", with an IPv6 host between brackets.
std::string JoinHostPort(std::string_view host, std::string_view port);
// A base URL without its trailing "/" characters.
std::string TrimSlashes(std::string url);
// The limit, or what is left of the context's deadline when that is sooner.
std::chrono::milliseconds Bounded(const Context& ctx, std::chrono::milliseconds limit);

}  // namespace keldra::cluster::raft::control

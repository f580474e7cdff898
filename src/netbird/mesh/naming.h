#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "lib/base/context.h"
#include "lib/base/result.h"
#include "netbird/mesh/state.h"

// How a join request is checked before anything is stored, and how every name this node gives a
// NetBird object is made. Names come from host names and cluster ids that an administrator
// chose freely, so each is reduced to lowercase letters, digits and single hyphens and capped
// before it reaches the NetBird API.
namespace keldra::netbird::mesh {

// A request that is wrong in itself; the endpoint answers 400 with its text.
struct InvalidError {
  std::string Message;
};
// This machine cannot run the asked role; the text is "unsupported: " and the reason.
struct UnsupportedError {
  std::string Reason;
};
Error Invalid(std::string message);
Error Unsupported(std::string reason);
bool IsInvalid(const Error& err);
bool IsUnsupported(const Error& err);

// The longest name a NetBird peer gets: one DNS label.
inline constexpr std::size_t kMaxNameLength = 63;
// The longest node key, so that no object name exceeds 58 characters.
inline constexpr std::size_t kMaxKeyLength = 50;

std::string SanitizeName(std::string_view name);
std::string sanitizeFull(std::string_view name);
std::string ShortenKey(std::string_view key);

// The names of this node's objects, all made from the node key K.
struct Names {
  std::string Group;        // kd-K
  std::string SetupKey;     // kd-K-join
  std::string Network;      // kd-net-K
  std::string ExitNetwork;  // kd-exit-K
  std::string LANResource;  // kd-lan-K
};
constexpr auto Fields(record::Of<Names>) {
  return std::tuple{record::F("group", &Names::Group), record::F("setup_key", &Names::SetupKey),
                    record::F("network", &Names::Network),
                    record::F("exit_network", &Names::ExitNetwork),
                    record::F("lan_resource", &Names::LANResource)};
}
Names NamesForKey(std::string_view key);

using TextFunc = std::function<std::string(const Context&)>;
// The sanitised host name, "node" when there is none.
std::string hostName(const Context& ctx, const TextFunc& node_name);
std::string nodeKey(const Context& ctx, const TextFunc& node_key, const TextFunc& node_name);
// The peer name a join uses when the request names none: host name, "-", role, within one label.
std::string DefaultPeerName(std::string_view host, std::string_view role);

// "a.b.c.0/24" of an IPv4 address (also IPv4-mapped IPv6), else empty.
std::string lan24(std::string_view address);
bool ValidVersion(std::string_view version);
// 12 lowercase hexadecimal characters from 6 random bytes.
std::string newID();

// Normalises the request in place; an InvalidError when it contradicts itself.
Status normalize(JoinRequest& req);
bool sameRequest(const JoinRequest& stored, const JoinRequest& next);

}  // namespace keldra::netbird::mesh

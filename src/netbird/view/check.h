#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "cluster/hosts/entities.h"
#include "lib/base/context.h"
#include "netbird/monitor/agent_feed.h"
#include "netbird/view/service.h"

namespace keldra::netbird::view {

inline const Sentinel kErrUnknownHost{"unknown host"};
inline const Sentinel kErrUnknownPeer{"unknown peer"};

// Carried by the error of a check refused because the machine was checked moments ago.
struct RateLimited {
  std::chrono::nanoseconds RetryAfter{};
};

struct CheckDeps {
  Service* View = nullptr;
  AgentStore* Agents = nullptr;  // no views and no refresh without it
  std::function<Result<cluster::hosts::Host>(const Context&, std::uint64_t)> Hosts;
  std::uint64_t LocalHostID = cluster::hosts::kLocalHostID;
  // Brings this node's agent report up to date; optional.
  std::function<Status(const Context&)> Refresh;
  // One TCP connection to host:port, closed at once.
  std::function<Status(const Context&, const std::string& address)> Dial;
  std::function<Time()> Now;
};

// A fresh look at one machine's mesh peer: how every reporting agent sees it and whether this
// node reaches it over TCP. One check per machine every ten seconds.
class PeerChecker {
 public:
  static constexpr std::chrono::seconds kWindow{10};
  static constexpr std::chrono::seconds kDialTimeout{3};
  static constexpr std::chrono::seconds kRefreshTimeout{20};

  explicit PeerChecker(CheckDeps deps) : deps_(std::move(deps)) {}

  // Host 0 is this machine; an empty peer id is the machine's own peer, else its first.
  Result<ordered_json> CheckPeer(const Context& ctx, std::uint64_t host, std::string peer_id);

  // Whether an address may be dialled: inside the mesh's address range and never loopback,
  // link-local, unspecified or multicast, whatever the account claims.
  static bool Dialable(const std::string& ip);

 private:
  Status Take(std::uint64_t host, Time now);
  ordered_json Views(const Context& ctx, const ordered_json& peer,
                     const std::map<std::uint64_t, std::string>& names);
  ordered_json DialAll(const Context& ctx, const std::string& ip);
  Time Now() const { return deps_.Now ? deps_.Now() : std::chrono::system_clock::now(); }

  CheckDeps deps_;
  std::mutex mu_;
  std::map<std::uint64_t, Time> last_;  // guarded by mu_
};

}  // namespace keldra::netbird::view

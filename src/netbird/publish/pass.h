#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "netbird/publish/engine.h"
#include "netbird/publish/resolve.h"

// The inside of one publishing pass: what a domain's service should be, which service it uses,
// and the states the pass writes back. Private to the package.
namespace keldra::netbird::publish::detail {

// The comparable form of one enabled target of a service.
struct TargetKey {
  std::string Type, ID, Path, Protocol, Host;
  std::int64_t Port = 0;
  bool SkipTLS = false, Preserve = false;
  std::string Text() const;
};

// What one domain's service should be (or, from ownedOf, what it is).
struct Desired {
  std::string Domain, Mode;
  bool Enabled = false, PassHostHeader = false;
  std::string CrowdSec;
  std::vector<TargetKey> Targets;
  bool Bearer = false;
  std::vector<std::string> Groups;
  bool PasswordOn = false, PinOn = false;
  // Not part of the revision's record.
  std::string SecretRev, Password, Pin;
  std::vector<ServiceTargetSpec> Specs;
};

struct Group {
  std::string Domain;
  std::vector<const Route*> Routes;
};

// 16 hex characters of SHA-256 over the ten compared members and the suffix.
std::string Rev(const Desired& d, std::string_view suffix);
Desired OwnedOf(const ServiceSpec& s);
bool SameOwned(const Desired& a, const Desired& b);
Json Overlay(const ServiceSpec& s, const Desired& d);
Json CreateBody(std::string_view name, std::string_view domain, const Desired& d);
Json DeepCopy(const Json& j);
// "host:port" of an extra server; brackets of an IPv6 host removed.
bool SplitHostPort(std::string_view text, std::string& host, std::int64_t& port);
// A route's status and error from NetBird's status text of its service.
std::pair<std::string, std::string> StatusOf(std::string_view status);
// The state a route gets from a service.
NetBirdState StateFrom(const ServiceSpec& s, const std::optional<NetBirdState>& prev);

struct Pass {
  const Engine* engine = nullptr;
  API* api = nullptr;
  const Snapshot* snapshot = nullptr;
  std::vector<Route> routes;
  TimePoint now{};
  std::map<std::string, ServiceSpec> services;
  // Route id to the state to write; nullopt clears it; absent ids are left alone.
  std::map<std::string, std::optional<NetBirdState>> states;
  std::set<std::string> grouped, claimed, domains, creating;
  std::string cluster;

  const Deps& deps() const { return engine->deps(); }
  const log::Logger& logger() const { return engine->deps().Logger; }

  void Run(const Context& ctx);
  std::vector<Group> Groups();
  // The targets of one route, its recorded target, or the reason it can't be published.
  struct RouteTargets {
    std::vector<ServiceTargetSpec> Specs;
    std::optional<gateway::NetBirdTarget> Target;
    std::string Error;
  };
  RouteTargets Targets(const Route& r) const;
  void SyncGroup(const Context& ctx, const Group& g, const std::set<std::string>& referenced);

  struct Pick {
    const ServiceSpec* Use = nullptr;
    const ServiceSpec* Foreign = nullptr;
    std::string Reason;  // of a foreign service or a refusal
    bool Refused = false;
  };
  Pick PickService(const Group& g, const std::set<std::string>& referenced);

  // The steps of SyncGroup. The wish: what the domain's service should be, with the routes that
  // cannot be part of it and the reason its authentication cannot be set.
  struct Wish {
    Desired d;
    std::map<std::string, std::string> route_errors;
    std::map<std::string, std::optional<gateway::NetBirdTarget>> route_targets;
    std::string auth_error;
  };
  Wish WishOf(const Group& g) const;
  void DesireTargets(const Group& g, Wish& w) const;
  void DesireAuth(const Route& first, Wish& w) const;
  // The state the routes keep when NetBird is not called or the call fails.
  NetBirdState BaseState(const Group& g, const Pick& pick) const;
  // Why NetBird is not called for the group (empty: no error to show), or nullopt to call it.
  std::optional<std::string> HeldBack(const Group& g, const Wish& w, const Pick& pick) const;
  // Brings the service `S` (absent: none yet) to `d`; sets `created` when a new one was asked for.
  Result<ServiceSpec> Publish(const Context& ctx, const Group& g, const Desired& d,
                              const ServiceSpec* S, const std::string& dr, bool& created);
  // One state per route of the group from the group's state and error.
  void Finish(const Group& g, const Wish& w, const NetBirdState& c, const std::string& group_error);
  Result<ServiceSpec> Create(const Context& ctx, const Group& g, const Desired& d);
  Status Flush(const Context& ctx);
  void DeleteRow(const Context& ctx, const Route& r);
};

}  // namespace keldra::netbird::publish::detail

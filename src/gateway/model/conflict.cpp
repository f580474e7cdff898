/*
 * Decides whether a route claims traffic that another route already holds, and words the reason.
 * Both ways of asking end in ConflictWith, which compares two routes. DomainConflict runs it over
 * a whole list, while RouteClaims first narrows the list through an index of claim keys and runs
 * it on the candidates alone. The two agree only while ClaimKeys gives two routes a common key
 * whenever ConflictWith would object to them, so a change to one rule needs the same change in the
 * other.
 */
#include "gateway/model/conflict.h"

#include <algorithm>

#include <fmt/format.h>

namespace keldra::gateway {

namespace {

// Why `route` (its host names and path prefixes given) may not be written beside `other`.
std::optional<std::string> ConflictWith(const Route& other, const Route& route,
                                        const std::vector<std::string>& names,
                                        const std::vector<std::string>& prefixes) {
  // Skipping the same route id lets a stored route be written again without conflicting with its
  // own row.
  if (other.NetBirdDeleting || other.RouteID == route.RouteID) return std::nullopt;
  if (route.IsStream()) {
    // Streams have no host or path to tell them apart, so protocol and port together are the whole
    // claim: tcp 53 and udp 53 can stand side by side.
    if (other.IsStream() && other.Protocol == route.Protocol &&
        other.ListenPort == route.ListenPort) {
      return fmt::format("{} port {} is already forwarded ({})", route.Protocol, route.ListenPort,
                         other.Name);
    }
    return std::nullopt;
  }
  if (other.IsStream()) return std::nullopt;
  const std::vector<std::string> theirs = other.Hostnames();
  std::string shared;
  for (const std::string& n : names) {
    // There is no break, so with several shared names the last one in the route's own order is the
    // one the reason names.
    if (std::ranges::find(theirs, n) != theirs.end()) shared = n;
  }
  if (shared.empty()) return std::nullopt;
  const std::vector<std::string> other_prefixes = other.PathPrefixes();
  // Prefixes are compared as whole strings, and having none is a claim of its own. On one host, a
  // route without prefixes may stand beside one with /api, and /api beside /api/v2, but two
  // without prefixes or two with /api collide.
  if (prefixes.empty() && other_prefixes.empty()) {
    return fmt::format("{} is already routed ({})", shared, other.Name);
  }
  for (const std::string& p : prefixes) {
    if (std::ranges::find(other_prefixes, p) != other_prefixes.end()) {
      return fmt::format("{}{} is already routed ({})", shared, p, other.Name);
    }
  }
  return std::nullopt;
}

// The keys under which a route meets exactly the routes it conflicts with: its stream port, or
// each of its host names with each of its path prefixes (or with none). A route of thousands on
// one host is then compared with those that claim what it claims, not with all of them.
std::vector<std::string> ClaimKeys(const Route& r) {
  // The leading word keeps stream keys and host keys apart, as ConflictWith never matches a stream
  // with a route of another mode.
  if (r.IsStream()) return {fmt::format("port {}/{}", r.Protocol, r.ListenPort)};
  const std::vector<std::string> prefixes = r.PathPrefixes();
  std::vector<std::string> out;
  for (const std::string& h : r.Hostnames()) {
    // Two hosts with prefixes /a and /b give four keys, such as "host x.io|/a". Without prefixes
    // the key ends at the bar, and since PathPrefixes yields no empty piece, it never equals a key
    // that has one.
    if (prefixes.empty()) out.push_back("host " + h + "|");
    for (const std::string& p : prefixes) out.push_back("host " + h + "|" + p);
  }
  return out;
}

}  // namespace

std::optional<std::string> DomainConflict(const std::vector<Route>& routes, const Route& route) {
  if (route.NetBirdDeleting) return std::nullopt;
  const std::vector<std::string> names = route.Hostnames();
  const std::vector<std::string> prefixes = route.PathPrefixes();
  for (const Route& other : routes) {
    if (auto reason = ConflictWith(other, route, names, prefixes)) return reason;
  }
  return std::nullopt;
}

// The binary search keeps each list ascending and free of repeats, so filing a slot twice under
// one key, as a repeated path prefix would, changes nothing.
void KeyedSlots::Put(const std::vector<std::string>& keys, std::size_t slot) {
  for (const std::string& key : keys) {
    std::vector<std::size_t>& slots = slots_[key];
    auto at = std::ranges::lower_bound(slots, slot);
    if (at == slots.end() || *at != slot) slots.insert(at, slot);
  }
}

// Keys or slots that are not filed are passed over. A list that becomes empty stays in the map and
// reads the same as an unknown key.
void KeyedSlots::Remove(const std::vector<std::string>& keys, std::size_t slot) {
  for (const std::string& key : keys) {
    auto it = slots_.find(key);
    if (it == slots_.end()) continue;
    auto at = std::ranges::lower_bound(it->second, slot);
    if (at != it->second.end() && *at == slot) it->second.erase(at);
  }
}

const std::vector<std::size_t>& KeyedSlots::Slots(const std::string& key) const {
  // The result is a reference, so an unknown key needs an empty list that outlives the call.
  // Looking it up with find also keeps this const method from adding keys.
  static const std::vector<std::size_t> kNone;
  auto it = slots_.find(key);
  return it == slots_.end() ? kNone : it->second;
}

// A slot is a route's index in routes_. Routes are replaced or appended but not removed, so a
// filed slot keeps pointing at the same place.
RouteClaims::RouteClaims(std::vector<Route> routes) : routes_(std::move(routes)) {
  for (std::size_t i = 0; i < routes_.size(); ++i) by_key_.Put(ClaimKeys(routes_[i]), i);
}

std::optional<std::string> RouteClaims::Conflict(const Route& route) const {
  if (route.NetBirdDeleting) return std::nullopt;
  std::vector<std::size_t> slots;
  for (const std::string& key : ClaimKeys(route)) {
    const auto& found = by_key_.Slots(key);
    slots.insert(slots.end(), found.begin(), found.end());
  }
  // In list order, so that the reason names the route DomainConflict would name.
  std::ranges::sort(slots);
  // A candidate that shares several keys turns up once for each. unique drops only neighbouring
  // repeats, so it relies on the sort before it.
  slots.erase(std::unique(slots.begin(), slots.end()), slots.end());
  const std::vector<std::string> names = route.Hostnames();
  const std::vector<std::string> prefixes = route.PathPrefixes();
  for (std::size_t slot : slots) {
    // A shared key only makes a candidate: rows with the same route id or marked as deleting are
    // filed too, and ConflictWith passes over them here.
    if (auto reason = ConflictWith(routes_[slot], route, names, prefixes)) return reason;
  }
  return std::nullopt;
}

void RouteClaims::Replace(std::size_t slot, Route route) {
  // The old keys are computed from the route still in place, so this must come before the
  // overwrite, or the slot would stay filed under claims that are gone. The slot must be below the
  // list's size, as it is not checked.
  by_key_.Remove(ClaimKeys(routes_[slot]), slot);
  routes_[slot] = std::move(route);
  by_key_.Put(ClaimKeys(routes_[slot]), slot);
}

std::size_t RouteClaims::Add(Route route) {
  routes_.push_back(std::move(route));
  by_key_.Put(ClaimKeys(routes_.back()), routes_.size() - 1);
  return routes_.size() - 1;
}

}  // namespace keldra::gateway

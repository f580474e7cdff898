#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "gateway/files/decoded.h"
#include "gateway/files/host_groups.h"
#include "gateway/files/reader.h"
#include "gateway/files/rule.h"

// The routers of a file judged together, host by host: each stands or falls with every router
// that can take a request for one of its host names.
namespace keldra::gateway::files::decoded {

void Reader::ServeExclusions() {
  std::unordered_set<std::string> served;
  for (const Found& f : found_) {
    for (std::string& h : f.route.Hostnames()) served.insert(std::move(h));
  }
  // A route dropped here takes its group along below, so the names counted stay true.
  std::vector<Found> kept;
  for (Found& f : found_) {
    auto missing = std::ranges::find_if(
        f.excluded, [&](const std::string& name) { return !served.contains(name); });
    if (missing == f.excluded.end()) {
      kept.push_back(std::move(f));
      continue;
    }
    Skip(f.router,
         fmt::format("its rule gives way to {}, which no imported route serves", *missing));
    for (const std::string& other : f.joined) {
      Skip(other, fmt::format("{} serves the same rule and is not imported", f.router));
    }
  }
  found_ = std::move(kept);
}

std::vector<std::string> Reader::EveryEntryPoint() const {
  std::vector<std::string> out{"web", "websecure"};
  auto add = [&](const std::vector<std::string>& names) {
    for (const std::string& n : names) {
      if (std::ranges::find(out, n) == out.end()) out.push_back(n);
    }
  };
  for (const auto& [name, _] : d_.entry_points) add({name});
  for (const auto& [_, r] : d_.http_routers) add(r.entry_points);
  for (const auto& [_, r] : d_.tcp_routers) add(r.entry_points);
  return out;
}

void Reader::HoldBackGroups(const Context& ctx) {
  std::unordered_map<std::string, std::string> skipped;
  for (const SkippedRouter& s : out_.Skipped) skipped.emplace(s.Router, s.Reason);
  std::unordered_map<std::string, std::size_t> route_of;
  std::vector<const Route*> routes;
  for (std::size_t i = 0; i < found_.size(); i++) {
    route_of.emplace(found_[i].router, i);
    for (const std::string& other : found_[i].joined) route_of.emplace(other, i);
    routes.push_back(&found_[i].route);
  }
  std::vector<GroupedRouter> grouped;
  auto add = [&](std::string label, std::string rule, GroupedRouter::Speaks kind,
                 std::vector<std::string> on, std::optional<std::int64_t> priority, bool tls) {
    GroupedRouter g{.label = std::move(label),
                    .rule = std::move(rule),
                    .speaks = kind,
                    .entry_points = std::move(on),
                    .priority = priority,
                    .tls = tls};
    if (answered_by_gateway_.contains(g.label)) return;
    if (auto it = skipped.find(g.label); it != skipped.end()) g.skipped = it->second;
    if (auto it = route_of.find(g.label); it != route_of.end() && g.skipped.empty()) {
      g.route = it->second;
    }
    // Read into nothing and not listed: what the gateway does itself (a challenge answer).
    if (g.skipped.empty() && !g.route) return;
    grouped.push_back(std::move(g));
  };
  for (const auto& [name, r] : d_.http_routers) {
    add("router " + name, r.rule, GroupedRouter::Speaks::kHTTP, EntryPointsOf(r), r.priority,
        TerminatesTLS(r));
  }
  for (const auto& [name, r] : d_.tcp_routers) {
    add("tcp router " + name, r.rule, GroupedRouter::Speaks::kTCP, Defaulted(r.entry_points),
        std::nullopt, true);
  }
  for (const auto& [name, r] : d_.udp_routers) {
    add("udp router " + name, "", GroupedRouter::Speaks::kUDP, r.entry_points, std::nullopt, false);
  }
  Grouping g = GroupByHost(grouped, routes, EntryPointSet{.all = EveryEntryPoint()}, ctx);
  std::set<std::size_t> gone;
  for (const auto& [i, why] : g.held_back) {
    Skip(grouped[i].label, why);
    gone.insert(*grouped[i].route);
  }
  std::vector<std::size_t> group(found_.size());
  for (std::size_t i = 0; i < grouped.size(); i++) {
    if (grouped[i].route) group[*grouped[i].route] = g.group_of[i];
  }
  std::vector<Found> kept;
  for (std::size_t i = 0; i < found_.size(); i++) {
    if (gone.contains(i)) continue;
    kept.push_back(std::move(found_[i]));
    group_of_.push_back(group[i]);
  }
  found_ = std::move(kept);
}

}  // namespace keldra::gateway::files::decoded

/*
 * Keeps the latest stamp of each sender in a map under one mutex, and limits how often a stamp is
 * due. Record merges a stamp into the sender's entry and calls EvictLocked when the map is full;
 * that call and List drop senders silent for more than 30 minutes.
 */
#include "netbird/monitor/distribution.h"

#include <algorithm>

namespace keldra::netbird {

namespace {

constexpr auto kSilent = std::chrono::minutes(30);
constexpr auto kStampEvery = std::chrono::seconds(120);

}  // namespace

void Distribution::Record(std::string_view site, std::string_view node, std::uint64_t host,
                          TimePoint snapshot_at, bool carried) {
  if (node.empty()) return;
  TimePoint now = now_();
  std::lock_guard lock(mu_);
  auto key = std::pair{std::string(site), std::string(node)};
  auto it = nodes_.find(key);
  if (it == nodes_.end()) {
    // Only an unknown sender needs room; a known one is updated even when the map is full.
    if (nodes_.size() >= kMaxDistributionNodes) EvictLocked(now);
    if (nodes_.size() >= kMaxDistributionNodes) return;
    it = nodes_.emplace(key, NodePresence{.Site = key.first, .Node = key.second}).first;
  }
  NodePresence& p = it->second;
  p.ReportedAt = now;
  if (host != 0) p.HostID = host;
  if (snapshot_at != TimePoint{}) p.SnapshotAt = snapshot_at;
  if (carried) p.CarriedAt = now;
}

void Distribution::EvictLocked(TimePoint now) {
  std::erase_if(nodes_, [&](const auto& e) { return e.second.ReportedAt < now - kSilent; });
  // If dropping the silent senders made no room, the one reported longest ago goes. The empty test
  // keeps end() away from erase.
  if (nodes_.size() < kMaxDistributionNodes || nodes_.empty()) return;
  auto oldest = std::min_element(nodes_.begin(), nodes_.end(), [](const auto& a, const auto& b) {
    return a.second.ReportedAt < b.second.ReportedAt;
  });
  nodes_.erase(oldest);
}

std::vector<NodePresence> Distribution::List() {
  TimePoint now = now_();
  std::lock_guard lock(mu_);
  std::erase_if(nodes_, [&](const auto& e) { return e.second.ReportedAt < now - kSilent; });
  std::vector<NodePresence> out;
  for (const auto& [key, p] : nodes_) out.push_back(p);  // the map's order: site, then node
  return out;
}

bool PresenceGate::Due(bool force, TimePoint now) {
  std::lock_guard lock(mu_);
  // A forced stamp also restarts the 120 s wait.
  if (!force && now - sent_at_ < kStampEvery) return false;
  sent_at_ = now;
  return true;
}

}  // namespace keldra::netbird

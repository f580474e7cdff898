#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "netbird/monitor/client.h"

// Which node holds how fresh an account snapshot: every node stamps some of its metric batches
// with its newest snapshot time and its name, and every receiver keeps the latest stamp of each
// sender in memory.
namespace keldra::netbird {

struct NodePresence {
  std::string Site, Node;
  std::uint64_t HostID = 0;  // 0 while unknown
  TimePoint SnapshotAt{};
  TimePoint CarriedAt{};   // when a batch of this sender last carried a snapshot
  TimePoint ReportedAt{};  // when this node last recorded a stamp of it
};

inline constexpr std::size_t kMaxDistributionNodes = 256;

class Distribution {
 public:
  using Clock = std::function<TimePoint()>;
  explicit Distribution(Clock now = [] { return std::chrono::system_clock::now(); })
      : now_(std::move(now)) {}

  // An unparsable or zero snapshot time keeps the earlier one; host 0 keeps the known host.
  void Record(std::string_view site, std::string_view node, std::uint64_t host,
              TimePoint snapshot_at, bool carried);
  // Senders heard from in the last 30 minutes, by site, then node.
  std::vector<NodePresence> List();

 private:
  void EvictLocked(TimePoint now);

  Clock now_;
  std::mutex mu_;
  std::map<std::pair<std::string, std::string>, NodePresence> nodes_;
};

// Limits the stamps: every batch that carries a NetBird member, else one per 120 s.
class PresenceGate {
 public:
  bool Due(bool force, TimePoint now);

 private:
  std::mutex mu_;
  TimePoint sent_at_{};
};

}  // namespace keldra::netbird

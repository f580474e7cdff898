/*
 * Keeps one alert per host in memory, stamped with the time of its last report. Age is judged on
 * reading, with no timer: a lookup takes the shared lock first and goes to the exclusive one only
 * to drop an entry that has run out. The clock is injected, so lifetimes can be tested without
 * waiting.
 */
#include "cluster/hosts/node_alert_store.h"

#include <mutex>

#include "lib/record/json.h"

namespace keldra::cluster::hosts {

nlohmann::ordered_json ToJson(const hosts::NodeAlert& a) { return record::ToJson(a); }

NodeAlertStore::NodeAlertStore(std::chrono::nanoseconds ttl, Now now)
    : ttl_(ttl), now_(now ? std::move(now) : [] { return std::chrono::system_clock::now(); }) {}

bool NodeAlertStore::Live(const Stored& s, std::chrono::system_clock::time_point now) const {
  return now - s.at <= ttl_;
}

bool NodeAlertStore::Set(std::uint64_t host_id, const hosts::NodeAlert& alert) {
  std::unique_lock lock(mu_);
  auto now = now_();
  auto it = by_host_.find(host_id);
  // Decided before the entry is overwritten, since `it` points at the old alert. A changed detail
  // alone is not news.
  bool news = it == by_host_.end() || !Live(it->second, now) ||
              it->second.alert.Kind != alert.Kind || it->second.alert.Title != alert.Title;
  by_host_[host_id] = Stored{alert, now};
  return news;
}

bool NodeAlertStore::Clear(std::uint64_t host_id) {
  std::unique_lock lock(mu_);
  auto it = by_host_.find(host_id);
  if (it == by_host_.end()) return false;
  bool live = Live(it->second, now_());
  by_host_.erase(it);
  return live;
}

std::optional<hosts::NodeAlert> NodeAlertStore::NodeAlert(std::uint64_t host_id) {
  {
    std::shared_lock lock(mu_);
    auto it = by_host_.find(host_id);
    if (it == by_host_.end()) return std::nullopt;
    if (Live(it->second, now_())) return it->second.alert;
  }
  // Expired: drop it, unless a Set renewed it in the meantime.
  std::unique_lock lock(mu_);
  // Looked up again because the shared lock was released in between, so the earlier iterator may
  // be stale.
  auto it = by_host_.find(host_id);
  if (it != by_host_.end() && !Live(it->second, now_())) by_host_.erase(it);
  return std::nullopt;
}

std::unique_ptr<NodeAlertStore> NewNodeAlertStore(std::chrono::nanoseconds ttl) {
  return std::make_unique<NodeAlertStore>(ttl);
}

}  // namespace keldra::cluster::hosts

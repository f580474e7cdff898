/*
 * Takes a batch along one path in Ingest: ResolveHost finds the host's row, DueFor decides which
 * database writes are due, Publish sends the live message, and the alert, dashboard URL, samples
 * and last-seen time follow. The subsystems' takers run last, on every way out of Ingest. mu_
 * guards the resolve cache, the two pacing maps and the dashboard URL of cached rows; it is not
 * held during repository, store or publish calls. A positive persist_every switches on both the
 * cache and the pacing.
 */
#include "cluster/metricstream/sink.h"

#include <nlohmann/json.hpp>

#include "lib/base/timefmt.h"
#include "lib/db/database.h"
#include "metrics/registry/registry.h"

namespace keldra::cluster::metricstream {

using namespace std::chrono_literals;

namespace {

// A row changed in the database may go unnoticed for this long, as ResolveHost answers from its
// cache until then.
constexpr auto kResolveCacheAge = 60s;
// Not a hard cap: above this size ResolveHost drops the expired entries, and fresh ones stay
// however many there are.
constexpr std::size_t kResolveCacheSize = 1024;
// Applies only when persist_every is positive; otherwise each batch for a known host moves its
// last-seen time.
constexpr auto kLastSeenEvery = 15s;

// Runs its work when the scope ends, on every path.
class AtExit {
 public:
  explicit AtExit(std::function<void()> fn) : fn_(std::move(fn)) {}
  ~AtExit() {
    if (fn_) fn_();
  }
  // A copy would run the work a second time.
  AtExit(const AtExit&) = delete;
  AtExit& operator=(const AtExit&) = delete;

 private:
  std::function<void()> fn_;
};

}  // namespace

MetricSink::MetricSink(SinkDeps deps) : deps_(std::move(deps)) {}

bool MetricSink::SameCluster(const hosts::Host& host, const std::string& origin) const {
  // Rows of this cluster may carry its id or nothing, so both become the empty origin that Ingest
  // uses for it. With local cluster "c1", rows "c1" and "" match origin "", while a "c2" row
  // matches only "c2".
  const std::string& row =
      host.OriginCluster == deps_.local_cluster ? std::string() : host.OriginCluster;
  return row == origin;
}

Result<std::shared_ptr<hosts::Host>> MetricSink::ResolveHost(const Context& ctx,
                                                             const MetricBatchPayload& batch,
                                                             const std::string& origin) {
  const std::string key =
      batch.HostMAC + "|" + batch.HostExternalID + "|" + origin + "|" + batch.HostName;
  const bool cache = deps_.persist_every.count() > 0;
  if (cache) {
    std::lock_guard lock(mu_);
    auto it = resolved_.find(key);
    if (it != resolved_.end() && deps_.clock.Now() - it->second.at < kResolveCacheAge) {
      return it->second.host;
    }
  }
  // A row answers for the batch only when it belongs to the batch's cluster: another cluster's
  // machine may share a MAC (cloned VMs, reused addresses) with one of ours, and this machine's
  // own row is never another cluster's host.
  auto usable = [&](const Result<hosts::Host>& r) {
    return r && SameCluster(*r, origin) && !(r->ID == hosts::kLocalHostID && !origin.empty());
  };
  // Not found lets the search go on; another error ends it, so a failing database is not taken for
  // an unknown host.
  auto not_found = [](const Result<hosts::Host>& r) {
    return r || r.error().Is(db::kErrRecordNotFound);
  };
  // Tries the MAC, then the external ID, then, for another cluster, origin and name, moving on
  // when a row is missing or not usable. Say c2 sends this machine's MAC with the name "far": the
  // MAC finds the local row, usable rejects it, and the name finds c2's row.
  Result<hosts::Host> found = deps_.hosts.GetHostByMacAddress(ctx, batch.HostMAC);
  if (!not_found(found)) return Fail(found.error());
  if (!usable(found) && !batch.HostExternalID.empty()) {
    found = deps_.hosts.GetHostByExternalID(ctx, batch.HostExternalID);
    if (!not_found(found)) return Fail(found.error());
  }
  if (!usable(found) && !origin.empty()) {
    found = deps_.hosts.GetHostByOriginAndName(ctx, origin, batch.HostName);
    if (!not_found(found)) return Fail(found.error());
  }
  // Misses are not cached, so a host added later is found by its next batch.
  if (!usable(found)) return Fail(db::kErrRecordNotFound);
  auto host = std::make_shared<hosts::Host>(std::move(*found));
  if (cache) {
    std::lock_guard lock(mu_);
    const auto now = deps_.clock.Now();
    if (resolved_.size() > kResolveCacheSize) {
      std::erase_if(resolved_,
                    [&](const auto& e) { return now - e.second.at >= kResolveCacheAge; });
    }
    resolved_[key] = Cached{.host = host, .at = now};
  }
  return host;
}

MetricSink::Due MetricSink::DueFor(hosts::HostID id) {
  if (deps_.persist_every.count() <= 0) return {.persist = true, .seen = true};
  std::lock_guard lock(mu_);
  const auto now = deps_.clock.Now();
  Due due;
  auto p = last_persist_.find(id);
  if (p == last_persist_.end() || now - p->second >= deps_.persist_every) {
    due.persist = true;
    // Noted before the stores run: a paced store that fails waits for the next interval, and of
    // two batches arriving together only one is due.
    last_persist_[id] = now;
  }
  auto s = last_seen_at_.find(id);
  if (s == last_seen_at_.end() || now - s->second >= kLastSeenEvery) {
    due.seen = true;
    last_seen_at_[id] = now;
  }
  return due;
}

void MetricSink::Publish(hosts::HostID id, const MetricBatchPayload& batch) const {
  if (!deps_.publish) return;
  std::string msg = "{\"collecting_host_id\":" + std::to_string(id) + ",\"timestamp\":\"" +
                    FormatRFC3339(batch.Timestamp) + "\"";
  for (const std::string& key : metrics::registry::LiveBatchMembers()) {
    const std::string_view raw = batch.Kind(key);
    if (raw.empty()) continue;
    msg += ",\"";
    msg += key;
    msg += "\":";
    msg += raw;
  }
  msg += '}';
  // A member that is not JSON would break every subscriber's parser.
  if (!nlohmann::json::accept(msg)) return;
  deps_.publish(std::make_shared<const std::string>(std::move(msg)));
}

Status MetricSink::Ingest(const Context& ctx, MetricBatchPayload batch, std::string origin) {
  if (origin == deps_.local_cluster) origin.clear();

  // Some members are about the sending node rather than the host, so the subsystems get theirs
  // whatever becomes of the batch; the host is named only once it is known.
  hosts::HostID member_host = 0;
  // Must stay declared after member_host, so that it runs while that local still exists. Capturing
  // by reference lets the takers see the capped timestamp and the host set further down; an early
  // return leaves the host 0.
  AtExit deliver([&] {
    const Arrival arrival{.batch = batch,
                          .cluster = origin.empty() ? std::string_view(deps_.local_cluster)
                                                    : std::string_view(origin),
                          .own_cluster = origin.empty(),
                          .host = member_host};
    for (const MemberSet& set : deps_.members) {
      if (set.take) set.take(ctx, arrival);
    }
  });

  // A clock running ahead on the sender must not date samples or the last-seen time into the
  // future, where they would outlive every newer sample.
  const auto now = deps_.clock.Now();
  if (batch.Timestamp > now) batch.Timestamp = now;

  auto resolved = ResolveHost(ctx, batch, origin);
  if (!resolved) {
    // An unknown host is no error for the caller; the batch then reaches only the takers.
    if (resolved.error().Is(db::kErrRecordNotFound)) return Ok();
    return Fail(resolved.error());
  }
  std::shared_ptr<hosts::Host> host = *resolved;
  const hosts::HostID id = host->ID;
  if (id == hosts::kLocalHostID) return Ok();
  member_host = id;

  const Due due = DueFor(id);
  Publish(id, batch);

  if (deps_.alerts != nullptr) {
    if (batch.NodeAlert) {
      if (deps_.alerts->Set(id, *batch.NodeAlert)) {
        deps_.logger.Warn("cluster: a node reports a fault about itself",
                          {{"host_id", id},
                           {"host", host->Name},
                           {"fault", batch.NodeAlert->Title},
                           {"action", batch.NodeAlert->Action}});
      }
    } else if (deps_.alerts->Clear(id)) {
      deps_.logger.Info("cluster: node reports itself healthy again",
                        {{"host_id", id}, {"host", host->Name}});
    }
  }

  if (!batch.DashboardURL.empty()) {
    std::string current;
    {
      // Concurrent calls may share a cached row, so its URL is read and written under the lock,
      // with the database call outside it.
      std::lock_guard lock(mu_);
      current = host->DashboardURL;
    }
    if (batch.DashboardURL != current) {
      if (auto st = deps_.hosts.UpdateDashboardURL(ctx, id, batch.DashboardURL); !st) {
        deps_.logger.Warn("metric sink: dashboard url", {{"host_id", id}, {"error", st.error()}});
      } else {
        std::lock_guard lock(mu_);
        // Changed only after the write succeeded, so after a failure the next batch still sees a
        // difference and tries again.
        host->DashboardURL = batch.DashboardURL;
      }
    }
  }

  for (const auto& [member, relay] : deps_.samples) {
    if (!relay.store || !(due.persist || relay.every_batch)) continue;
    const std::string_view raw = batch.Kind(member);
    if (raw.empty()) continue;
    auto st = relay.store(ctx, id, raw, batch.Timestamp);
    // One member's failure does not keep the others from being stored.
    if (!st && !st.error().Is(metrics::kind::kErrUndecodableSample)) {
      deps_.logger.Warn("metric sink: save",
                        {{"module", member}, {"host_id", id}, {"error", st.error()}});
    }
  }

  if (due.seen) {
    if (auto st = deps_.hosts.UpdateLastSeenAndAgentSession(ctx, id, batch.Timestamp, std::nullopt);
        !st) {
      deps_.logger.Warn("metric sink: bump last_seen", {{"host_id", id}, {"error", st.error()}});
    }
  }

  return Ok();
}

}  // namespace keldra::cluster::metricstream

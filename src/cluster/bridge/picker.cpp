/*
 * Measures the nodes of other clusters and chooses where shipments should go. A pass gathers
 * candidates from the seeds and the peer catalog, drops the measures of those that are gone, and
 * pings each candidate on its own thread. The results land in measures_, which Snapshot sorts and
 * Pick chooses from; reports on shipments change it between passes. mu_ guards measures_ and
 * my_cluster_, while the With functions write their members without a lock and so belong before
 * Run.
 */
#include "cluster/bridge/picker.h"

#include <algorithm>
#include <mutex>
#include <thread>

#include "cluster/raft/cluster_tables.h"
#include "lib/base/strings.h"
#include "lib/record/json.h"

namespace keldra::cluster::bridge {

using namespace std::chrono_literals;

namespace {
// The wait starts when a pass has ended, so a pass held up for the full 10 s puts the next one
// about 40 s after its own start.
constexpr auto kProbeEvery = 30s;
constexpr auto kProbeTimeout = 10s;
}  // namespace

// URLs are compared as plain text and are the keys of measures_, so seeds, catalog rows and the
// own URL must all be cleaned alike.
std::string CleanURL(std::string_view url) {
  std::string u(strings::Trim(url));
  if (!u.empty() && u.back() == '/') u.pop_back();
  return u;
}

bool IsHTTPURL(std::string_view url) {
  auto parsed = httpclient::ParseURL(strings::Trim(url));
  return parsed && (parsed->scheme == "http" || parsed->scheme == "https") && !parsed->host.empty();
}

nlohmann::ordered_json ToJson(const Sample& s) {
  nlohmann::ordered_json j = record::ToJson(s);
  j["healthy"] = s.Healthy();
  return j;
}

Picker::Picker(log::Logger logger, db::Database* db, std::string cluster_id,
               std::vector<std::string> seeds, std::string own_url, Fetch fetch)
    : logger_(std::move(logger)),
      db_(db),
      own_url_(CleanURL(own_url)),
      fetch_(std::move(fetch)),
      now_([] { return std::chrono::steady_clock::now().time_since_epoch(); }),
      my_cluster_(strings::Trim(cluster_id)) {
  for (const auto& s : seeds) {
    std::string u = CleanURL(s);
    if (u.empty() || u == own_url_) continue;
    if (!IsHTTPURL(u)) {
      // Every request to a seed carries the bridge signature: never to another scheme.
      logger_.Warn("bridge: seed URL ignored (http or https only)", {{"url", u}});
      continue;
    }
    if (std::find(seeds_.begin(), seeds_.end(), u) == seeds_.end()) seeds_.push_back(u);
  }
}

Picker& Picker::WithTicker(std::function<std::chrono::nanoseconds()> now) {
  now_ = std::move(now);
  return *this;
}

Picker& Picker::WithLocalClusterFn(std::function<std::string()> fn) {
  local_cluster_ = std::move(fn);
  return *this;
}

void Picker::Run(const Context& ctx) {
  do {
    ProbeOnce(ctx);
  } while (!ctx.WaitFor(kProbeEvery));
}

void Picker::ProbeOnce(const Context& ctx) {
  if (local_cluster_) {
    // An empty answer keeps the ID known so far; without one, catalog rows of this cluster would
    // pass the filter below.
    std::string live(strings::Trim(local_cluster_()));
    if (!live.empty()) {
      std::unique_lock lock(mu_);
      my_cluster_ = live;
    }
  }
  std::string mine;
  {
    std::shared_lock lock(mu_);
    mine = my_cluster_;
  }
  std::vector<Sample> candidates;
  for (const auto& s : seeds_) candidates.push_back({.URL = s, .NodeID = "seed"});
  if (db_ != nullptr) {
    auto catalog = raft::ListPeerAdvertises(ctx, *db_);
    // Without the catalog the pass ends before anything is pruned or probed, and the earlier
    // measures stand.
    if (!catalog) {
      logger_.Warn("bridge picker: list catalog failed", {{"error", catalog.error()}});
      return;
    }
    for (const auto& row : *catalog) {
      std::string u = CleanURL(row.URL);
      if ((!mine.empty() && row.ClusterID == mine) || u.empty() || u == own_url_) continue;
      if (std::find(seeds_.begin(), seeds_.end(), u) != seeds_.end()) continue;
      candidates.push_back({.URL = u, .ClusterID = row.ClusterID, .NodeID = row.NodeID});
    }
  }
  {
    std::unique_lock lock(mu_);
    std::erase_if(measures_, [&](const auto& kv) {
      return std::none_of(candidates.begin(), candidates.end(),
                          [&](const Sample& c) { return c.URL == kv.first; });
    });
  }
  // The threads join when this vector goes out of scope, so the pass returns after its last probe
  // and the captured reference to ctx stays valid.
  std::vector<std::jthread> probes;
  for (const auto& c : candidates) {
    probes.emplace_back([this, &ctx, c] { ProbeURL(ctx, c); });
  }
}

void Picker::ProbeURL(const Context& ctx, const Sample& candidate) {
  httpclient::Request req{
      .method = "GET",
      .url = candidate.URL + "/api/v1/raft/ping",
      .timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kProbeTimeout),
      .max_body = 64 << 10,
      .aborted = [ctx] { return ctx.Done(); }};
  auto start = now_();
  auto res = fetch_(req);
  auto rtt = now_() - start;
  if (!res) return RecordFailure(candidate, res.error().Message());
  if (res->status < 200 || res->status > 299) {
    return RecordFailure(candidate, "http " + res->status_text);
  }
  RecordSuccess(candidate, rtt, std::string(strings::Trim(res->Header("X-Raft-Cluster-ID"))),
                std::string(strings::Trim(res->Header("X-Raft-Node-ID"))),
                strings::Trim(res->Header("X-Raft-State")) == "Leader");
}

void Picker::RecordSuccess(const Sample& candidate, std::chrono::nanoseconds rtt,
                           const std::string& cluster_id, const std::string& node_id, bool leads) {
  std::unique_lock lock(mu_);
  auto [it, fresh] = measures_.try_emplace(candidate.URL, candidate);
  Sample& m = it->second;
  // A node turned shipments away while another led; now that it leads, it is asked again.
  if (leads && !m.Leads) m.LastShipErr.clear();
  m.Leads = leads;
  if (!cluster_id.empty()) m.ClusterID = cluster_id;
  if (!node_id.empty()) m.NodeID = node_id;
  // The first round trip counts in full, later ones for one eighth: 80 ms and then 160 ms give
  // (160 + 7 * 80) / 8 = 90 ms.
  m.RTT = m.RTT.count() == 0 ? rtt : (rtt + 7 * m.RTT) / 8;
  m.LastOK = std::chrono::system_clock::now();
  m.LastErr.clear();
  ++m.Consecutive;
}

// RTT, LastOK and a standing refusal are kept. A node that has never answered gets an entry with
// RTT 0.
void Picker::RecordFailure(const Sample& candidate, const std::string& err) {
  std::unique_lock lock(mu_);
  auto [it, fresh] = measures_.try_emplace(candidate.URL, candidate);
  it->second.LastErr = err;
  it->second.Consecutive = 0;
  it->second.Leads = false;
}

void Picker::RecordUnreachable(const std::string& url, const std::string& err) {
  std::unique_lock lock(mu_);
  // Only a URL still measured is marked, so a late report does not bring back a node that a pass
  // has dropped.
  if (auto it = measures_.find(url); it != measures_.end()) {
    it->second.LastErr = err;
    it->second.Consecutive = 0;
    it->second.Leads = false;
  }
}

void Picker::RecordShipment(const std::string& url, const std::string& refusal) {
  std::unique_lock lock(mu_);
  if (auto it = measures_.find(url); it != measures_.end()) it->second.LastShipErr = refusal;
}

std::vector<Sample> Picker::Snapshot() const {
  std::vector<Sample> out;
  {
    std::shared_lock lock(mu_);
    for (const auto& [url, m] : measures_) out.push_back(m);
  }
  // The map yields its entries in URL order and the sort is stable, so nodes that compare equal
  // keep that order.
  std::stable_sort(out.begin(), out.end(), [](const Sample& a, const Sample& b) {
    if (a.Healthy() != b.Healthy()) return a.Healthy();
    return a.RTT < b.RTT;
  });
  return out;
}

std::string Picker::Pick(const std::string& target) const {
  std::string mine;
  {
    // The lock must end before Snapshot takes the same mutex, which a thread may not lock twice.
    std::shared_lock lock(mu_);
    mine = my_cluster_;
  }
  std::string healthy, fallback;
  for (const auto& s : Snapshot()) {
    if (!mine.empty() && s.ClusterID == mine) continue;
    if (!target.empty() && s.ClusterID != target) continue;
    // Healthy samples come from fast to slow, so the first leader met here is the fastest one.
    if (s.Healthy() && s.Leads) return s.URL;
    if (s.Healthy() && healthy.empty()) healthy = s.URL;
    if (fallback.empty()) fallback = s.URL;
  }
  return healthy.empty() ? fallback : healthy;
}

}  // namespace keldra::cluster::bridge

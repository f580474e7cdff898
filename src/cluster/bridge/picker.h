#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <shared_mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cluster/bridge/envelope.h"
#include "lib/base/context.h"
#include "lib/db/database.h"
#include "lib/httpclient/httpclient.h"
#include "lib/log/logger.h"
#include "lib/record/field.h"

namespace keldra::cluster::bridge {

// What the picker knows of one node of the other cluster.
struct Sample {
  std::string URL, ClusterID, NodeID;
  std::chrono::nanoseconds RTT{0};
  std::chrono::system_clock::time_point LastOK{};
  std::string LastErr;
  // Why the node refused the last shipment sent to it; a node that answers its probes but
  // turns every shipment away is no healthy hub.
  std::string LastShipErr;
  int Consecutive = 0;
  // The node said it leads its cluster at its last answer: of another cluster only the leader
  // takes shipments.
  bool Leads = false;
  bool Healthy() const { return LastErr.empty() && LastShipErr.empty() && Consecutive > 0; }
};

// A round trip as a whole number of nanoseconds.
struct Nanoseconds : record::Base {
  static bool Empty(std::chrono::nanoseconds d) { return d.count() == 0; }
  static record::OrderedJson Json(std::chrono::nanoseconds d) { return d.count(); }
  static void Append(std::string& out, std::chrono::nanoseconds d) {
    out += std::to_string(d.count());
  }
  template <typename J>
  static void Get(const J& j, std::chrono::nanoseconds& out, std::string_view) {
    out = std::chrono::nanoseconds(j.template get<std::int64_t>());
  }
};

constexpr auto Fields(record::Of<Sample>) {
  return std::tuple{record::F("url", &Sample::URL),
                    record::F("cluster_id", &Sample::ClusterID),
                    record::F("node_id", &Sample::NodeID),
                    record::F<Nanoseconds>("rtt", &Sample::RTT),
                    record::F<WireTime>("last_ok", &Sample::LastOK),
                    record::F("last_err", &Sample::LastErr, record::kOmitEmpty),
                    record::F("last_ship_err", &Sample::LastShipErr, record::kOmitEmpty),
                    record::F("consecutive_ok", &Sample::Consecutive)};
}

// The table's members, then whether the node counts as healthy.
nlohmann::ordered_json ToJson(const Sample& s);

// Keeps a measured list of the other cluster's node URLs (the configured seeds and the peer
// catalog's rows of other clusters), pings each every 30 s, and picks the healthiest, fastest.
class Picker {
 public:
  using Fetch = std::function<Result<httpclient::Response>(const httpclient::Request&)>;

  Picker(log::Logger logger, db::Database* db, std::string cluster_id,
         std::vector<std::string> seeds, std::string own_url, Fetch fetch = httpclient::Do);

  Picker& WithLocalClusterFn(std::function<std::string()> fn);
  // The monotonic time round trips are measured with (tests drive it).
  Picker& WithTicker(std::function<std::chrono::nanoseconds()> now);

  // Probes at once, then every 30 s, until the context ends.
  void Run(const Context& ctx);
  // One pass over every candidate, probed in parallel.
  void ProbeOnce(const Context& ctx);
  // Healthy samples first, then by smoothed round-trip time.
  std::vector<Sample> Snapshot() const;
  // The best URL outside this cluster (of `target` when given): a healthy node that leads, else
  // a healthy one, else any; empty when none is known.
  std::string Pick(const std::string& target = "") const;
  // What the node at `url` made of a shipment: empty when it took it, else its refusal, which
  // stands until a later shipment is taken or the node has since become its cluster's leader.
  void RecordShipment(const std::string& url, const std::string& refusal);
  // A shipment that never reached the node at `url`: it counts as a failed probe until the
  // next probe answers.
  void RecordUnreachable(const std::string& url, const std::string& err);

  const std::vector<std::string>& Seeds() const { return seeds_; }

 private:
  void ProbeURL(const Context& ctx, const Sample& candidate);
  void RecordSuccess(const Sample& candidate, std::chrono::nanoseconds rtt,
                     const std::string& cluster_id, const std::string& node_id, bool leads);
  void RecordFailure(const Sample& candidate, const std::string& err);

  log::Logger logger_;
  db::Database* db_;
  std::vector<std::string> seeds_;
  std::string own_url_;
  Fetch fetch_;
  std::function<std::string()> local_cluster_;
  std::function<std::chrono::nanoseconds()> now_;

  mutable std::shared_mutex mu_;
  std::string my_cluster_;
  std::map<std::string, Sample> measures_;
};

// Whether the text is an absolute http or https URL with a host.
bool IsHTTPURL(std::string_view url);
// Trimmed, without one trailing "/".
std::string CleanURL(std::string_view url);

}  // namespace keldra::cluster::bridge

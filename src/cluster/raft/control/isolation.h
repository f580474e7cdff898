#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cluster/raft/capabilities.h"
#include "cluster/raft/options.h"
#include "cluster/raft/service.h"
#include "lib/base/context.h"
#include "lib/db/database.h"
#include "lib/httpclient/httpclient.h"
#include "lib/log/logger.h"

namespace keldra::cluster::raft::control {

// What one peer said to the isolation probe.
struct PeerAnswer {
  bool answered = false;
  bool sees_leader = false;
};

// Why the node is cut off.
enum class IsolationCause : int {
  // It advertises an address this machine no longer holds.
  kStaleAddress = 1,
  // Its address looks right, but nobody reaches it while the peers hear a leader.
  kCutOff = 2,
};

// What the detector found, as facts: whoever shows it to an operator words it.
struct Isolation {
  IsolationCause Cause = IsolationCause::kCutOff;
  std::string NodeID;
  // The advertised Raft address (the bind address when none is advertised) and its IP; the IP
  // is empty for a host name.
  std::string AdvertiseAddr;
  std::string AdvertiseIP;
  std::string AdvertiseURL;
  // This machine's primary IPv4; empty when unknown.
  std::string LocalIPv4;
  // Whether the node could tell which addresses it holds: the machine's (or, in a container
  // without the host's view, at least that it gave the advertised one up).
  bool AddressesKnown = true;
  // Where a browser reaches this node now.
  std::string NodeURL;
  // The Raft address to move the node to, when this machine's address differs from the
  // advertised one; empty otherwise.
  std::string MoveTo;
  std::chrono::nanoseconds NoLeaderFor{0};
  // The start of the episode, kept while its cause changes.
  std::chrono::system_clock::time_point Since{};

  bool operator==(const Isolation&) const = default;
};

struct IsolationDeps {
  log::Logger logger;
  Service* svc = nullptr;
  db::Database* db = nullptr;  // the peer catalog; no probe without it
  std::function<RaftConfig()> settings;
  // What this node advertises, whose "https" makes the suggested URL one; the built-in words
  // alone when absent.
  CapabilityList capabilities;
  // Told after every look what was found, nothing when the node is fine; each report of a
  // finding renews it wherever it is shown.
  std::function<void(const std::optional<Isolation>&)> report;
  // This machine's IPv4 addresses; none when they cannot be known (a container without a view
  // of the host's network).
  std::function<std::optional<std::vector<std::string>>()> local_ipv4s;
  // Where those are unknown: whether this server's own namespace held the address earlier and
  // holds it no longer.
  std::function<bool(const std::string&)> gave_up_ipv4;
  std::function<std::string()> primary_ipv4;
  std::function<std::chrono::system_clock::time_point()> now;
  // The HTTP listen address ("host:port"), whose port completes a node URL.
  std::string http_addr;
  // Asks one peer's ping endpoint; an HTTP GET with a 2.5 s limit when absent.
  std::function<PeerAnswer(const std::string& base_url)> probe;
  // What that GET verifies a peer's https against; absent: the system's store.
  httpclient::TrustSource trust;
};

// Notices on the node itself that it is cut off from its cluster: no leader heard for two minutes
// while peers that answer see one, or an advertised address this machine no longer holds. It then
// reports what is wrong (for an alert on this machine's host entry) and reports it gone as soon as
// a leader is heard again.
class IsolationDetector {
 public:
  explicit IsolationDetector(IsolationDeps deps);

  // Ticks every 15 s until the context ends.
  void Run(const Context& ctx);
  // One look at the layer and, when it has heard no leader for long, at the peers.
  void Tick();
  // A copy of the finding reported now.
  std::optional<Isolation> Current() const;

 private:
  // Asks every other member of the catalog whether it sees a leader: (answered, seeing one).
  std::pair<int, int> AskPeers(const RaftConfig& cfg) const;
  // The finding's addresses and where the node could move to.
  Isolation Describe(IsolationCause cause, const RaftConfig& cfg, const std::string& advertised,
                     const std::string& advertised_ip) const;

  IsolationDeps deps_;
  mutable std::mutex mu_;
  std::chrono::system_clock::time_point leader_seen_at_{};
  bool was_enabled_ = false;
  std::chrono::system_clock::time_point since_{};
  std::optional<Isolation> current_;
  int last_cause_ = 0;
};

// The canonical IP of an advertised "host:port" (or bare host); empty for a host name or the
// unspecified address.
std::string AdvertiseIPFromAddr(std::string_view addr);
// Loopback, link-local, private ranges, fc00::/7 and the shared carrier range 100.64.0.0/10.
bool IsPrivateIP(std::string_view ip);
// A public advertised address on a machine that holds only private ones: forwarded to it.
bool LooksLikeNAT(std::string_view advertised_ip, const std::vector<std::string>& locals);
// "2m0s", "1h3m0s", "45s": whole minutes from a minute on, whole seconds below.
std::string FormatNoLeaderFor(std::chrono::nanoseconds d);

}  // namespace keldra::cluster::raft::control

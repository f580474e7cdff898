#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "cluster/raft/service.h"
#include "lib/base/context.h"
#include "lib/log/logger.h"

namespace keldra::cluster::raft::control {

// One other member as the leader saw it at a tick.
struct peerHealth {
  std::string ID;
  std::string Addr;
  std::string Suffrage;
  std::chrono::nanoseconds ReachableFor{0};
  std::chrono::nanoseconds UnreachableFor{0};
};

// Runs on every node and acts only on the leader: a nonvoter that has stayed reachable for a
// while becomes a voter, and a voter that has stayed unreachable becomes a nonvoter again while
// the voters the leader reaches are a strict majority, so a dead machine stops counting towards
// the quorum without the cluster ever demoting its way out of one.
class MembershipManager {
 public:
  using Reachable = std::function<bool(const std::string& addr)>;

  MembershipManager(Service* svc, log::Logger logger, Reachable reachable = {});

  // Ticks every interval until the context ends; the first tick one interval after the start.
  void Run(const Context& ctx);
  void tick(std::chrono::steady_clock::time_point now);

  std::chrono::nanoseconds interval = std::chrono::seconds(10);
  std::chrono::nanoseconds promoteAfter = std::chrono::seconds(20);
  std::chrono::nanoseconds demoteAfter = std::chrono::seconds(90);

 private:
  Service* svc_;
  log::Logger logger_;
  Reachable reachable_;
  std::map<std::string, std::chrono::steady_clock::time_point> reachable_since_;
  std::map<std::string, std::chrono::steady_clock::time_point> unreachable_since_;
};

// A TCP connection to the Raft address within 2 s.
bool dialReachable(const std::string& addr);

}  // namespace keldra::cluster::raft::control

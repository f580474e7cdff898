#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>

#include "cluster/hosts/node_alert.h"

namespace keldra::cluster::hosts {

// Where host listings get the current alert of a host.
class NodeAlertSource {
 public:
  virtual ~NodeAlertSource() = default;
  virtual std::optional<hosts::NodeAlert> NodeAlert(std::uint64_t host_id) = 0;
};

// The alerts of this process, by host id, each alive until `ttl` after its last Set. Nothing is
// stored in the database: a peer that stops reporting loses its alert when the time runs out.
class NodeAlertStore final : public NodeAlertSource {
 public:
  using Now = std::function<std::chrono::system_clock::time_point()>;

  explicit NodeAlertStore(std::chrono::nanoseconds ttl, Now now = nullptr);

  // Stores the alert and renews its lifetime; true when it is news (no live alert before, or one
  // of another kind or title).
  bool Set(std::uint64_t host_id, const hosts::NodeAlert& alert);
  // Removes the host's alert; true when a live one was removed.
  bool Clear(std::uint64_t host_id);
  // A copy of the host's live alert.
  std::optional<hosts::NodeAlert> NodeAlert(std::uint64_t host_id) override;

 private:
  struct Stored {
    hosts::NodeAlert alert;
    std::chrono::system_clock::time_point at;
  };
  bool Live(const Stored& s, std::chrono::system_clock::time_point now) const;

  std::shared_mutex mu_;
  std::map<std::uint64_t, Stored> by_host_;
  std::chrono::nanoseconds ttl_;
  Now now_;
};

std::unique_ptr<NodeAlertStore> NewNodeAlertStore(std::chrono::nanoseconds ttl);

}  // namespace keldra::cluster::hosts

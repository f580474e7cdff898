#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "connectors/registry/entities.h"
#include "lib/base/clock.h"
#include "lib/log/logger.h"

namespace keldra::connectors::registry {

struct DetectorOptions {
  // This machine's /proc and /sys (the host's, inside a container).
  std::string proc_root = "/proc";
  std::string sys_root = "/sys";
  // The guest agent's device; absolute, not under a root, since it is this guest's own.
  std::string guest_agent_device = "/dev/virtio-ports/org.qemu.guest_agent.0";
  const Clock* clock = nullptr;  // the system clock when null
};

// Looks for signs that this server runs as a hypervisor guest, for the connector list's hint and
// the poller's link of this machine to its guest. One detection serves every caller for 300 s.
class Detector {
 public:
  Detector(std::optional<log::Logger> logger, DetectorOptions options);
  // Empty or one hint.
  std::vector<DiscoveredHint> Detect();

 private:
  std::vector<DiscoveredHint> Run() const;

  std::optional<log::Logger> logger_;
  DetectorOptions options_;
  const Clock& clock_;
  std::mutex mu_;
  bool ran_ = false;
  Clock::TimePoint at_{};
  std::vector<DiscoveredHint> cached_;
};

}  // namespace keldra::connectors::registry

#pragma once

#include "connectors/registry/entities.h"

namespace keldra::connectors::registry {

// Which node polls each connector, as the registry's pollers decide it, and a wake-up for this
// node's pollers: what a subsystem with connectors of its own kind to poll asks of the registry.
class Polling {
 public:
  virtual ~Polling() = default;
  // Without a cluster this node; in a cluster the pinned node when it is this one, else the
  // leader, else the first member by id.
  virtual registry::PollerView PollerView() const = 0;
  // True when this node polls the connector.
  virtual bool Owns(const Connector& c) const = 0;
  // Asks this node's pollers for a pass now.
  virtual void TriggerSync() = 0;
};

}  // namespace keldra::connectors::registry

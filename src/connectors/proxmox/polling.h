#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "connectors/proxmox/host_rows.h"
#include "connectors/registry/cipher.h"
#include "connectors/registry/entities.h"
#include "connectors/registry/repository.h"
#include "lib/base/context.h"
#include "lib/log/logger.h"

namespace keldra::connectors::proxmox {

// What the pollers of the Proxmox connectors share of a cycle: which connectors of their type
// this node polls, the status a disabled or failing one gets, and its token secret.
class ConnectorPolling {
 public:
  // `type` is the connector type polled; it also begins the log lines.
  ConnectorPolling(std::string_view type, std::chrono::seconds sync_limit,
                   const log::Logger& logger, registry::Repository& connectors,
                   const registry::Cipher& cipher, HostReplicator* raft,
                   const std::function<bool(const registry::Connector&)>& owns,
                   const std::function<bool()>& is_leader);

  bool ClusterOn() const;
  // Standalone every connector; while the cluster layer is on, the owner rule, else only the
  // leader polls.
  bool ShouldPoll(const registry::Connector& c) const;
  // Hands each enabled connector of the type this node polls to `sync`, each under the sync
  // limit; a disabled one is marked so. False when the list could not be read (logged).
  bool ForEach(const Context& ctx,
               const std::function<void(const Context&, const registry::Connector&)>& sync) const;
  // Records and logs a failed sync.
  void SetStatus(const Context& ctx, std::uint64_t id, std::string_view status,
                 const std::string& message) const;
  // The connector's token secret; none, with the failure recorded, when it cannot be opened.
  std::optional<std::string> Secret(const Context& ctx, const registry::Connector& c) const;

 private:
  std::string_view type_;
  std::chrono::seconds sync_limit_;
  const log::Logger& logger_;
  registry::Repository& connectors_;
  const registry::Cipher& cipher_;
  HostReplicator* raft_;
  const std::function<bool(const registry::Connector&)>& owns_;
  const std::function<bool()>& is_leader_;
};

}  // namespace keldra::connectors::proxmox

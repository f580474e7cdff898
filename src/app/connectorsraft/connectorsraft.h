#pragma once

#include <string_view>

#include "cluster/hosts/entities.h"
#include "cluster/raft/replicator.h"
#include "connectors/proxmox/poller.h"
#include "connectors/registry/entities.h"
#include "connectors/registry/service.h"
#include "lib/base/context.h"
#include "lib/base/result.h"

// Joins the connector registry and the Proxmox VE poller to the consensus layer: their writes
// become replicated commands (each declared by the subsystem whose records it writes). Neither
// package knows the other; this is where they meet.
namespace keldra::app::connectorsraft {

// The connector service's and the Proxmox VE poller's submits, over the one replicator of the
// process. On a node in no cluster every submit succeeds without doing anything and Enabled()
// says so, which sends both back to writing their own tables.
class Replicator final : public connectors::registry::RaftReplicator,
                         public connectors::proxmox::HostReplicator {
 public:
  explicit Replicator(cluster::raft::Replicator& raft) : raft_(raft) {}

  bool Enabled() const override { return raft_.Enabled(); }
  Status SubmitConnectorUpsert(const Context& ctx,
                               const connectors::registry::Connector& c) override;
  Status SubmitConnectorDelete(const Context& ctx, std::string_view type,
                               std::string_view fingerprint, bool remove_hosts) override;
  // The connector handler answers 409 to its own mixed-versions error, not the raft layer's.
  Status RequireRelease(const Context& ctx) override;

  Status SubmitConnectorHostUpsert(const Context& ctx,
                                   const cluster::hosts::ConnectorHostInfo& report) override;
  Status SubmitHostDelete(const Context& ctx, std::string_view mac) override;
  Status SubmitHostPendingUpsert(const Context& ctx,
                                 const cluster::hosts::HostPendingChange& change) override;
  Status SubmitHostPendingDelete(const Context& ctx, std::string_view change_id) override;

 private:
  cluster::raft::Replicator& raft_;
};

}  // namespace keldra::app::connectorsraft

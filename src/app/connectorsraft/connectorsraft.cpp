/*
 * Hands each submit to the free function of the same name in the connector registry or the host
 * package, passes along the one raft_ reference, and returns the resulting status as is. Nothing
 * is kept between calls. RequireRelease differs: it asks raft_ directly and may exchange the error
 * it gets for the registry's own.
 */
#include "app/connectorsraft/connectorsraft.h"

#include "cluster/hosts/commands.h"
#include "connectors/registry/commands.h"

namespace keldra::app::connectorsraft {

Status Replicator::SubmitConnectorUpsert(const Context& ctx,
                                         const connectors::registry::Connector& c) {
  return connectors::registry::SubmitConnectorUpsert(ctx, raft_, c);
}

Status Replicator::SubmitConnectorDelete(const Context& ctx, std::string_view type,
                                         std::string_view fingerprint, bool remove_hosts) {
  return connectors::registry::SubmitConnectorDelete(ctx, raft_, type, fingerprint, remove_hosts);
}

Status Replicator::RequireRelease(const Context& ctx) {
  auto st = raft_.RequireRelease(ctx);
  // A true status is success, so success and unrelated failures pass through as they came. Only
  // the raft mixed-versions error is rewrapped, and its message is kept.
  if (st || !st.error().Is(cluster::raft::kErrMixedVersions)) return st;
  return Fail(WrapAs(connectors::registry::kErrMixedVersions, st.error().Message(), st.error()));
}

Status Replicator::SubmitConnectorHostUpsert(const Context& ctx,
                                             const cluster::hosts::ConnectorHostInfo& report) {
  return cluster::hosts::SubmitConnectorHostUpsert(ctx, raft_, report);
}

Status Replicator::SubmitHostDelete(const Context& ctx, std::string_view mac) {
  return cluster::hosts::SubmitHostDelete(ctx, raft_, mac);
}

Status Replicator::SubmitHostPendingUpsert(const Context& ctx,
                                           const cluster::hosts::HostPendingChange& change) {
  return cluster::hosts::SubmitHostPendingUpsert(ctx, raft_, change);
}

Status Replicator::SubmitHostPendingDelete(const Context& ctx, std::string_view change_id) {
  return cluster::hosts::SubmitHostPendingDelete(ctx, raft_, change_id);
}

}  // namespace keldra::app::connectorsraft

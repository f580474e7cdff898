#include "app/connectorsraft/connectorsraft.h"

#include <utility>

#include "connectors/registry/appliers.h"

namespace keldra::app::connectorsraft {

namespace {

class ApplierStore final : public cluster::raft::ConnectorStore {
 public:
  explicit ApplierStore(connectors::Repository& repo) : repo_(repo) {}

  Result<std::string> PollerNode(const Context& ctx, std::string_view fingerprint) override {
    auto row = repo_.GetByFingerprint(ctx, fingerprint);
    if (!row) return Fail(row.error());
    return row->PollerNode;
  }

  Status Upsert(const Context& ctx, const Connector& c) override {
    connectors::Connector row{.Type = c.Type,
                              .Endpoint = c.Endpoint,
                              .TokenID = c.TokenID,
                              .SecretEnc = c.SecretEnc,
                              .SkipTLSVerify = c.SkipTLSVerify,
                              .Fingerprint = c.Fingerprint,
                              .PollerNode = c.PollerNode,
                              .Config = c.Config,
                              .Enabled = c.Enabled};
    // The applier has already settled the polling node of an imported connector.
    return connectors::ApplyConnectorUpsert(ctx, &repo_, std::move(row),
                                            /*remote_origin=*/false);
  }

  Status DeleteByFingerprint(const Context& ctx, std::string_view fingerprint) override {
    return repo_.DeleteByFingerprint(ctx, fingerprint);
  }

 private:
  connectors::Repository& repo_;
};

// The replicated form of a connector row: its configuration, never its id, status or times.
cluster::raft::ConnectorUpsertPayload ToPayload(const connectors::Connector& c) {
  return {.Type = c.Type,
          .Endpoint = c.Endpoint,
          .TokenID = c.TokenID,
          .SecretEnc = {.bytes = c.SecretEnc},
          .SkipTLSVerify = c.SkipTLSVerify,
          .Fingerprint = c.Fingerprint,
          .Config = c.Config,
          .Enabled = c.Enabled,
          .PollerNode = c.PollerNode};
}

}  // namespace

std::unique_ptr<cluster::raft::ConnectorStore> NewApplierStore(connectors::Repository& repo) {
  return std::make_unique<ApplierStore>(repo);
}

Status Replicator::SubmitConnectorUpsert(const Context& ctx, const connectors::Connector& c) {
  return raft_.SubmitConnectorUpsert(ctx, ToPayload(c));
}

Status Replicator::SubmitConnectorDelete(const Context& ctx, std::string_view type,
                                         std::string_view fingerprint, bool remove_hosts) {
  return raft_.SubmitConnectorDelete(ctx, type, fingerprint, remove_hosts);
}

Status Replicator::RequireRelease(const Context& ctx) {
  auto st = raft_.RequireRelease(ctx);
  if (st || !st.error().Is(cluster::raft::kErrMixedVersions)) return st;
  return Fail(WrapAs(connectors::kErrMixedVersions, st.error().Message(), st.error()));
}

Status Replicator::SubmitConnectorHostUpsert(const Context& ctx,
                                             const cluster::hosts::ConnectorHostInfo& report) {
  return raft_.SubmitConnectorHostUpsert(ctx, report);
}

Status Replicator::SubmitHostDelete(const Context& ctx, std::string_view mac) {
  return raft_.SubmitHostDelete(ctx, mac);
}

Status Replicator::SubmitHostPendingUpsert(const Context& ctx,
                                           const cluster::hosts::HostPendingChange& change) {
  return raft_.SubmitHostPendingUpsert(ctx, change);
}

Status Replicator::SubmitHostPendingDelete(const Context& ctx, std::string_view change_id) {
  return raft_.SubmitHostPendingDelete(ctx, change_id);
}

}  // namespace keldra::app::connectorsraft

/*
 * Applies replicated connector upserts and deletes to the local database, each command under a
 * single time budget. The fingerprint, not the row ID, identifies a connector across nodes; an
 * empty one is refused before the repository check, so such a command fails with or without a
 * repository.
 */
#include "connectors/registry/appliers.h"

#include <chrono>
#include <string>

namespace keldra::connectors::registry {

namespace {
// An applier must not hold the log's apply loop for long.
constexpr std::chrono::seconds kApplyBudget{10};
}  // namespace

Status ApplyConnectorUpsert(const Context& ctx, Repository* repo, Connector row,
                            bool remote_origin) {
  if (row.Fingerprint.empty()) return Failf("raft: ConnectorUpsert requires fingerprint");
  if (repo == nullptr) return Ok();
  auto [budget, cancel] = WithTimeout(ctx, kApplyBudget);
  if (remote_origin) {
    auto local = repo->GetByFingerprint(budget, row.Fingerprint);
    row.PollerNode = local ? local->PollerNode : std::string();
  }
  // The status columns never travel; the repository keeps the local ones.
  row.ID = 0;
  row.Status.clear();
  row.LastError.clear();
  row.LastSyncAt = {};
  return repo->Upsert(budget, row);
}

Status ApplyConnectorDelete(const Context& ctx, Repository* repo,
                            cluster::hosts::Repository* host_repo, std::string_view type,
                            std::string_view fingerprint, bool remove_hosts) {
  if (fingerprint.empty()) return Failf("raft: ConnectorDelete requires fingerprint");
  if (repo == nullptr) return Ok();
  auto [budget, cancel] = WithTimeout(ctx, kApplyBudget);
  // The row goes first; if that fails, the hosts stay linked and the error is returned.
  if (auto st = repo->DeleteByFingerprint(budget, fingerprint); !st) return st;
  if (host_repo == nullptr) return Ok();
  // Type "proxmox" and fingerprint "cluster/lab" give "proxmox:cluster/lab/". The closing slash
  // keeps this from also beginning a key of "cluster/lab2".
  return host_repo->UnlinkConnectorHosts(
      budget, std::string(type) + ":" + std::string(fingerprint) + "/", remove_hosts);
}

}  // namespace keldra::connectors::registry

/*
 * Gives the publishing code one store for routes, whether or not the node is part of a cluster.
 * Writes are submitted through raft when a replicator is present and enabled, and otherwise go
 * straight to the repository. Reads use this node's repository in both cases.
 */
#include "netbird/publish/route_store.h"

#include "cluster/raft/replicator.h"
#include "gateway/model/commands.h"

namespace keldra::netbird::publish {

namespace {

class Store final : public RouteStore {
 public:
  Store(gateway::Repository& repo, cluster::raft::Replicator* raft) : repo_(repo), raft_(raft) {}

  Status Delete(const Context& ctx, std::string_view id) override {
    if (Clustered()) return gateway::SubmitRouteDelete(ctx, *raft_, id);
    return repo_.DeleteByRouteID(ctx, id);
  }
  Result<Route> Get(const Context& ctx, std::string_view id) override {
    return repo_.GetByRouteID(ctx, id);
  }
  Result<std::vector<Route>> List(const Context& ctx) override { return repo_.List(ctx); }
  Result<std::vector<Route>> ListRelevant(const Context& ctx) override {
    auto routes = repo_.ListPublishing(ctx);
    if (!routes) return Fail(routes.error());
    // The query narrows the rows first and Relevant has the last word on each; a failed query is
    // passed on before the filter.
    std::erase_if(*routes, [](const Route& r) { return !Relevant(r); });
    return routes;
  }
  Result<std::string> ChangeMark(const Context& ctx) override { return repo_.ChangeMark(ctx); }
  Status SetState(const Context& ctx, std::string_view id,
                  const std::optional<NetBirdState>& state) override {
    if (Clustered()) return gateway::SubmitRouteNetBirdState(ctx, *raft_, id, state);
    return repo_.SetNetBirdState(ctx, id, state);
  }
  Status Upsert(const Context& ctx, const Route& r) override {
    if (Clustered()) return gateway::SubmitRouteUpsert(ctx, *raft_, r);
    // A new row takes its publishing state from the record; an existing one keeps its own.
    return repo_.Upsert(ctx, r);
  }

 private:
  // Asked anew for each write, so the path follows the replicator's current setting. A null
  // replicator means no cluster.
  bool Clustered() const { return raft_ != nullptr && raft_->Enabled(); }
  gateway::Repository& repo_;
  cluster::raft::Replicator* raft_;
};

}  // namespace

// The store owns neither argument, so both must outlive it.
std::unique_ptr<RouteStore> NewRouteStore(gateway::Repository& repo,
                                          cluster::raft::Replicator* raft) {
  return std::make_unique<Store>(repo, raft);
}

}  // namespace keldra::netbird::publish

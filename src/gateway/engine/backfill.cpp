/*
 * Submits locally stored gateway routes, then blocks, to the replicator until one run gets through
 * both. The two passes share a single ten-second deadline, and done_ is set only after the second.
 * A failure in either therefore makes the next run start again at the first route, submitting once
 * more the rows that had already gone through.
 */
#include "gateway/engine/backfill.h"

#include <chrono>

#include "cluster/raft/submitter.h"

namespace keldra::gateway::engine {

namespace {

// The whole of one run: every route, then every block.
constexpr auto kBackfillBudget = std::chrono::seconds(10);

// An error that carries no count, which AfterRows would have attached, gives zero.
int Submitted(const Error& err) {
  const int* n = err.Detail<int>();
  return n != nullptr ? *n : 0;
}

}  // namespace

Result<int> BackfillLocalGatewayRoutes(const Context& ctx, Replicator& to, Repository& repo) {
  if (!to.Enabled()) return 0;
  auto rows = repo.List(ctx);
  if (!rows) return Fail(rows.error());
  int count = 0;
  for (const Route& r : *rows) {
    if (r.RouteID.empty()) continue;
    // The count rises only after a successful submit, so a failure at the third eligible row
    // reports 2.
    if (auto st = to.SubmitGatewayRouteUpsert(ctx, r); !st) {
      return Fail(cluster::raft::AfterRows(st.error(), count));
    }
    count++;
  }
  return count;
}

Result<int> BackfillLocalGatewayBlocks(const Context& ctx, Replicator& to, BlockRepository* repo) {
  if (!to.Enabled() || repo == nullptr) return 0;
  auto rows = repo->ListBlocks(ctx);
  if (!rows) return Fail(rows.error());
  int count = 0;
  for (const Block& b : *rows) {
    if (b.BlockID.empty() || !b.OriginSite.empty()) continue;
    if (auto st = to.SubmitGatewayBlockUpsert(ctx, b); !st) {
      return Fail(cluster::raft::AfterRows(st.error(), count));
    }
    count++;
  }
  return count;
}

BackfillReconciler::BackfillReconciler(log::Logger logger, Replicator& to, Repository& routes,
                                       BlockRepository* blocks)
    : logger_(std::move(logger)), to_(to), routes_(routes), blocks_(blocks) {}

void BackfillReconciler::Run(const Context& ctx) {
  // Returning here while replication is off leaves done_ unset. Otherwise the helpers' zero would
  // pass for success, and a server that joins a cluster later would never submit its rows.
  if (done_ || !to_.Enabled()) return;
  auto [bounded, cancel] = WithTimeout(ctx, kBackfillBudget);
  auto routes = BackfillLocalGatewayRoutes(bounded, to_, routes_);
  if (!routes) {
    logger_.Warn("raft: gateway route backfill failed (will retry)",
                 {{"submitted", Submitted(routes.error())}, {"error", routes.error()}});
    return;
  }
  auto blocks = BackfillLocalGatewayBlocks(bounded, to_, blocks_);
  if (!blocks) {
    logger_.Warn("raft: gateway block backfill failed (will retry)",
                 {{"submitted", Submitted(blocks.error())}, {"error", blocks.error()}});
    return;
  }
  // Also reached when there was nothing to submit, which ends the retries without a log line.
  done_ = true;
  if (*routes > 0 || *blocks > 0) {
    logger_.Info("raft: backfilled local gateway routes/blocks into replicated log",
                 {{"routes", *routes}, {"blocks", *blocks}});
  }
}

}  // namespace keldra::gateway::engine

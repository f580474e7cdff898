#pragma once

#include "gateway/engine/config.h"
#include "gateway/model/repository.h"
#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/log/logger.h"

// Routes and blocks made on a server before it started or joined a cluster exist only in its
// own tables: these put them into the cluster's log once, so that every node, the gateway node
// above all, renders the same table.
namespace keldra::gateway::engine {

// Submits every stored route that has a route id, in the store's order, one at a time; the
// number submitted. At the first failed submit, that failure with the count before it (the
// error's detail). Zero while the cluster layer is off.
Result<int> BackfillLocalGatewayRoutes(const Context& ctx, Replicator& to, Repository& repo);
// The same for this site's own blocks (a block id and no origin site: a block another site sent
// is that site's to publish). Zero without a block store.
Result<int> BackfillLocalGatewayBlocks(const Context& ctx, Replicator& to, BlockRepository* repo);

// Runs both backfills until they have succeeded once in this process: a run that fails is logged
// and the next run tries again.
class BackfillReconciler {
 public:
  BackfillReconciler(log::Logger logger, Replicator& to, Repository& routes,
                     BlockRepository* blocks);
  // One run, for a node whose cluster layer is on and whose log has caught up with its cluster
  // (the caller's guards). The routes go first; a failure there leaves the blocks for later.
  void Run(const Context& ctx);
  bool Done() const { return done_; }

 private:
  log::Logger logger_;
  Replicator& to_;
  Repository& routes_;
  BlockRepository* blocks_;
  bool done_ = false;
};

}  // namespace keldra::gateway::engine

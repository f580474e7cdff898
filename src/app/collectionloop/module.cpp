#include "app/collectionloop/module.h"

#include "app/retention/retention.h"
#include "auth/users/repository.h"
#include "cluster/hosts/repository.h"
#include "collection/after_collect.h"
#include "collection/handler.h"
#include "collection/loop.h"
#include "collection/routes.h"
#include "collection/snapshot_service.h"
#include "metrics/registry/registry.h"
#include "platform/appicons/appicons.h"
#include "platform/stream/broker.h"

namespace keldra::app::collectionloop {

// The hook exists before the loop that calls it, and the retention before the hook.
Module::Module(const Deps& deps) : kinds_(deps.kinds), hosts_(deps.hosts) {
  retention_ = retention::NewService(
      deps.db, deps.logger, deps.retention_days,
      {.tokens = [repo = &deps.refresh_tokens](
                     const Context& ctx) { return repo->DeleteExpired(ctx); },
       .expired_icons = [db = &deps.db](
                            Clock::TimePoint now) { return platform::appicons::DeleteExpiredIcons(*db, now); },
       .host_ids = [db = &deps.db] { return cluster::hosts::HostIDs(*db); }},
      {.metric = metrics::registry::RetainedTables(),
       .host_owned = metrics::registry::HostOwnedTableNames()});
  snapshots_ = collection::NewService(deps.logger, deps.kinds.SnapshotParts(),
                                      {.fresh_window = deps.fresh_window});
  after_collect_ = std::make_unique<collection::AfterCollect>(
      deps.logger, deps.hosts, deps.app_ctx,
      collection::AfterCollectSeams{
          .publish = [broker = &deps.broker](
                         std::shared_ptr<const std::string> m) { broker->Publish(std::move(m)); },
          .send_batch = deps.send_batch,
          .retention = [retention =
                            retention_.get()](const Context& ctx) { retention->RunDue(ctx); }});
  loop_ = collection::NewHistoricalMetricsService(deps.logger, *snapshots_, deps.hosts,
                                                  {.after_collect = after_collect_->Func()});
  starter_ = std::make_unique<collection::Starter>(
      deps.logger, [&kinds = deps.kinds](const Context& ctx) { return kinds.CheckMachine(ctx); },
      *loop_, deps.app_ctx, deps.intervals);
}

Module::~Module() = default;

collection::Service& Module::Snapshots() { return *snapshots_; }
collection::HistoricalMetricsService& Module::Loop() { return *loop_; }

module::Routes Module::Routes(const log::Logger& logger) {
  auto system = std::make_shared<collection::Handler>(logger, *snapshots_, hosts_);
  return [this, system, logger](const module::Web& web) {
    collection::Register(web.api, system, kinds_, hosts_, logger, web.guards);
  };
}

std::unique_ptr<Module> Build(const Deps& deps) { return std::make_unique<Module>(deps); }

}  // namespace keldra::app::collectionloop

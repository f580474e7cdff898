#include "app/collectionloop/module.h"

#include "app/retention/retention.h"
#include "auth/users/repository.h"
#include "cluster/hosts/repository.h"
#include "collection/after_collect.h"
#include "collection/batch_sender.h"
#include "collection/handler.h"
#include "collection/loop.h"
#include "collection/routes.h"
#include "collection/snapshot_service.h"
#include "metrics/registry/registry.h"
#include "platform/appicons/appicons.h"
#include "platform/stream/broker.h"

namespace keldra::app::collectionloop {

// The hook exists before the loop that calls it, and the retention before the hook.
Module::Module(const Deps& deps) : logger_(deps.logger), kinds_(deps.kinds), hosts_(deps.hosts) {
  retention_ = retention::NewService(
      deps.db, deps.logger, deps.retention_days,
      {.tokens = [repo = &deps.refresh_tokens](
                     const Context& ctx) { return repo->DeleteExpired(ctx); },
       .expired_icons = [db = &deps.db](
                            Clock::TimePoint now) { return platform::appicons::DeleteExpiredIcons(*db, now); },
       .host_ids = [db = &deps.db] { return cluster::hosts::HostIDs(*db); }},
      {.metric = metrics::registry::RetainedTables(),
       .host_owned = deps.host_owned});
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

module::Routes Module::Routes() {
  auto system = std::make_shared<collection::Handler>(logger_, *snapshots_, hosts_);
  return [this, system, logger = logger_](const module::Web& web) {
    collection::Register(web.api, system, kinds_, hosts_, logger, web.guards);
  };
}

std::unique_ptr<Module> Build(const Deps& deps) { return std::make_unique<Module>(deps); }

namespace {

std::unique_ptr<module::Module> BuildListed(const module::Basics& b) {
  const collection::Intervals intervals = b.Find<const collection::Intervals>();
  std::unique_ptr<Module> m = Build(
      {.logger = b.logger,
       .db = b.db,
       .kinds = b.Find<metrics::registry::Kinds>(),
       .hosts = b.Find<cluster::hosts::Service>(),
       .broker = b.Find<platform::stream::Broker>(),
       .refresh_tokens = b.Find<auth::users::RefreshTokenRepository>(),
       // The cluster node is built after the list; its stream exists only once a cluster runs.
       .send_batch =
           [sender = b.services.Later<collection::BatchSender>()](
               const cluster::hosts::Host& host, const collection::Snapshot& snapshot,
               const nlohmann::ordered_json& payload) {
             if (collection::BatchSender* to = sender())
               to->SendLocalBatch(host, snapshot, payload);
           },
       .app_ctx = b.server.app_ctx,
       .retention_days = b.Settings<Settings>(SettingRows()).retention_days,
       // The snapshot stays fresh for a cycle plus 5 s.
       .fresh_window = intervals.interval + std::chrono::seconds(5),
       .intervals = intervals,
       .host_owned = b.Find<const cluster::hosts::HostOwnedList>().Names()});
  b.Provide<Module>(*m);
  b.Provide<collection::Service>(m->Snapshots());
  b.Provide<collection::HistoricalMetricsService>(m->Loop());
  b.Provide<collection::Starter>(m->Starter());
  return m;
}

}  // namespace

module::Entry ModuleEntry() { return {.settings = SettingRows, .build = BuildListed}; }

}  // namespace keldra::app::collectionloop

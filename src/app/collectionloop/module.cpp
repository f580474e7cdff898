#include "app/collectionloop/module.h"

#include <chrono>
#include <memory>
#include <utility>

#include <nlohmann/json.hpp>

#include "app/retention/retention.h"
#include "auth/users/repository.h"
#include "cluster/hosts/repository.h"
#include "cluster/hosts/service.h"
#include "collection/after_collect.h"
#include "collection/batch_sender.h"
#include "collection/handler.h"
#include "collection/loop.h"
#include "collection/routes.h"
#include "collection/snapshot_service.h"
#include "collection/starter.h"
#include "lib/base/context.h"
#include "lib/log/logger.h"
#include "metrics/registry/registry.h"
#include "platform/appicons/appicons.h"
#include "platform/stream/broker.h"

namespace keldra::app::collectionloop {

namespace {

// The tables whose rows of hosts that no longer exist the retention sweeps.
std::vector<std::string> HostOwnedNames(const module::Basics& b) {
  std::vector<std::string> names;
  for (const auto& t : b.services.Contributions<cluster::hosts::HostOwnedTable>()) {
    names.push_back(t.name);
  }
  return names;
}

// Sends this machine's batch to the cluster after a collection. The cluster node is built after
// the list; its stream exists only once a cluster runs.
decltype(collection::AfterCollectSeams::send_batch) SendBatch(const module::Basics& b) {
  return [sender = b.services.Later<collection::BatchSender>()](
             const cluster::hosts::Host& host, const collection::Snapshot& snapshot,
             const nlohmann::ordered_json& payload) {
    if (collection::BatchSender* to = sender()) to->SendLocalBatch(host, snapshot, payload);
  };
}

// The retention, the snapshot, the hook after every cycle and the loop; the hook exists before
// the loop that calls it, and the retention before the hook. Their work ends with the
// application context.
class Module final : public module::Module {
 public:
  explicit Module(const module::Basics& b)
      : logger_(b.logger),
        kinds_(b.Find<metrics::registry::Kinds>()),
        hosts_(b.Find<cluster::hosts::Service>()) {
    db::Database& db = b.db;
    const collection::Intervals intervals = b.Find<const collection::Intervals>();
    retention_ = retention::NewService(
        db, logger_, b.Settings<Settings>(SettingRows()).retention_days,
        // Expired sessions go with the retention.
        {.tokens = [repo = &b.Find<auth::users::RefreshTokenRepository>()](
                       const Context& ctx) { return repo->DeleteExpired(ctx); },
         .expired_icons =
             [db = &db](Clock::TimePoint now) {
               return platform::appicons::DeleteExpiredIcons(*db, now);
             },
         .host_ids = [db = &db] { return cluster::hosts::HostIDs(*db); }},
        {.metric = metrics::registry::RetainedTables(), .host_owned = HostOwnedNames(b)});
    // The snapshot stays fresh for a cycle plus 5 s.
    snapshots_ =
        collection::NewService(logger_, kinds_.SnapshotParts(),
                               {.fresh_window = intervals.interval + std::chrono::seconds(5)});
    after_collect_ = std::make_unique<collection::AfterCollect>(
        logger_, hosts_, b.server.app_ctx,
        collection::AfterCollectSeams{
            .publish = [broker = &b.Find<platform::stream::Broker>()](
                           std::shared_ptr<const std::string> m) { broker->Publish(std::move(m)); },
            .send_batch = SendBatch(b),
            .retention = [retention =
                              retention_.get()](const Context& ctx) { retention->RunDue(ctx); }});
    loop_ = collection::NewHistoricalMetricsService(logger_, *snapshots_, hosts_,
                                                    {.after_collect = after_collect_->Func()});
    starter_ = std::make_unique<collection::Starter>(
        logger_, [&kinds = kinds_](const Context& ctx) { return kinds.CheckMachine(ctx); }, *loop_,
        b.server.app_ctx, intervals);
  }

  // This machine's snapshot, each kind's endpoints and the log lines.
  module::Routes Routes() override {
    auto system = std::make_shared<collection::Handler>(logger_, *snapshots_, hosts_);
    return [this, system, logger = logger_](const module::Web& web) {
      collection::Register(web.api, system, kinds_, hosts_, logger, web.guards);
    };
  }

  void ProvideServices(const module::Basics& b) {
    b.Provide<collection::Service>(*snapshots_);
    b.Provide<collection::HistoricalMetricsService>(*loop_);
    // When the loop starts: now, once the first account exists, or after an activation of the
    // consensus layer.
    b.Provide<collection::Starter>(*starter_);
    b.Provide<retention::Service>(*retention_);
  }

 private:
  log::Logger logger_;
  metrics::registry::Kinds& kinds_;
  cluster::hosts::Service& hosts_;
  std::unique_ptr<retention::Service> retention_;
  std::unique_ptr<collection::SnapshotService> snapshots_;
  std::unique_ptr<collection::AfterCollect> after_collect_;
  std::unique_ptr<collection::MetricsLoop> loop_;
  std::unique_ptr<collection::Starter> starter_;
};

std::unique_ptr<module::Module> BuildListed(const module::Basics& b) {
  auto m = std::make_unique<Module>(b);
  m->ProvideServices(b);
  return m;
}

}  // namespace

module::Entry ModuleEntry() { return {.settings = SettingRows, .build = BuildListed}; }

}  // namespace keldra::app::collectionloop

#include "app/selfupdate/module.h"

#include <utility>

#include "app/config/config.h"
#include "app/settings/handler.h"
#include "deploy/state/requests.h"
#include "platform/dockerenv/dockerenv.h"
#include "platform/update/service.h"

namespace keldra::app::selfupdate {

namespace ps = platform::setup;

namespace {

// Files an image update with the deployment controller; asked under the same root as the
// service's own deployment test.
platform::update::ImageRequestFn ImageRequest(const Deps& deps) {
  return [data_dir = deps.settings.data_dir, db_type = deps.db_type, dsn = deps.db_dsn,
          root = deps.settings.root, managed = deps.managed](const std::string& image) -> Status {
    const deploy::Deployment where{
        .in_container = platform::dockerenv::Running(root),
        .managed_externally =
            ps::ManagedExternally(managed ? managed() : ps::ManagedSettings{}, root)};
    auto filed = deploy::RequestImageUpdate(data_dir, db_type, dsn, image, where);
    if (!filed) return Fail(filed.error());
    if (!*filed) return Failf("the deployment controller does not manage this stack");
    return Ok();
  };
}

}  // namespace

Module::Module(const Deps& deps) {
  const platform::update::Settings& update = deps.settings;
  updates_ = platform::update::NewService(
      update.repo, update.data_dir, update.auto_update,
      settings::AutoUpdateHook(deps.env_writer, config::SetRunningValue),
      [db_type = deps.db_type, dsn = deps.db_dsn] { return std::pair{db_type, dsn}; },
      {.logger = deps.logger,
       .root = update.root,
       .sources = update.sources,
       .current_version = deps.current_version,
       .managed = deps.managed,
       .native = update.native,
       .request_image = ImageRequest(deps)});
  updates_
      ->WithDeployWebhook(update.deploy_webhook_url,
                          settings::WebhookHook(deps.env_writer, config::SetRunningValue))
      .WithReleaseChannel(update.release_channel,
                          settings::ChannelHook(deps.env_writer, config::SetRunningValue));
}

Module::~Module() = default;

std::vector<module::Task> Module::Tasks() {
  return {{.name = "self-update",
           .start = [u = updates_](const Context& ctx) { u->Start(ctx); },
           .stop = [u = updates_] { u->Stop(); }}};
}

std::unique_ptr<Module> Build(const Deps& deps) { return std::make_unique<Module>(deps); }

}  // namespace keldra::app::selfupdate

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
  return [data_dir = deps.data_dir, db_type = deps.db_type, dsn = deps.db_dsn, root = deps.root,
          managed = deps.managed](const std::string& image) -> Status {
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
  updates_ = std::make_unique<platform::update::Service>(
      update.repo, deps.data_dir, update.auto_update,
      settings::AutoUpdateHook(deps.env_writer, config::SetRunningValue),
      [db_type = deps.db_type, dsn = deps.db_dsn] {
        return std::pair{db_type, dsn};
      },
      platform::update::Options{.logger = deps.logger,
                                .root = deps.root,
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

Module::~Module() { Stop(); }

void Module::Stop() {
  stop_.Cancel();
  if (loop_.joinable()) loop_.join();
}

std::vector<module::Task> Module::Tasks() {
  return {{.name = "self-update",
           .start =
               [this](const Context& ctx) {
                 auto [run, cancel] = WithCancel(ctx);
                 stop_ = std::move(cancel);
                 loop_ = std::jthread([u = updates_.get(), run = run] { u->Run(run); });
               },
           .stop = [this] { Stop(); }}};
}

std::unique_ptr<Module> Build(const Deps& deps) { return std::make_unique<Module>(deps); }

namespace {

std::unique_ptr<module::Module> BuildListed(const module::Basics& b) {
  std::unique_ptr<Module> m = Build({.logger = b.logger,
                                     .settings = platform::update::ReadSettings(b.config),
                                     .data_dir = b.server.controller_data_dir,
                                     .root = b.server.marker_root,
                                     .db_type = b.server.db_type,
                                     .db_dsn = b.server.db_dsn,
                                     .current_version = b.server.build_version,
                                     .managed = b.Find<const ps::ManagedSettingsSource>(),
                                     .env_writer = b.Find<ps::ConfigWriter>()});
  b.tasks.Add(m->Tasks());
  b.Provide<platform::update::Service>(m->Service());
  return m;
}

}  // namespace

module::Entry ModuleEntry() {
  return {.settings = platform::update::SettingRows, .build = BuildListed};
}

}  // namespace keldra::app::selfupdate

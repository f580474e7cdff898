#include "app/selfupdate/module.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/settings/handler.h"
#include "deploy/state/requests.h"
#include "lib/base/context.h"
#include "platform/dockerenv/dockerenv.h"
#include "platform/setup/envfile.h"
#include "platform/setup/managed.h"
#include "platform/update/service.h"
#include "platform/update/settings.h"

namespace keldra::app::selfupdate {

namespace ps = platform::setup;

namespace {

// Files an image update with the deployment controller; asked under the same root as the
// service's own deployment test. Requests go where the controller reads them, with the database
// in force, which an update that restarts the stack hands on.
platform::update::ImageRequestFn ImageRequest(const module::Server& server,
                                              ps::ManagedSettingsSource managed) {
  return [data_dir = server.controller_data_dir, db_type = server.db_type, dsn = server.db_dsn,
          root = server.marker_root,
          managed = std::move(managed)](const std::string& image) -> Status {
    const deploy::Deployment where{.in_container = platform::dockerenv::Running(root),
                                   .managed_externally = ps::ManagedExternally(
                                       managed ? managed() : ps::ManagedSettings{}, root)};
    auto filed = deploy::RequestImageUpdate(data_dir, db_type, dsn, image, where);
    if (!filed) return Fail(filed.error());
    if (!*filed) return Failf("the deployment controller does not manage this stack");
    return Ok();
  };
}

// Ends the server for the service manager to start it again, two seconds on: the answer to the
// update that asked for it leaves first. Absent where the process cannot be restarted so.
std::function<void()> DelayedRestart(const module::Basics& b) {
  const auto* restart = b.services.Find<const settings::ServiceRestart>();
  if (restart == nullptr || !restart->request) return {};
  return [request = restart->request] {
    std::thread([request] {
      std::this_thread::sleep_for(std::chrono::seconds(2));
      request();
    }).detach();
  };
}

// The update service, and its periodic check on a thread of the task's own. The switches the
// administrator changes persist through the one writer of the .env file, which outlives the
// module, and become the values this process reads from then on.
class Module final : public module::Module {
 public:
  explicit Module(const module::Basics& b) {
    platform::update::Settings update = platform::update::ReadSettings(b.config);
    update.native.install_step_key =
        platform::update::ReadSettings(b.launch_config).native.signing_key;
    const module::Server& server = b.server;
    const ps::ManagedSettingsSource managed = b.Find<const ps::ManagedSettingsSource>();
    ps::ConfigWriter& env_writer = b.Find<ps::ConfigWriter>();
    const settings::SetEnvFn set_running = b.Find<const settings::RunningValues>().set;
    updates_ = std::make_unique<platform::update::Service>(
        update.repo, server.controller_data_dir, update.auto_update,
        settings::AutoUpdateHook(env_writer, set_running),
        [db_type = server.db_type, dsn = server.db_dsn] {
          return std::pair{db_type, dsn};
        },
        platform::update::Options{.logger = b.logger,
                                  .root = server.marker_root,
                                  .sources = update.sources,
                                  .current_version = server.build_version,
                                  .managed = managed,
                                  .native = update.native,
                                  .request_image = ImageRequest(server, managed),
                                  .restart_service = DelayedRestart(b)});
    updates_
        ->WithDeployWebhook(update.deploy_webhook_url,
                            settings::WebhookHook(env_writer, set_running))
        .WithReleaseChannel(update.release_channel, settings::ChannelHook(env_writer, set_running));
  }
  ~Module() override { Stop(); }
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  platform::update::Service& Service() { return *updates_; }

  std::vector<module::Task> Tasks() {
    return {{.name = "self-update",
             .start =
                 [this](const Context& ctx) {
                   auto [run, cancel] = WithCancel(ctx);
                   stop_ = std::move(cancel);
                   loop_ = std::jthread([u = updates_.get(), run = run] { u->Run(run); });
                 },
             .stop = [this] { Stop(); }}};
  }

 private:
  void Stop() {
    stop_.Cancel();
    if (loop_.joinable()) loop_.join();
  }

  std::unique_ptr<platform::update::Service> updates_;
  Canceler stop_;
  std::jthread loop_;
};

std::unique_ptr<module::Module> BuildListed(const module::Basics& b) {
  auto m = std::make_unique<Module>(b);
  b.tasks.Add(m->Tasks());
  // Found by type by the version and settings routes.
  b.Provide<platform::update::Service>(m->Service());
  return m;
}

}  // namespace

module::Entry ModuleEntry() {
  return {.settings = platform::update::SettingRows, .build = BuildListed};
}

}  // namespace keldra::app::selfupdate

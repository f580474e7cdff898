/*
 * Runs one update check and, unless only a check was asked for, the update itself. The
 * configuration feeds an update service built for this single call; its check comes first, its
 * status then decides whether there is anything to install. Results go to standard output and
 * failures to standard error, with status 1 for a failure, 0 when up to date or updated, and 10
 * for a release found by a mere check.
 */
#include <cstdio>

#include "app/config/config.h"
#include "app/nodecli/commands.h"
#include "deploy/state/requests.h"
#include "lib/log/logger.h"
#include "platform/dockerenv/dockerenv.h"
#include "platform/setup/managed.h"
#include "platform/update/service.h"
#include "platform/update/settings.h"

namespace keldra::app::nodecli {

int RunUpdateCLI(bool check_only) {
  auto cfg = config::Load();
  if (!cfg) {
    std::fprintf(stderr, "update check failed: %s\n", cfg.error().Message().c_str());
    return 1;
  }
  const platform::update::Settings update = platform::update::ReadSettings(cfg->ModuleSettings);
  const std::string data_dir = cfg->ControllerDataDir();
  const std::string& root = cfg->MarkerRoot;
  log::Options quiet;
  // Only errors are logged, which leaves the terminal to the messages printed below.
  quiet.level = log::Level::kError;
  const std::string db_type(config::DatabaseTypeName(cfg->Database.Type));
  // Inside a container the request goes to the controller through the data directory it reads
  // (KELDRA_DATA_DIR, else /app/data); it is never written anywhere else.
  auto svc = platform::update::NewService(
      update.repo, data_dir, false, nullptr, nullptr,
      {.logger = log::Logger(quiet),
       .root = root,
       .sources = update.sources,
       .current_version = cfg->BuildVersion,
       .managed = cfg->Managed,
       .native = update.native,
       .request_image = [&](const std::string& image) -> Status {
         // The captured references hold because the service is declared after these locals and so
         // is destroyed before them.
         const deploy::Deployment where{
             .in_container = platform::dockerenv::Running(root),
             .managed_externally = platform::setup::ManagedExternally(
                 cfg->Managed ? cfg->Managed() : platform::setup::ManagedSettings{}, root)};
         auto filed =
             deploy::RequestImageUpdate(data_dir, db_type, cfg->Database.DSN, image, where);
         // Two different refusals: the request could not be filed, or it was answered with false
         // because no controller looks after this stack.
         if (!filed) return Fail(filed.error());
         if (!*filed) return Failf("the deployment controller does not manage this stack");
         return Ok();
       }});
  svc->WithReleaseChannel(update.release_channel, nullptr);

  if (auto st = svc->Check(Context::Background()); !st) {
    std::fprintf(stderr, "update check failed: %s\n", st.error().Message().c_str());
    return 1;
  }
  // Read only after a successful Check, whose findings it reports.
  const platform::update::Info info = svc->Status();
  if (!info.update_available) {
    std::printf("keldra %s is up to date (%s channel; latest: %s)\n", info.current.c_str(),
                info.channel.c_str(), info.latest.empty() ? "unknown" : info.latest.c_str());
    return 0;
  }
  std::printf("Update available (%s channel): %s \u2192 %s\n", info.channel.c_str(),
              info.current.c_str(), info.latest.c_str());
  // Into a pipe, standard output is buffered; without the flush the line could be lost or come
  // late if the update ends or delays this process.
  std::fflush(stdout);
  if (check_only) return kUpdateAvailable;
  auto done = svc->UpdateNow(Context::Background());
  if (!done) {
    std::fprintf(stderr, "update failed: %s\n", done.error().Message().c_str());
    return 1;
  }
  std::printf("%s\n", done->c_str());
  return 0;
}

}  // namespace keldra::app::nodecli

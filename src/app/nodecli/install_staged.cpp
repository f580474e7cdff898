#include <cstdio>

#include "app/config/config.h"
#include "app/nodecli/commands.h"
#include "platform/envvars/names.h"
#include "platform/update/settings.h"
#include "platform/update/staged.h"

namespace keldra::app::nodecli {

namespace {

constexpr const char* kUsage =
    "usage: keldra install-staged [DATA_DIR]\n"
    "  Installs the release the server staged in DATA_DIR/update (default: KELDRA_DATA_DIR),\n"
    "  verified again here; run as root before the service starts (the package's unit does).\n";

}  // namespace

int RunInstallStagedCLI(const std::vector<std::string>& args) {
  if (!args.empty() && (args[0] == "-h" || args[0] == "-help" || args[0] == "--help")) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (args.size() > 1 || (!args.empty() && args[0].starts_with('-'))) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  // The signing key and the version that judge a release are root's, from the unit: never the
  // .env file's, which the service's user may write.
  const config::InstallStagedSettings own = config::ReadInstallStagedSettings();
  const std::string data_dir = args.empty() ? own.data_dir : args[0];
  if (data_dir.empty()) {
    std::fprintf(stderr, "keldra install-staged: no data directory (give it, or set %s)\n",
                 platform::envvars::kDataDir);
    return 2;
  }
  const platform::update::Settings settings = platform::update::ReadSettings(own.module_settings);
  const std::string& installed = own.build_version;
  // Never fails the service's start: the installed release runs when nothing can be installed.
  auto done = platform::update::installStaged(data_dir, settings.native, installed);
  if (done) {
    std::printf("keldra install-staged: %s\n", done->c_str());
  } else {
    std::printf("keldra install-staged: %s; the service starts on %s\n",
                done.error().Message().c_str(), installed.c_str());
  }
  // The server this step precedes learns from it that its unit installs staged releases.
  const std::string& invocation = settings.native.invocation_id;
  if (!invocation.empty()) {
    if (auto st = platform::update::markStagedInstallStep(data_dir, invocation); !st) {
      std::printf("keldra install-staged: %s\n", st.error().Message().c_str());
    }
  }
  std::fflush(stdout);
  return 0;
}

}  // namespace keldra::app::nodecli

/*
 * Turns the command line into one run of the program. A single table pairs each mode word with a
 * function that takes the remaining arguments. Find looks up the first argument there, and
 * ModeWords lists the same table, so a new row reaches Dispatch, ModeOf and the word list
 * together. Dispatch returns the status of the matched row, or of the server when no row matches.
 */
#include "cmd/server/dispatch.h"

#include <unistd.h>

#include <array>
#include <cstdio>
#include <functional>
#include <string_view>

#include "app/config/config.h"
#include "app/database/slim.h"
#include "app/nodecli/commands.h"
#include "app/server/run.h"
#include "appbackup/executor.h"
#include "auth/handlers/reset_password_cli.h"
#include "cmd/server/service.h"
#include "deploy/compose/compose.h"
#include "deploy/compose/settings.h"
#include "deploy/controller/controller.h"
#include "deploy/state/validate.h"
#include "lib/base/termination.h"
#include "lib/log/logger.h"
#include "platform/runtimetune/runtimetune.h"
#include "platform/setup/managed.h"

namespace keldra::cmd {

namespace {

using Command = std::function<int(const std::vector<std::string>& args)>;

// Prints the stack file of a single-node SQLite installation (further arguments are ignored) and
// writes nothing to disk: the operator saves it where the stack lives.
int RunGenCompose(const std::string& image) {
  // An empty image skips the check and is passed on as it is; only a given reference can be
  // refused.
  if (!image.empty()) {
    if (auto st = deploy::ValidateImageReference(image); !st) {
      std::fprintf(stderr, "keldra gen-compose: %s: %s\n", deploy::kImageVariable,
                   st.error().Message().c_str());
      return 1;
    }
  }
  const std::string text =
      deploy::BuildComposeContent({.db_mode = deploy::kDBModeSQLite, .image = image});
  // Only the stack file goes to standard output, while errors go to standard error, so redirected
  // output holds nothing else.
  std::fwrite(text.data(), 1, text.size(), stdout);
  return std::fflush(stdout) == 0 ? 0 : 1;
}

// The deployment controller of a compose stack; it runs for the life of its container and stops
// at once when its container is stopped, so that compose takes the stack down without a fight.
int RunController() {
  // Declared first and so destroyed last: the controller and the release thread, both given its
  // stop signal, are gone before it.
  TerminationWatch stop;
  deploy::controller::Options options{.settings = app::config::ReadControllerSettings(),
                                      .stop = stop.Stopped(),
                                      .logger = log::Default()};
  // The settings are read inside the callback, so each call reads them again instead of keeping
  // the answer from startup.
  options.managed_externally = [] {
    return platform::setup::ManagedExternally(app::config::ReadManagedSettings());
  };
  // The array starts zeroed and its last byte is withheld from the call, so even a truncated name
  // ends in a null. On failure the hostname keeps its default.
  std::array<char, 256> host{};
  if (::gethostname(host.data(), host.size() - 1) == 0) options.hostname = host.data();
  std::jthread release = platform::runtimetune::StartPeriodicRelease(
      stop.Stopped(), platform::runtimetune::kDefaultReleasePeriod);
  // The options are moved away here, so every field must be set above this line.
  deploy::controller::Controller controller(std::move(options));
  controller.Run(stop.Stopped());
  log::Default().Info("controller: stopped");
  return 0;
}

struct Mode {
  std::string_view word;
  Command run;
};

const std::vector<Mode>& Modes() {
  // Built on the first call and kept until the process ends, which keeps the pointers that Find
  // returns valid. The help test walks these words, so a new row also needs its usage line in the
  // help text.
  static const std::vector<Mode> modes = {
      {"service", [](const auto&) { return runService(); }},
      {"controller", [](const auto&) { return RunController(); }},
      {"join", [](const auto& args) { return app::nodecli::RunJoinCLI(args); }},
      {"wait", [](const auto& args) { return app::nodecli::RunWaitCLI(args); }},
      // Only the argument right after the command word asks for a check alone.
      {"update",
       [](const std::vector<std::string>& args) {
         return app::nodecli::RunUpdateCLI(!args.empty() &&
                                           (args[0] == "--check" || args[0] == "-check"));
       }},
      {"install-staged", [](const auto& args) { return app::nodecli::RunInstallStagedCLI(args); }},
      {"gen-compose",
       [](const auto&) { return RunGenCompose(app::config::ReadGenComposeSettings().image); }},
      {"appjob",
       [](const std::vector<std::string>& args) {
         return appbackup::RunJobCLI(args, app::config::ReadAppJobSettings());
       }},
      {"db-slim", [](const auto& args) { return app::database::RunSlimCLI(args); }},
      {"reset-password",
       [](const std::vector<std::string>& args) {
         return auth::handlers::RunResetPasswordCLI(
             args, app::config::ReadResetPasswordSettings(app::config::EnvFilePath()));
       }},
  };
  return modes;
}

// The comparison is exact and case-sensitive; null means that the server is to run, whether the
// word is absent or unknown.
const Mode* Find(const std::vector<std::string>& argv) {
  if (argv.size() < 2) return nullptr;
  for (const Mode& mode : Modes()) {
    if (argv[1] == mode.word) return &mode;
  }
  return nullptr;
}

}  // namespace

std::string ModeOf(const std::vector<std::string>& argv) {
  const Mode* mode = Find(argv);
  return mode ? std::string(mode->word) : std::string();
}

std::vector<std::string> ModeWords() {
  std::vector<std::string> words;
  for (const Mode& mode : Modes()) words.emplace_back(mode.word);
  return words;
}

int Dispatch(const std::vector<std::string>& argv) {
  const std::string program = argv.empty() ? "keldra" : argv[0];
  if (const Mode* mode = Find(argv)) {
    // A match implies at least two arguments, so begin() + 2 never passes the end: "keldra wait"
    // hands over an empty list, "keldra update --check" just "--check".
    return mode->run(std::vector<std::string>(argv.begin() + 2, argv.end()));
  }
  std::vector<std::string> args;
  // The server receives an unmatched first word too: "keldra foo service" gives it "foo" and
  // "service".
  if (argv.size() > 1) args.assign(argv.begin() + 1, argv.end());
  return app::server::Run(program, args);
}

}  // namespace keldra::cmd

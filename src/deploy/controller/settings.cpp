/*
 * Binds four environment variables to members of Settings, each row also giving the default text
 * and a help line.
 */
#include "deploy/controller/settings.h"

#include <array>

namespace keldra::deploy::controller {

std::span<const platform::settings::Setting> SettingRows() {
  using namespace platform::settings;
  using enum Type;
  // Static, because the returned span only points at the rows and must outlive the call. The
  // defaults repeat the member initializers in settings.h, so change both together.
  static constexpr auto kRows = std::to_array<Setting>({
      {"KELDRA_STACK_DIR", kTrimmed, "/app/stack", Into<&Settings::stack_dir>(),
       "the stack directory `keldra controller` manages (compose file, .env)"},
      {"KELDRA_PROJECT", kTrimmed, "keldra", Into<&Settings::project>(),
       "the compose project name of the stack"},
      {"KELDRA_APP_SERVICE", kTrimmed, "keldra", Into<&Settings::app_service>(),
       "the compose service of the server in the stack"},
      {"KELDRA_CONTROLLER_SERVICE", kTrimmed, "keldra-controller",
       Into<&Settings::controller_service>(),
       "the compose service of the deployment controller itself"},
  });
  return kRows;
}

}  // namespace keldra::deploy::controller

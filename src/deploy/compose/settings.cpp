#include "deploy/compose/settings.h"

#include <array>

namespace keldra::deploy {

std::span<const platform::settings::Setting> SettingRows() {
  using namespace platform::settings;
  using enum Type;
  static constexpr auto kRows = std::to_array<Setting>({
      {kImageVariable, kText, "", Into<&GenComposeSettings::image>(),
       "the keldra image `keldra gen-compose` writes into the stack file; empty: the build's own"},
  });
  return kRows;
}

}  // namespace keldra::deploy

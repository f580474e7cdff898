#pragma once

#include <chrono>
#include <span>

#include "platform/settings/row.h"

namespace keldra::app::accounts {

// How long the tokens live.
struct Settings {
  // AUTH_ACCESS_TTL and AUTH_REFRESH_TTL.
  std::chrono::nanoseconds access_ttl{};
  std::chrono::nanoseconds refresh_ttl{};
};
// Its rows: the token lifetimes, then Google sign-in's endpoints.
std::span<const platform::settings::Setting> SettingRows();

}  // namespace keldra::app::accounts

/*
 * Lists the settings the accounts module reads, its own token lifetimes first.
 */
#include <array>
#include <vector>

#include "app/accounts/settings.h"
#include "auth/google/endpoints.h"

namespace keldra::app::accounts {

std::span<const platform::settings::Setting> SettingRows() {
  using namespace platform::settings;
  using enum Type;
  static constexpr auto kOwn = std::to_array<Setting>({
      {"AUTH_ACCESS_TTL", kDuration, "1h", Into<&Settings::access_ttl>(),
       "lifetime of access tokens"},
      {"AUTH_REFRESH_TTL", kDuration, "2160h", Into<&Settings::refresh_ttl>(),
       "lifetime of refresh tokens"},
  });
  // Joined once, at the first call; being static, the rows outlive the spans handed out.
  static const std::vector<Setting> kRows = Join({kOwn, auth::google::SettingRows()});
  return kRows;
}

}  // namespace keldra::app::accounts

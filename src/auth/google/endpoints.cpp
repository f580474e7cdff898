/*
 * Maps four environment variables onto the members of Endpoints, each row carrying Google's public
 * address as its default.
 */
#include "auth/google/endpoints.h"

#include <array>

namespace keldra::auth::google {

std::span<const platform::settings::Setting> SettingRows() {
  using namespace platform::settings;
  using enum Type;
  // The caller receives a view of this table, not a copy, so the table needs static storage; as an
  // ordinary local it would be gone once the function returned.
  static constexpr auto kRows = std::to_array<Setting>({
      {"KELDRA_GOOGLE_AUTH_URL", kTrimmed, "https://accounts.google.com/o/oauth2/v2/auth",
       Into<&Endpoints::Auth>(), "Google's OAuth 2.0 authorization endpoint"},
      {"KELDRA_GOOGLE_TOKEN_URL", kTrimmed, "https://oauth2.googleapis.com/token",
       Into<&Endpoints::Token>(), "Google's OAuth 2.0 token endpoint"},
      {"KELDRA_GOOGLE_DEVICE_URL", kTrimmed, "https://oauth2.googleapis.com/device/code",
       Into<&Endpoints::Device>(), "Google's OAuth 2.0 device authorization endpoint"},
      {"KELDRA_GOOGLE_USERINFO_URL", kTrimmed, "https://openidconnect.googleapis.com/v1/userinfo",
       Into<&Endpoints::UserInfo>(), "Google's OpenID Connect user-info endpoint"},
  });
  return kRows;
}

}  // namespace keldra::auth::google

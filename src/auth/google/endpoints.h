#pragma once

#include <span>
#include <string>
#include "platform/settings/row.h"

namespace keldra::auth::google {

// Where Google's OAuth 2.0 and OpenID Connect services answer. Each is a setting so that tests
// can point them at a stand-in.
struct Endpoints {
  std::string Auth;      // authorization (the browser is sent here)
  std::string Token;     // code and device-code exchange
  std::string Device;    // device authorization
  std::string UserInfo;  // the signed-in account's address
};

// The rows that fill this record from the environment, each naming the member it fills.
std::span<const platform::settings::Setting> SettingRows();

}  // namespace keldra::auth::google

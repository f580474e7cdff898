#pragma once

#include <span>
#include <string>
#include "platform/settings/row.h"

namespace keldra::connectors::registry {

// The hypervisor to attach at start-up, as the operator configured it.
struct AutoConnectSettings {
  bool enabled = true;
  std::string url;
  std::string token_id;
  std::string token_secret;
  // Certificate checks are off only on an explicit "true"; any other word keeps them on.
  bool skip_tls_verify = false;
};

// The rows that fill this record from the environment, each naming the member it fills.
std::span<const platform::settings::Setting> SettingRows();

}  // namespace keldra::connectors::registry

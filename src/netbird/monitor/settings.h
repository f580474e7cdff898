#pragma once

#include <chrono>
#include <span>
#include <string>

#include "platform/settings/row.h"

namespace keldra::netbird {

// How the NetBird accounts are watched: filled from their rows by the configuration loader and
// handed to the NetBird module as they are.
struct Settings {
  // How often the owning node reads each account.
  std::chrono::nanoseconds poll_interval = std::chrono::seconds(60);
  // The hosted NetBird dashboard's origin, for links to its peers.
  std::string dashboard = "https://app.netbird.io";
};

// The rows that fill this record from the environment, each naming the member it fills.
std::span<const platform::settings::Setting> SettingRows();

}  // namespace keldra::netbird

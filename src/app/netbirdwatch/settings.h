#pragma once

#include <span>

#include "platform/settings/row.h"

namespace keldra::app::netbirdwatch {

// Its rows: how the accounts are watched (netbird::Settings), then the probes'
// (netbird::probe::Options).
std::span<const platform::settings::Setting> SettingRows();

}  // namespace keldra::app::netbirdwatch
